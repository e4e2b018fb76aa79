// Listing: a container described from its header and index.
#include <algorithm>
#include <vector>

#include "format.hpp"
#include "index.hpp"
#include "vesk_container.hpp"
#include "walker.hpp"

namespace vesk::container {

using namespace detail;

namespace {

ContainerInfo v1_info(const V1Header& h) {
    ContainerInfo info;
    info.version = 1;
    info.mode = h.mode;
    info.stats = {h.text_len, kV1HeaderSize + h.frame_len, 1, h.transformed ? 1u : 0u};
    return info;
}

BlockInfo v1_block(const V1Header& h) {
    return {0, kV1HeaderSize, h.frame_len, h.text_len, h.transformed};
}

// The first member's layout, everyone's totals.
void add_member(ContainerInfo& total, const ContainerInfo& member) {
    Stats sum = total.stats;
    if (total.version == 0) {
        total = member;
        total.members = 0;
        sum = {};
    }
    total.members += 1;
    total.stats.text_bytes = sum.text_bytes + member.stats.text_bytes;
    total.stats.container_bytes = sum.container_bytes + member.stats.container_bytes;
    total.stats.blocks = sum.blocks + member.stats.blocks;
    total.stats.transformed_blocks = sum.transformed_blocks + member.stats.transformed_blocks;
}

using EachBlock = std::function<void(const BlockInfo&)>;
using EachMember = std::function<void(const ContainerInfo&)>;

// The members one after another, from their headers and block headers.
ContainerInfo list_walking(Source& in, const EachBlock& each_block, const EachMember& each_member) {
    Walker walker(in);
    ContainerInfo total;
    int version = walker.start();
    for (bool more = true; more;) {
        ContainerInfo info;
        const std::uint64_t member = walker.members();
        const std::uint64_t start = walker.member_start();
        if (version == 1) {
            const V1Header& h = walker.v1();
            if (walker.skip(h.frame_len) < h.frame_len) truncated("the frame ends early");
            info = v1_info(h);
            if (each_block) {
                BlockInfo b = v1_block(h);
                b.offset += start;
                b.member = member;
                each_block(b);
            }
            info.offset = start;
            if (each_member) each_member(info);
            more = walker.next_member("the frame", version);
        } else {
            info.version = version;
            info.mode = walker.file().mode;
            info.int_width = walker.file().int_width;
            info.block_size = walker.file().block_size;
            info.offset = start;
            BlockHeader h;
            for (std::uint64_t at = walker.offset(); walker.next_block(h, nullptr);
                 at = walker.offset()) {
                info.stats.transformed_blocks += h.transformed ? 1 : 0;
                if (each_block) {
                    each_block({h.number, at, kBlockHeaderSize + h.frame_len, h.text_len,
                                h.transformed, member});
                }
            }
            walker.finish();
            info.stats.blocks = walker.blocks();
            info.stats.text_bytes = walker.text_bytes();
            info.stats.container_bytes = walker.offset() - start;
            if (each_member) each_member(info);
            more = walker.next_member("the footer", version);
        }
        add_member(total, info);
    }
    return total;
}

}  // namespace

ContainerInfo detail::read_index(
    Source& in, std::uint64_t size, ContainerHeader& header,
    const std::function<void(std::uint64_t, const IndexEntry&)>& each_entry) {
    std::uint8_t head[kV1HeaderSize];
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    in.read_at(0, head, got);
    header = parse_header(head, got);
    if (header.version == 1) {
        const V1Header& h = header.v1;
        std::uint64_t present = size - kV1HeaderSize;
        if (present < h.frame_len) truncated("the frame ends early");
        if (present > h.frame_len) {
            corrupt(std::to_string(present - h.frame_len) + " unexpected bytes after the frame");
        }
        return v1_info(h);
    }
    const FileHeader& file = header.file;
    ContainerInfo info;
    info.version = header.version;
    info.mode = file.mode;
    info.int_width = file.int_width;
    info.block_size = file.block_size;
    if (size < kFileHeaderSize + kIndexHeaderSize + kFooterSize) {
        truncated("no room for the index and the footer");
    }
    std::uint8_t footer_bytes[kFooterSize];
    in.read_at(size - kFooterSize, footer_bytes, kFooterSize);
    Footer footer = parse_footer(footer_bytes);
    std::uint64_t index_end = size - kFooterSize;
    if (footer.index_offset < kFileHeaderSize ||
        footer.index_offset > index_end - kIndexHeaderSize) {
        corrupt("the footer points outside the container");
    }
    std::uint8_t index_head[kIndexHeaderSize];
    in.read_at(footer.index_offset, index_head, kIndexHeaderSize);
    if (!has_tag(index_head, kIndexTag)) corrupt("no index where the footer points");
    std::uint64_t count = parse_index_header(index_head);
    std::uint64_t room = index_end - footer.index_offset - kIndexHeaderSize;
    if (room % kIndexEntrySize != 0 || room / kIndexEntrySize != count) {
        corrupt("the index does not fill the space before the footer");
    }

    // Twice through the entries: first every check, then the report, so a
    // damaged index reports nothing.
    std::uint8_t entries[kIndexEntrySize * 256];
    auto entry_pieces = [&](auto&& take) {
        for (std::uint64_t i = 0; i < count;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, 256));
            in.read_at(footer.index_offset + kIndexHeaderSize + i * kIndexEntrySize, entries,
                       n * kIndexEntrySize);
            take(i, n);
            i += n;
        }
    };
    RunningHash hash;
    hash.add(index_head, sizeof index_head);
    std::uint64_t next_offset = kFileHeaderSize;
    entry_pieces([&](std::uint64_t first, std::size_t n) {
        hash.add(entries, n * kIndexEntrySize);
        for (std::size_t k = 0; k < n; ++k) {
            IndexEntry e = parse_index_entry(entries + k * kIndexEntrySize);
            if (e.offset != next_offset || e.text_len == 0 || e.text_len > file.block_size ||
                e.stored_len <= kBlockHeaderSize) {
                corrupt("index entry " + std::to_string(first + k) + " is impossible");
            }
            next_offset += e.stored_len;
            info.stats.text_bytes += e.text_len;
            info.stats.transformed_blocks += (e.flags & kFlagTransformed) != 0 ? 1 : 0;
        }
    });
    hash.add(footer_bytes, 16);
    if (hash.digest() != footer.index_hash) corrupt("index checksum mismatch");
    if (next_offset != footer.index_offset || info.stats.text_bytes != footer.text_len) {
        corrupt("the index does not match the footer");
    }
    info.stats.blocks = count;
    info.stats.container_bytes = size;
    if (each_entry) {
        entry_pieces([&](std::uint64_t first, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                each_entry(first + k, parse_index_entry(entries + k * kIndexEntrySize));
            }
        });
    }
    return info;
}

ContainerInfo list(Source& in, const EachBlock& each_block, const EachMember& each_member) {
    std::optional<std::uint64_t> size = in.size();
    if (!size) return list_walking(in, each_block, each_member);
    // Each member's blocks before the member itself, as when read through.
    std::vector<std::vector<BlockInfo>> blocks;
    EachEntry each_entry;
    if (each_block) {
        each_entry = [&](const std::vector<Member>&, std::size_t member, std::uint64_t number,
                         const IndexEntry& e) {
            if (blocks.size() <= member) blocks.resize(member + 1);
            blocks[member].push_back({number, e.offset, e.stored_len, e.text_len,
                                      (e.flags & kFlagTransformed) != 0, member});
        };
    }
    std::vector<Member> members = read_members(in, *size, each_entry);
    ContainerInfo total;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Member& m = members[k];
        if (each_block) {
            if (m.header.version == 1) each_block(v1_block(m.header.v1));
            if (k < blocks.size()) {
                for (const BlockInfo& b : blocks[k]) each_block(b);
            }
        }
        if (each_member) each_member(m.info);
        add_member(total, m.info);
    }
    return total;
}

}  // namespace vesk::container
