// Random access: the index read once, then only the blocks a range touches,
// each read at its offset and decoded on the caller's thread.
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "block_decode.hpp"
#include "format.hpp"
#include "index.hpp"
#include "vesk_container.hpp"
#include "walker.hpp"
#include "workers.hpp"

namespace vesk::container {

using namespace detail;

namespace {

// One row per block, kept in text order across the members, so that text_start never falls from
// one row to the next and block_of can search by it.
struct Located {
    std::uint64_t text_start = 0;  // of its text in the original
    IndexEntry entry;              // its offset counted from the source's start
    std::uint32_t member = 0;
    std::uint64_t number = 0;  // in its member
};

// Stands for "nothing cached"; no index into `blocks` can reach it.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The constructor builds the block table; after that a request runs from chunk_at through block_of
// to load, which decodes the block unless its text is already held. One frame buffer and one text
// buffer serve all loads, so loading another block overwrites the text of the last. The source is
// held by reference and has to outlive this object.
struct RangeReader::Impl {
    Impl(Source& s, const UnpackOptions& o) : source(s), options(o) {
        validate(options);
        std::optional<std::uint64_t> size = source.size();
        if (!size) {
            fail(ErrorKind::invalid_argument,
                 "cannot seek in a pipe or other stream: read it through from the start");
        }
        std::uint64_t room = 0;
        members = read_members(
            source, *size,
            [&](const std::vector<Member>& all, std::size_t member, std::uint64_t number,
                const IndexEntry& e) {
                // Worked out once, at the first entry, because it depends on the members' headers,
                // which are known only inside this callback.
                if (blocks.empty()) room = index_room(all);
                // Counts the row about to be added, so the limit is enforced before the table
                // grows and not after.
                if ((blocks.size() + 1) * sizeof(Located) > room) {
                    fail(ErrorKind::limit, "the index of a container of " + std::to_string(*size) +
                                               " bytes does not fit in the memory limit");
                }
                // Starts are a running sum of the lengths before them: texts of 100, 50 and 30
                // bytes start at 0, 100 and 150.
                std::uint64_t start =
                    blocks.empty() ? 0 : blocks.back().text_start + blocks.back().entry.text_len;
                blocks.push_back({start, e, static_cast<std::uint32_t>(member), number});
            });
        for (const Member& m : members) add_member(info, m.info);
        // Held against the total over all members before a single block is decoded; 0 means no
        // limit.
        if (options.max_output != 0 && info.stats.text_bytes > options.max_output) {
            over_output(options.max_output);
        }
        const ContainerHeader& header = members.front().header;
        // Version 1 is a single frame right after its header, so one made-up row covers the whole
        // text and lookups need no special case. The memory check counts text and scratch space as
        // well as the frame, since load holds them together.
        if (header.version == 1) {
            check_v1_memory(header.v1, true, options);
            blocks.push_back({0,
                              {kV1HeaderSize, static_cast<std::uint32_t>(header.v1.text_len),
                               static_cast<std::uint32_t>(header.v1.frame_len), 0, 0},
                              0,
                              0});
        }
    }

    // What the memory limit leaves for the index once it holds one block
    // being decoded, of the members' largest; throws limit when it does not
    // hold that.
    std::uint64_t index_room(const std::vector<Member>& all) const {
        const FileHeader* largest = &all.front().header.file;
        for (const Member& m : all) {
            // Compared by the memory they need, not by block size alone, since the mode counts
            // too.
            if (unpack_memory(m.header.file.mode, m.header.file.block_size, 1) >
                unpack_memory(largest->mode, largest->block_size, 1)) {
                largest = &m.header.file;
            }
        }
        UnpackOptions one = options;
        one.threads = 1;
        // Called only for its throw, the worker count being dropped: once it returns, one block is
        // known to fit and the subtraction below cannot wrap. With a limit of 256 MiB and a need
        // of 200 MiB, 56 MiB are left for the index.
        unpack_workers(largest->mode, largest->block_size, one);
        return options.memory_limit - unpack_memory(largest->mode, largest->block_size, 1);
    }

    Source& source;
    const UnpackOptions options;
    std::vector<Member> members;
    ContainerInfo info;
    std::vector<Located> blocks;
    BlockDecoder decoder;
    Buffer frame;
    Buffer text;
    std::uint64_t cached = kNone;  // the block whose text is in `text`

