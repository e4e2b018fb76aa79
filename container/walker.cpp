/*
 * Reads members strictly front to back and proves that blocks, index and footer agree without
 * keeping the index in memory. For an indexed member the calls go header, next_block until it
 * returns false, then finish, which relies on next_block having consumed the index tag. Each block
 * adds the index entry it should have to a running hash, and finish compares that with the entries
 * stored. Offsets, block numbers and text lengths count within the current member and are folded
 * into source-wide totals when the next one opens.
 */
#include "walker.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "io.hpp"

namespace vesk::container::detail {
namespace {

// Magic, frame header descriptor, one block header, content checksum.
constexpr std::uint32_t kSmallestFrame = 4 + 1 + 3 + 4;

}  // namespace

// Where the source's length is known, the frame's buffer is taken whole at
// once, no larger than what is left: growing it as the bytes come copies and
// faults in pages twice. Elsewhere it grows, so that a header that promises
// more than a pipe gives costs nothing.
void Walker::reserve_frame(Buffer& frame, std::uint64_t length) {
    // The added 1 lets 0 mean "not asked yet". For a source of 1000 bytes with 900 read, 100 are
    // left, so a header claiming 500 reserves 100; where the length is unknown, nothing is
    // reserved.
    if (!known_size_) known_size_ = source_.size().value_or(0) + 1;
    std::uint64_t left = known_size_ - 1 > offset() ? known_size_ - 1 - offset() : 0;
    frame.reserve(static_cast<std::size_t>(std::min(length, left)));
}

void over_output(std::uint64_t limit) {
    fail(ErrorKind::limit,
         "the container holds more than the output limit of " + std::to_string(limit) + " bytes");
}

std::string frame_length_fault(const BlockHeader& h) {
    // Both ends are allowed; the upper one is libzstd's worst case for a stream of this length.
    if (h.frame_len >= kSmallestFrame && h.frame_len <= ZSTD_compressBound(h.stream_len)) return {};
    return "frame length " + std::to_string(h.frame_len) + " does not fit a frame of " +
           std::to_string(h.stream_len) + " bytes";
}

int Walker::start() {
    return read_header(0);
}

// `have` bytes of the header are in head_ already.
int Walker::read_header(std::size_t have) {
    // Takes the magic and the version byte first, because the version decides how long the header
    // is; nothing past the header is consumed.
    std::size_t got = have + read_full(source_, head_ + have, kMagicSize + 1 - have);
    // Assigned, not added: `got` already includes the `have` bytes that next_member read without
    // counting.
    offset_ = got;
    std::size_t size = header_size(version_of(head_, got));
    got += read_full(source_, head_ + got, size - got);
    offset_ = got;
    header_ = parse_header(head_, got);
    return header_.version;
}

bool Walker::next_member(const char* after, int& version) {
    std::size_t got = read_full(source_, head_, kMagicSize);
    // No bytes at all is a proper end of the source; a partial magic is not.
    if (got == 0) return false;
    if (got < kMagicSize || std::memcmp(head_, kMagic, kMagicSize) != 0) {
        // Drains the source so that the message gives the full count: the bytes already read plus
        // the rest.
        corrupt(std::to_string(got + skip(UINT64_MAX)) + " unexpected bytes after " + after);
    }
    // The totals must take in text_ and offset_ before these are reset. Members of 500 and 300
    // bytes put the next starts at 500 and 800. All this precedes read_header, so a fault in the
    // new header is reported against the new member.
    earlier_text_ += text_;
    member_start_ += offset_;
    members_ += 1;
    offset_ = 0;
    blocks_ = 0;
    text_ = 0;
    index_offset_ = 0;
    derived_.reset();
    version = read_header(got);
    return true;
}

bool Walker::next_block(BlockHeader& h, Buffer* frame, std::span<const std::uint8_t>* in_place) {
    std::uint8_t head[kBlockHeaderSize];
    // Where the tag starts, within the member: the block's offset for its index entry, or the
    // index's own for the footer check.
    std::uint64_t at = offset_;
    // The tag is read alone, since a block and the index go on with headers of their own.
    std::size_t got = read_full(source_, head, kTagSize);
    offset_ += got;
    if (got < kTagSize) {
        truncated("the data ends after " + std::to_string(blocks_) + " block(s), before the index");
    }
    if (has_tag(head, kIndexTag)) {
        index_offset_ = at;
        return false;
    }
    if (!has_tag(head, kBlockTag)) {
        corrupt("no block or index at offset " + std::to_string(at) + " (after block " +
                std::to_string(blocks_) + ")");
    }
    got = read_full(source_, head + kTagSize, kBlockHeaderSize - kTagSize);
    offset_ += got;
    if (got < kBlockHeaderSize - kTagSize) {
        truncated("block " + std::to_string(blocks_) + " ends inside its header");
    }
    h = parse_block_header(head, header_.file, blocks_);
    std::uint64_t text = earlier_text_ + text_;
    // Subtracts instead of adding, so that no sum can overflow: with a limit of 100 and 80 bytes
    // so far, a block over 20 is refused. The min keeps the difference from going below zero.
    if (text_limit_ != 0 && h.text_len > text_limit_ - std::min(text, text_limit_)) {
        over_output(text_limit_);
    }
    if (std::string fault = frame_length_fault(h); !fault.empty()) {
        corrupt("block " + std::to_string(h.number) + ": " + fault);
    }
    std::size_t came = 0;
    // The length check above rules out a frame of 0 bytes, so an empty span can only mean that
    // nothing was lent.
    std::span<const std::uint8_t> lent =
        in_place != nullptr ? source_.borrow(h.frame_len) : std::span<const std::uint8_t>();
    if (!lent.empty()) {
        came = lent.size();
        *in_place = lent;
    } else if (frame != nullptr) {
        frame->clear();
        reserve_frame(*frame, h.frame_len);
        came = read_growing(source_, *frame, h.frame_len);
        if (in_place != nullptr) *in_place = frame->view();
    } else {
        came = skip(h.frame_len);
        // skip has already moved offset_; without this the frame would be counted twice.
        offset_ -= came;  // counted below
    }
    offset_ += came;
    if (came < h.frame_len) {
        truncated("block " + std::to_string(h.number) + ": the frame has " + std::to_string(came) +
                  " of " + std::to_string(h.frame_len) + " bytes");
    }
    // Hashed in its stored byte form, so finish can compare digests instead of entries. This comes
    // after the truncation check, so only complete blocks count.
    std::uint8_t entry[kIndexEntrySize];
    write_index_entry(index_entry_of(h, at), entry);
    derived_.add(entry, sizeof entry);
    blocks_ += 1;
    text_ += h.text_len;
    return true;
}

void Walker::finish() {
    std::uint8_t head[kIndexHeaderSize];
    // next_block consumed the tag; it is put back here because the index checksum covers the whole
    // header.
    std::memcpy(head, kIndexTag, kTagSize);
    std::size_t got = read_full(source_, head + kTagSize, kIndexHeaderSize - kTagSize);
    offset_ += got;
    if (got < kIndexHeaderSize - kTagSize) truncated("the index ends early");
    RunningHash index_hash;
    index_hash.add(head, sizeof head);
    std::uint64_t count = parse_index_header(head);
    // Checked before the entries are read, so a false count cannot drive the loop below.
    if (count != blocks_) {
        corrupt("the index lists " + std::to_string(count) + " block(s), the container holds " +
                std::to_string(blocks_));
    }
    // Covers the entries alone, as derived_ does, while index_hash also takes in the index header
    // and part of the footer.
    RunningHash listed;
    std::uint8_t entries[kIndexEntrySize * 256];
    for (std::uint64_t left = count; left != 0;) {
        // Entries pass through a fixed buffer, 256 at a time: 600 of them go as 256, 256 and 88.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 256));
        got = read_full(source_, entries, n * kIndexEntrySize);
        offset_ += got;
        if (got < n * kIndexEntrySize) truncated("the index ends early");
        for (std::size_t i = 0; i < n; ++i) parse_index_entry(entries + i * kIndexEntrySize);
        index_hash.add(entries, got);
        listed.add(entries, got);
        left -= n;
    }
    std::uint8_t footer[kFooterSize];
    got = read_full(source_, footer, sizeof footer);
    offset_ += got;
    if (got < sizeof footer) truncated("the footer ends early");
    Footer f = parse_footer(footer);
    hash_footer_span(index_hash, footer);
    // The checksum comes first, so a damaged index is told apart from an intact one that describes
    // other blocks.
    if (f.index_hash != index_hash.digest()) corrupt("index checksum mismatch");
    if (listed.digest() != derived_.digest()) corrupt("the index does not match the blocks");
    if (f.index_offset != index_offset_ || f.text_len != text_) {
        corrupt("the footer does not match the blocks");
    }
}

// Reads and discards, so it works on sources that cannot seek; a length of UINT64_MAX means up to
// the end. It advances offset_ itself.
std::uint64_t Walker::skip(std::uint64_t length) {
    std::uint8_t scratch[1 << 16];
    std::uint64_t done = 0;
    while (done < length) {
        std::size_t n = source_.read(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  sizeof scratch, length - done)));
        if (n == 0) break;
        done += n;
    }
    offset_ += done;
    return done;
}

// A short count is returned, not thrown; the caller has to compare it with `length`.
std::size_t Walker::read_frame(Buffer& frame, std::uint64_t length) {
    std::size_t came = read_growing(source_, frame, length);
    offset_ += came;
    return came;
}

}  // namespace vesk::container::detail
