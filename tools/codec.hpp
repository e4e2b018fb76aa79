// What the vesk command does with bytes: Zstandard through libzstd, and the
// library's transforms through its public header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io.hpp"
#include "vesk_native.h"

namespace vesk_cli {

// Scratch size for the Zstandard-driven decoder: bounded memory whatever the
// text's length.
inline constexpr std::size_t kDecodeChunk = std::size_t{1} << 18;

// Throws Failure unless `level` is one libzstd accepts.
void check_level(long long level);

// One frame with the content size and a content checksum.
Bytes zstd_compress(ByteView input, int level);

// Decompresses exactly one frame of exactly `expected` bytes; throws Failure
// naming the fault (checksum mismatch, truncation, trailing data, ...).
Bytes zstd_decompress(ByteView frame, std::uint64_t expected);

// Decompresses the frame into a scratch buffer only to find what libzstd
// objects to; empty when the frame decodes cleanly.
std::string zstd_problem(ByteView frame);

// A readable phrase for a status of the library.
std::string status_text(vesk_status status);

// The STX1 stream of `input`.
Bytes stx_encode(ByteView input, std::uint64_t max_entries, std::uint64_t sample_bytes);

// vesk_structured_text_zstd_decode with libzstd's streaming functions.
vesk_status stx_zstd_decode(ByteView frame, std::uint64_t stx_len, std::uint8_t* output,
                            std::uint64_t output_len, std::size_t chunk_size = kDecodeChunk);

// Decodes a transformed text frame, explaining any failure as a Failure.
Bytes stx_zstd_decode_checked(ByteView frame, std::uint64_t stx_len, std::uint64_t text_len);

Bytes delta_transpose(ByteView words);
Bytes inverse_delta_transpose(ByteView planes);

}  // namespace vesk_cli
