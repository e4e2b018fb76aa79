// The .vesk container: a fixed 36-byte header that records what pack did and
// the lengths unpack needs, followed by one Zstandard frame. Layout and rules
// are documented in docs/container.md.
#pragma once

#include <cstdint>

#include "io.hpp"

namespace vesk_cli {

inline constexpr std::uint8_t kContainerMagic[4] = {'V', 'E', 'S', 'K'};
inline constexpr std::uint8_t kContainerVersion = 1;
inline constexpr std::size_t kContainerHeaderSize = 36;

enum class Mode : std::uint8_t { text = 0, ints = 1 };

inline constexpr std::uint8_t kFlagTransformed = 0x01;

struct ContainerHeader {
    Mode mode = Mode::text;
    // False when Zstandard alone did better and the frame holds the input as is.
    bool transformed = false;
    // Length of the original input.
    std::uint64_t text_len = 0;
    // Length of what the frame decompresses to: the STX1 stream, the filtered
    // words, or the input itself.
    std::uint64_t stream_len = 0;
    std::uint64_t frame_len = 0;
};

struct Container {
    ContainerHeader header;
    ByteView frame;
};

Bytes build_container(const ContainerHeader& header, ByteView frame);

// Validates the header and the lengths it records against each other and
// against the file; throws Failure naming what is wrong. Does not decompress.
Container parse_container(ByteView file);

}  // namespace vesk_cli
