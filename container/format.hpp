// The byte layout of containers, versions 1 to kFormatVersion
// (docs/container.md): field codecs and the checks a header can pass on its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors.hpp"
#include "hash.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

inline constexpr std::uint8_t kMagic[4] = {'V', 'E', 'S', 'K'};
inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::size_t kFileHeaderSize = 16;
inline constexpr std::size_t kBlockHeaderSize = 40;
inline constexpr std::size_t kIndexHeaderSize = 16;
inline constexpr std::size_t kIndexEntrySize = 28;
inline constexpr std::size_t kFooterSize = 28;
inline constexpr std::size_t kTagSize = 4;
inline constexpr std::uint8_t kBlockTag[4] = {'V', 'B', 'L', 'K'};
inline constexpr std::uint8_t kIndexTag[4] = {'V', 'I', 'D', 'X'};
inline constexpr std::uint8_t kEndTag[4] = {'V', 'E', 'N', 'D'};
inline constexpr std::uint8_t kFlagTransformed = 0x01;

inline constexpr std::size_t kV1HeaderSize = 36;
inline constexpr std::uint64_t kV1MaxText = std::uint64_t{1} << 30;

void put_le(std::uint8_t* out, std::uint64_t value, int width);
std::uint64_t get_le(const std::uint8_t* in, int width);
bool has_tag(const std::uint8_t* in, const std::uint8_t (&tag)[4]);

// Low 32 bits of the XXH3-64 of `bytes`: the check of every header.
std::uint32_t check32(std::span<const std::uint8_t> bytes);

struct FileHeader {
    Mode mode = Mode::text;
    std::uint32_t block_size = 0;
    std::uint8_t int_width = 4;  // ints mode; other than 4 only in versions 3 and 4
    // Version 3 with 8-byte ints: low and high words filtered apart. Read,
    // never written.
    bool split_words = false;
};
void write_file_header(const FileHeader& header, std::uint8_t* out);
// `in` holds kFileHeaderSize bytes whose magic and version were checked.
FileHeader parse_file_header(const std::uint8_t* in);

struct BlockHeader {
    bool transformed = false;
    std::uint64_t number = 0;
    std::uint32_t text_len = 0;
    std::uint32_t stream_len = 0;
    std::uint32_t frame_len = 0;
    std::uint64_t text_hash = 0;
};
void write_block_header(const BlockHeader& header, std::uint8_t* out);
// Everything a block header can be checked against before its frame is read.
BlockHeader parse_block_header(const std::uint8_t* in, const FileHeader& file,
                               std::uint64_t expected_number);

struct IndexEntry {
    std::uint64_t offset = 0;
    std::uint32_t text_len = 0;
    std::uint32_t stored_len = 0;
    std::uint64_t text_hash = 0;
    std::uint8_t flags = 0;
};
IndexEntry index_entry_of(const BlockHeader& block, std::uint64_t offset);
void write_index_entry(const IndexEntry& entry, std::uint8_t* out);
IndexEntry parse_index_entry(const std::uint8_t* in);

void write_index_header(std::uint64_t blocks, std::uint8_t* out);
// The block count; the tag was checked by the caller.
std::uint64_t parse_index_header(const std::uint8_t* in);

struct Footer {
    std::uint64_t index_offset = 0;
    std::uint64_t text_len = 0;
    std::uint64_t index_hash = 0;
};
void write_footer(const Footer& footer, std::uint8_t* out);
// The index checksum runs over the index header, the entries and then this
// part of the footer: its index offset and text length.
inline void hash_footer_span(RunningHash& hash, const std::uint8_t* footer) {
    hash.add(footer, 16);
}
Footer parse_footer(const std::uint8_t* in);

struct V1Header {
    Mode mode = Mode::text;
    bool transformed = false;
    std::uint64_t text_len = 0;
    std::uint64_t stream_len = 0;
    std::uint64_t frame_len = 0;
};
// `in` holds kV1HeaderSize bytes whose magic and version were checked.
V1Header parse_v1_header(const std::uint8_t* in);

// The longest stream a block of `text_len` bytes can have.
std::uint64_t longest_stream(Mode mode, bool transformed, std::uint64_t text_len);

// Whether a frame of `stream_len` bytes can hold a block of `text_len`.
void check_lengths(Mode mode, bool transformed, std::uint64_t text_len, std::uint64_t stream_len);

// The version of a container from its first `size` bytes (the first 5 are
// looked at): throws "not a vesk container", "unsupported version" or
// truncated.
int version_of(const std::uint8_t* in, std::size_t size);
std::size_t header_size(int version);

// The header of either version.
struct ContainerHeader {
    int version = 0;
    FileHeader file;  // versions 2 and later
    V1Header v1;      // version 1
};
// `in` holds the first `size` bytes of a container.
ContainerHeader parse_header(const std::uint8_t* in, std::size_t size);

}  // namespace vesk::container::detail
