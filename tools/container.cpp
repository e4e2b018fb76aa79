/*
 * Builds and checks containers held whole in memory: a header with its own checksum, then the
 * frame. build_container() writes the fields little-endian at fixed offsets and parse_container()
 * reads the same ones, so the two must change together. Parsing trusts no field before the size,
 * version and checksum have passed, and compares the lengths before asking libzstd about the
 * frame. The parsed frame is a view into the caller's bytes, which must outlive it.
 */
#include "container.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace vesk_cli {
namespace {

// CRC-32 (the zlib/PNG polynomial) of the header fields, so that a damaged
// length, mode or flag is caught before anything is allocated or decoded.
std::uint32_t crc32(ByteView data) {
    // Works bit by bit without a table, which is enough for the 32 bytes hashed here.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only then.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Shifting makes the result independent of the host's byte order: 0x0102 in 4 bytes is 02 01 00
// 00.
void put_le(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The caller must have checked that `offset + width` lies within the input.
std::uint64_t get_le(ByteView in, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{in[offset + i]} << (8 * i);
    return value;
}

// A reference writes at most 64 bytes of text for its 2 stream bytes, so a
// text can be at most 32 times its stream.
constexpr std::uint64_t kMaxTextPerStreamByte = 32;
constexpr std::uint64_t kSmallestStx1Stream = 6;

}  // namespace

// The recorded frame length comes from `frame`; header.frame_len is not read.
Bytes build_container(const ContainerHeader& header, ByteView frame) {
    Bytes out(kContainerHeaderSize + frame.size());
    std::uint8_t* h = out.data();
    std::memcpy(h, kContainerMagic, sizeof kContainerMagic);
    h[4] = kContainerVersion;
    h[5] = static_cast<std::uint8_t>(header.mode);
    h[6] = header.transformed ? kFlagTransformed : 0;
    h[7] = 0;  // reserved
    put_le(h + 8, header.text_len, 8);
    put_le(h + 16, header.stream_len, 8);
    put_le(h + 24, frame.size(), 8);
    // Covers bytes 0 to 31, so it has to be computed after they are all written.
    put_le(h + 32, crc32(ByteView(h, 32)), 4);
    std::copy(frame.begin(), frame.end(), out.begin() + kContainerHeaderSize);
    return out;
}

Container parse_container(ByteView file) {
    // An empty view may hold a null pointer, which memcmp must not get.
    if (file.empty()) throw Failure("truncated container: the file is empty");
    // A short file that starts like a container is reported as truncated.
    std::size_t magic_seen = std::min(file.size(), sizeof kContainerMagic);
    if (std::memcmp(file.data(), kContainerMagic, magic_seen) != 0) {
        throw Failure("not a vesk container (wrong magic)");
    }
    if (file.size() < kContainerHeaderSize) {
        throw Failure("truncated container: " + std::to_string(file.size()) +
                      " bytes, the header alone has " + std::to_string(kContainerHeaderSize));
    }
    // Tested before the checksum, so another version is named as such.
    if (file[4] != kContainerVersion) {
        throw Failure("unsupported container version " + std::to_string(file[4]) +
                      " (this vesk reads version " + std::to_string(kContainerVersion) + ")");
    }
    if (crc32(file.first(32)) != get_le(file, 32, 4)) {
        throw Failure("corrupt container: header checksum mismatch");
    }
    Container c;
    ContainerHeader& h = c.header;
    if (file[5] > static_cast<std::uint8_t>(Mode::ints)) {
        throw Failure("corrupt container: unknown mode " + std::to_string(file[5]));
    }
    h.mode = static_cast<Mode>(file[5]);
    if ((file[6] & ~kFlagTransformed) != 0 || file[7] != 0) {
        throw Failure("corrupt container: unknown flags");
    }
    h.transformed = (file[6] & kFlagTransformed) != 0;
    h.text_len = get_le(file, 8, 8);
    h.stream_len = get_le(file, 16, 8);
    h.frame_len = get_le(file, 24, 8);

    // Cannot wrap, because the file was found to hold a full header.
    std::uint64_t present = file.size() - kContainerHeaderSize;
    if (present < h.frame_len) {
        throw Failure("truncated container: the frame has " + std::to_string(present) + " of " +
                      std::to_string(h.frame_len) + " bytes");
    }
    if (present > h.frame_len) {
        throw Failure("corrupt container: " + std::to_string(present - h.frame_len) +
                      " unexpected bytes after the frame");
    }
    if (h.text_len > kMaxFileBytes || h.stream_len > 2 * kMaxFileBytes + 65536) {
        throw Failure("container records a length too large for this tool (" +
                      std::to_string(h.text_len) + " bytes of output)");
    }
    bool lengths_ok;
    if (h.mode == Mode::text && h.transformed) {
        // A 10-byte stream allows at most 320 bytes of text.
        lengths_ok = h.stream_len >= kSmallestStx1Stream &&
                     h.text_len <= kMaxTextPerStreamByte * h.stream_len;
    } else {
        // Everything else keeps its size, so both lengths must agree.
        lengths_ok = h.stream_len == h.text_len;
    }
    if (!lengths_ok) throw Failure("corrupt container: inconsistent lengths in the header");

    c.frame = file.subspan(kContainerHeaderSize);
    // Reads only the frame's header; an unrecorded size is accepted here.
    unsigned long long content = ZSTD_getFrameContentSize(c.frame.data(), c.frame.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) {
        throw Failure("corrupt container: the payload is not a Zstandard frame");
    }
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != h.stream_len) {
        throw Failure("corrupt container: the frame holds " + std::to_string(content) +
                      " bytes, the header says " + std::to_string(h.stream_len));
    }
    return c;
}

}  // namespace vesk_cli