    // The block holding `offset`, which is below the total.
    std::uint64_t block_of(std::uint64_t offset) const {
        // Finds the first block starting past `offset` and steps back one. With starts 0, 100 and
        // 150, offset 120 stops at 150 and gives block 1. The first start is 0, so there is always
        // a block to step back to; where an empty block shares its start with the next, the later
        // one is chosen.
        auto after =
            std::upper_bound(blocks.begin(), blocks.end(), offset,
                             [](std::uint64_t at, const Located& b) { return at < b.text_start; });
        return static_cast<std::uint64_t>(after - blocks.begin()) - 1;
    }

    void load(std::uint64_t number) {
        // Cleared first because decoding overwrites `text`: if anything below throws, a later call
        // must load again and not serve a half-written block.
        cached = kNone;
        const Located& b = blocks[number];
        const ContainerHeader& header = members[b.member].header;
        if (header.version == 1) {
            const V1Header& v1 = header.v1;
            // Version 1 has no block header, so one is filled in from the file header; the last
            // argument turns off the checksum, which that version lacks.
            BlockHeader h;
            h.transformed = v1.transformed;
            h.text_len = static_cast<std::uint32_t>(v1.text_len);
            h.stream_len = static_cast<std::uint32_t>(v1.stream_len);
            frame.resize(v1.frame_len);
            source.read_at(kV1HeaderSize, frame.data(), frame.size());
            decoder.decode(h, FileHeader{v1.mode}, frame.view(), text, false);
        } else {
            try {
                decode(header.file, b.number, b.entry);
            } catch (const Error& error) {
                // Block numbers restart in each member, so with several members the message also
                // needs the container's offset to be unambiguous.
                if (members.size() == 1) throw in_block(error, b.number);
                throw Error(error.kind(), "the container at offset " +
                                              std::to_string(members[b.member].start) + ": " +
                                              in_block(error, b.number).what());
            }
        }
        cached = number;
    }

    void decode(const FileHeader& file, std::uint64_t number, const IndexEntry& e) {
        // stored_len comes from the index and covers block header and frame; it is bounded by the
        // worst case for the member's block size before a buffer of that length is made.
        std::uint64_t longest =
            kBlockHeaderSize + ZSTD_compressBound(longest_stream(file.mode, true, file.block_size));
        if (e.stored_len > longest) corrupt("the index gives it more bytes than a block can have");
        frame.resize(e.stored_len);
        source.read_at(e.offset, frame.data(), frame.size());
        if (!has_tag(frame.data(), kBlockTag)) corrupt("no block where the index points");
        BlockHeader h = parse_block_header(frame.data(), file, number);
        if (std::string fault = frame_length_fault(h); !fault.empty()) corrupt(fault);
        // The table's text starts were summed from the index's lengths, so a block of another
        // length would shift everything after it. Equal stored lengths also mean that what follows
        // the header in `frame` is exactly the frame.
        if (h.text_len != e.text_len || kBlockHeaderSize + h.frame_len != e.stored_len ||
            h.text_hash != e.text_hash || h.transformed != ((e.flags & kFlagTransformed) != 0)) {
            corrupt("the block header does not match the index");
        }
        decoder.decode(h, file, frame.view().subspan(kBlockHeaderSize), text, true);
    }

    // Gives the text from `offset` to the end of its block, or nothing at or past the end of the
    // whole. With blocks of 100 and 50 bytes, offset 120 gives the last 30. The view is into
    // `text` and holds only until another block is loaded.
    std::span<const std::uint8_t> chunk_at(std::uint64_t offset) {
        if (offset >= info.stats.text_bytes) return {};
        std::uint64_t number = block_of(offset);
        if (number != cached) load(number);
        return text.view().subspan(static_cast<std::size_t>(offset - blocks[number].text_start));
    }
};

// The index is read here, so a source that cannot seek or a bad index throws from the constructor,
// not from the first read.
RangeReader::RangeReader(Source& source, const UnpackOptions& options)
    : impl_(std::make_unique<Impl>(source, options)) {}

RangeReader::~RangeReader() = default;

std::uint64_t RangeReader::size() const {
    return impl_->info.stats.text_bytes;
}

const ContainerInfo& RangeReader::info() const {
    return impl_->info;
}

std::span<const std::uint8_t> RangeReader::chunk_at(std::uint64_t offset) {
    return impl_->chunk_at(offset);
}

// Crosses block borders by asking for one chunk after another, and returns less than `length` only
// where the text ends. With blocks of 100 and 50 bytes, reading 100 from offset 90 copies 10, then
// 50, and returns 60.
std::size_t RangeReader::read(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        std::span<const std::uint8_t> chunk = impl_->chunk_at(offset + done);
        if (chunk.empty()) break;
        std::size_t n = std::min(chunk.size(), length - done);
        std::memcpy(out + done, chunk.data(), n);
        done += n;
    }
    return done;
}

}  // namespace vesk::container
