/*
 * Turns the container's headers, index and footer into little-endian bytes and back. Reading
 * starts with parse_header, which lets the version choose between the version-1 layout and the
 * later one; the resulting mode and block size then limit what parse_block_header accepts. File
 * and block headers end in a check over the bytes before it, so writers compute it last and
 * parsers compare it first. Apart from version_of and parse_header, the parsers take no size: the
 * caller must supply the whole record.
 */
#include "format.hpp"

#include <zstd.h>

#include <cstring>

#include "options.hpp"
#include "vesk_native.h"

namespace vesk::container::detail {
namespace {

// CRC-32 with the zlib polynomial: the header check of version 1.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        // Subtracting the low bit from 0 gives all ones or zero, so the polynomial is applied
        // exactly when that bit is set, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

constexpr std::uint64_t kMaxTextPerStreamByte = VESK_STRUCTURED_TEXT_MAX_EXPANSION;
constexpr std::uint64_t kSmallestStx1Stream = 6;
// Every text byte takes at most 2 stream bytes (0xFF is escaped), and the
// dictionary at most 254 entries of a length byte and 64 bytes.
constexpr std::uint64_t kLargestDictionary = 254 * 65;

Mode mode_of(std::uint8_t byte) {
    // Relies on ints being the largest Mode value: a mode added after it would be refused here
    // until this test changes.
    if (byte > static_cast<std::uint8_t>(Mode::ints)) {
        corrupt("unknown mode " + std::to_string(byte));
    }
    return static_cast<Mode>(byte);
}

}  // namespace

// Writes the low `width` bytes, lowest first, whatever the machine's own order: 0x1234 in 2 bytes
// is 34 12. Higher bits are dropped, so the value must fit.
void put_le(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int width) {
    std::uint64_t value = 0;
    // Widened before the shift, since an int cannot be shifted by 32 or more. `width` is at most
    // 8.
    for (int i = 0; i < width; ++i) value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

bool has_tag(const std::uint8_t* in, const std::uint8_t (&tag)[4]) {
    return std::memcmp(in, tag, sizeof tag) == 0;
}

std::uint32_t check32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(xxh3(bytes));
}

int version_of(const std::uint8_t* in, std::size_t size) {
    if (size == 0) truncated("the input is empty");
    // Compares only the bytes present, so a correct but incomplete magic is reported as truncated,
    // while a wrong first byte already means another kind of file.
    std::size_t magic_seen = size < kMagicSize ? size : kMagicSize;
    if (std::memcmp(in, kMagic, magic_seen) != 0) {
        fail(ErrorKind::not_container, "not a vesk container (wrong magic)");
    }
    // The version byte follows the magic, so an input that ends with the magic has none to read.
    if (size <= kMagicSize) {
        truncated(std::to_string(size) + " bytes, the header alone has " +
                  std::to_string(kFileHeaderSize));
    }
    if (in[4] < 1 || in[4] > kFormatVersion) {
        fail(ErrorKind::unsupported, "unsupported container version " + std::to_string(in[4]) +
                                         " (this vesk reads versions 1 to " +
                                         std::to_string(kFormatVersion) + ")");
    }
    return in[4];
}

std::size_t header_size(int version) {
    return version == 1 ? kV1HeaderSize : kFileHeaderSize;
}

// Fills either `file` or `v1`, as the version says, so callers must look at `version` before using
// one of them.
ContainerHeader parse_header(const std::uint8_t* in, std::size_t size) {
    ContainerHeader h;
    h.version = version_of(in, size);
    std::size_t need = header_size(h.version);
    if (size < need) {
        truncated(std::to_string(size) + " bytes, the header alone has " + std::to_string(need));
    }
    if (h.version != 1) {
        h.file = parse_file_header(in);
        return h;
    }
    h.v1 = parse_v1_header(in);
    // parse_v1_header has already limited stream_len through the text length. A frame longer than
    // libzstd's worst case for that stream cannot be genuine, and is refused before anyone relies
    // on its length.
    if (h.v1.frame_len > ZSTD_compressBound(h.v1.stream_len)) {
        corrupt("the frame length " + std::to_string(h.v1.frame_len) + " is more than a frame of " +
                std::to_string(h.v1.stream_len) + " bytes can take");
    }
    return h;
}

void write_file_header(const FileHeader& header, std::uint8_t* out) {
    std::memcpy(out, kMagic, kMagicSize);
    // Versions 3 and 4 differ from 2 only in byte 6, the width of ints other
    // than 4 bytes; 4-byte ints and text keep version 2, byte for byte, and
    // 2-byte ints version 3. Version 4 is 8-byte ints with the borrow
    // between halves.
    bool wide = header.mode == Mode::ints && header.int_width != 4;
    out[4] = !wide ? 2 : header.int_width == 8 ? 4 : 3;
    out[5] = static_cast<std::uint8_t>(header.mode);
    // Version 2 must have 0 here, or parse_file_header refuses it as a reserved byte.
    out[6] = wide ? header.int_width : 0;
    out[7] = 0;
    put_le(out + 8, header.block_size, 4);
    // Comes last because it covers the 12 bytes written above.
    put_le(out + 12, check32({out, 12}), 4);
}

FileHeader parse_file_header(const std::uint8_t* in) {
    // Compared before the fields are read, so damage to them is reported as a mismatch and not as
    // an odd mode or size.
    if (check32({in, 12}) != get_le(in + 12, 4)) corrupt("header checksum mismatch");
    FileHeader h;
    h.mode = mode_of(in[5]);
    if (in[4] >= 3) {
        if (h.mode != Mode::ints) {
            corrupt("a version-" + std::to_string(in[4]) + " container in text mode");
        }
        // Version 3 says 2 or 8, version 4 only 8; 4 is version 2's.
        bool known = int_width_supported(in[6]) && in[6] != 4 && (in[4] == 3 || in[6] == 8);
        if (!known) {
            // The checksum has matched by now, so an unknown width is called unsupported, not
            // corrupt.
            fail(ErrorKind::unsupported, "unsupported container: integers of " +
                                             std::to_string(in[6]) + " bytes in version " +
                                             std::to_string(in[4]));
        }
        h.int_width = in[6];
        // Only version 3 with 8-byte integers sets this. write_file_header gives that width
        // version 4, so it does not produce such files.
        h.split_words = in[4] == 3 && in[6] == 8;
    } else if (in[6] != 0) {
        corrupt("reserved header bytes are not zero");
    }
    if (in[7] != 0) corrupt("reserved header bytes are not zero");
    h.block_size = static_cast<std::uint32_t>(get_le(in + 8, 4));
    // Needs the mode and integer width set above, as the allowed sizes depend on both.
    if (!block_size_allowed(h.mode, h.int_width, h.block_size)) {
        corrupt("block size " + std::to_string(h.block_size) + " out of range");
    }
    return h;
}

std::uint64_t longest_stream(Mode mode, bool transformed, std::uint64_t text_len) {
    if (mode == Mode::text && transformed) {
        // For 100 bytes of text: 200 + 6 + 254 * 65 = 16716.
        return 2 * text_len + kSmallestStx1Stream + kLargestDictionary;
    }
    return text_len;
}

void check_lengths(Mode mode, bool transformed, std::uint64_t text_len, std::uint64_t stream_len) {
    bool ok;
    if (mode == Mode::text && transformed) {
        // A huge stream_len may wrap the product, but the last test still refuses it, because both
        // callers limit text_len first.
        ok = stream_len >= kSmallestStx1Stream && text_len <= kMaxTextPerStreamByte * stream_len &&
             stream_len <= longest_stream(mode, transformed, text_len);
    } else {
        // Untransformed bytes go into the frame as they are, so 100 bytes of text need a stream of
        // exactly 100.
        ok = stream_len == text_len;
    }
    if (!ok) {
        corrupt("inconsistent lengths (" + std::to_string(text_len) + " bytes of text, " +
                std::to_string(stream_len) + " in the frame)");
    }
}

void write_block_header(const BlockHeader& header, std::uint8_t* out) {
    std::memcpy(out, kBlockTag, kTagSize);
    out[4] = header.transformed ? kFlagTransformed : 0;
    out[5] = out[6] = out[7] = 0;
    put_le(out + 8, header.number, 8);
    put_le(out + 16, header.text_len, 4);
    put_le(out + 20, header.stream_len, 4);
    put_le(out + 24, header.frame_len, 4);
    put_le(out + 28, header.text_hash, 8);
    // Covers bytes 0 to 35, the tag and block number included, but not the frame, which has its
    // own content checksum.
    put_le(out + 36, check32({out, 36}), 4);
}

BlockHeader parse_block_header(const std::uint8_t* in, const FileHeader& file,
                               std::uint64_t expected_number) {
    if (check32({in, 36}) != get_le(in + 36, 4)) corrupt("block header checksum mismatch");
    if ((in[4] & ~kFlagTransformed) != 0 || in[5] != 0 || in[6] != 0 || in[7] != 0) {
        corrupt("unknown block flags");
    }
    BlockHeader h;
    h.transformed = (in[4] & kFlagTransformed) != 0;
    h.number = get_le(in + 8, 8);
    h.text_len = static_cast<std::uint32_t>(get_le(in + 16, 4));
    h.stream_len = static_cast<std::uint32_t>(get_le(in + 20, 4));
    h.frame_len = static_cast<std::uint32_t>(get_le(in + 24, 4));
    h.text_hash = get_le(in + 28, 8);
    // A block that was moved, repeated or dropped still has a matching check; its number gives it
    // away, as when block 5 stands where 4 belongs.
    if (h.number != expected_number) {
        corrupt("block " + std::to_string(h.number) + " where block " +
                std::to_string(expected_number) + " belongs");
    }
    // Empty blocks are not allowed, and a buffer of block_size bytes holds the text of any block
    // that passes.
    if (h.text_len == 0 || h.text_len > file.block_size) {
        corrupt("block " + std::to_string(h.number) + " holds " + std::to_string(h.text_len) +
                " bytes, the block size is " + std::to_string(file.block_size));
    }
    check_lengths(file.mode, h.transformed, h.text_len, h.stream_len);
    return h;
}

IndexEntry index_entry_of(const BlockHeader& block, std::uint64_t offset) {
    IndexEntry e;
    e.offset = offset;
    e.text_len = block.text_len;
    // Counts the header as well as the frame, and the sum must fit in 32 bits: a 40-byte header
    // and a 1000-byte frame give 1040.
    e.stored_len = static_cast<std::uint32_t>(kBlockHeaderSize + block.frame_len);
    e.text_hash = block.text_hash;
    e.flags = block.transformed ? kFlagTransformed : 0;
    return e;
}

void write_index_entry(const IndexEntry& entry, std::uint8_t* out) {
    put_le(out, entry.offset, 8);
    put_le(out + 8, entry.text_len, 4);
    put_le(out + 12, entry.stored_len, 4);
    put_le(out + 16, entry.text_hash, 8);
    out[24] = entry.flags;
    out[25] = out[26] = out[27] = 0;
}

// Tests only the flags and the zero bytes. Offset, lengths and hash come back as stored, with no
// check of their own in the entry.
IndexEntry parse_index_entry(const std::uint8_t* in) {
    IndexEntry e;
    e.offset = get_le(in, 8);
    e.text_len = static_cast<std::uint32_t>(get_le(in + 8, 4));
    e.stored_len = static_cast<std::uint32_t>(get_le(in + 12, 4));
    e.text_hash = get_le(in + 16, 8);
    e.flags = in[24];
    if ((e.flags & ~kFlagTransformed) != 0 || in[25] != 0 || in[26] != 0 || in[27] != 0) {
        corrupt("unknown flags in the index");
    }
    return e;
}

void write_index_header(std::uint64_t blocks, std::uint8_t* out) {
    std::memcpy(out, kIndexTag, kTagSize);
    put_le(out + 4, 0, 4);
    put_le(out + 8, blocks, 8);
}

std::uint64_t parse_index_header(const std::uint8_t* in) {
    if (get_le(in + 4, 4) != 0) corrupt("reserved index bytes are not zero");
    // The count comes back as stored, with no upper limit applied here.
    return get_le(in + 8, 8);
}

void write_footer(const Footer& footer, std::uint8_t* out) {
    put_le(out, footer.index_offset, 8);
    put_le(out + 8, footer.text_len, 8);
    put_le(out + 16, footer.index_hash, 8);
    // The tag closes the record, so it forms the last bytes of the footer, where parse_footer
    // looks for it first.
    std::memcpy(out + 24, kEndTag, kTagSize);
}

Footer parse_footer(const std::uint8_t* in) {
    if (!has_tag(in + 24, kEndTag)) corrupt("no footer at the end");
    // Fills Footer by member order, so reordering its members would put these values in the wrong
    // fields.
    return {get_le(in, 8), get_le(in + 8, 8), get_le(in + 16, 8)};
}

V1Header parse_v1_header(const std::uint8_t* in) {
    if (crc32({in, 32}) != get_le(in + 32, 4)) corrupt("header checksum mismatch");
    V1Header h;
    h.mode = mode_of(in[5]);
    // Byte 6 holds flags in version 1, where later file headers keep the integer width.
    if ((in[6] & ~kFlagTransformed) != 0 || in[7] != 0) corrupt("unknown flags");
    h.transformed = (in[6] & kFlagTransformed) != 0;
    h.text_len = get_le(in + 8, 8);
    h.stream_len = get_le(in + 16, 8);
    h.frame_len = get_le(in + 24, 8);
    // Must come before check_lengths, which doubles the text length: with the limit the doubling
    // cannot wrap.
    if (h.text_len > kV1MaxText) {
        corrupt("a version-1 container holds at most " + std::to_string(kV1MaxText) +
                " bytes, this one says " + std::to_string(h.text_len));
    }
    check_lengths(h.mode, h.transformed, h.text_len, h.stream_len);
    return h;
}

}  // namespace vesk::container::detail
