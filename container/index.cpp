// Reading a container's header and index from its two ends.
#include "index.hpp"

#include <algorithm>

namespace vesk::container::detail {

// Builds a container's ContainerInfo without decoding a block. read_index parses the header at
// offset 0 first, because its version picks the path: version 1 finishes through v1_info once the
// frame length matches, while the others go on to the footer in the last bytes, which gives the
// index's place. The index is then checked entry by entry, by hash and against the footer's totals
// before the caller's callback sees an entry. The code after each check relies on truncated and
// corrupt not returning.
ContainerInfo v1_info(const V1Header& h) {
    ContainerInfo info;
    info.version = 1;
    info.mode = h.mode;
    info.stats = {h.text_len, kV1HeaderSize + h.frame_len, 1, h.transformed ? 1u : 0u};
    return info;
}

ContainerInfo read_index(Source& in, std::uint64_t size, ContainerHeader& header,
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
    // This minimum keeps the unsigned subtractions below from wrapping, index_end -
    // kIndexHeaderSize included.
    if (size < kFileHeaderSize + kIndexHeaderSize + kFooterSize) {
        truncated("no room for the index and the footer");
    }
    std::uint8_t footer_bytes[kFooterSize];
    in.read_at(size - kFooterSize, footer_bytes, kFooterSize);
    Footer footer = parse_footer(footer_bytes);
    std::uint64_t index_end = size - kFooterSize;
    // The header size is taken from index_end rather than added to the offset, so a huge offset
    // cannot wrap past the check.
    if (footer.index_offset < kFileHeaderSize ||
        footer.index_offset > index_end - kIndexHeaderSize) {
        corrupt("the footer points outside the container");
    }
    std::uint8_t index_head[kIndexHeaderSize];
    in.read_at(footer.index_offset, index_head, kIndexHeaderSize);
    if (!has_tag(index_head, kIndexTag)) corrupt("no index where the footer points");
    std::uint64_t count = parse_index_header(index_head);
    std::uint64_t room = index_end - footer.index_offset - kIndexHeaderSize;
    // Dividing the room, instead of multiplying the count, means an enormous count cannot overflow
    // into a match.
    if (room % kIndexEntrySize != 0 || room / kIndexEntrySize != count) {
        corrupt("the index does not fill the space before the footer");
    }

    // Twice through the entries: first every check, then the report, so a
    // damaged index reports nothing.
    std::uint8_t entries[kIndexEntrySize * 256];
    // Reads up to 256 entries at a time into the shared buffer, so memory stays fixed: 600 entries
    // come as 256, 256 and 88. Each piece overwrites the last, so `take` must finish with it
    // before returning.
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
            // Blocks must lie end to end from the file header, with no gap or overlap, and each
            // must hold some text and more than its block header.
            if (e.offset != next_offset || e.text_len == 0 || e.text_len > file.block_size ||
                e.stored_len <= kBlockHeaderSize) {
                corrupt("index entry " + std::to_string(first + k) + " is impossible");
            }
            next_offset += e.stored_len;
            info.stats.text_bytes += e.text_len;
            info.stats.transformed_blocks += (e.flags & kFlagTransformed) != 0 ? 1 : 0;
        }
    });
    hash_footer_span(hash, footer_bytes);
    if (hash.digest() != footer.index_hash) corrupt("index checksum mismatch");
    // With no entries, next_offset is still kFileHeaderSize, so an empty container passes only
    // with its index right after the header and a text length of 0.
    if (next_offset != footer.index_offset || info.stats.text_bytes != footer.text_len) {
        corrupt("the index does not match the footer");
    }
    info.stats.blocks = count;
    info.stats.container_bytes = size;
    // An empty callback saves the second read.
    if (each_entry) {
        entry_pieces([&](std::uint64_t first, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                each_entry(first + k, parse_index_entry(entries + k * kIndexEntrySize));
            }
        });
    }
    return info;
}

}  // namespace vesk::container::detail
