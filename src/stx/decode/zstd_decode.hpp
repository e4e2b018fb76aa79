// Decoding an STX1 stream straight out of one Zstandard frame, through the
// streaming functions that the host passes in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk_native.h"

namespace vesk::stx {

// The host's five decompressor functions.
struct HostDecompressor {
    vesk_decompressor_create_fn create;
    vesk_decompressor_free_fn free;
    vesk_decompressor_init_fn init;
    vesk_decompressor_decompress_fn decompress;
    vesk_decompressor_is_error_fn is_error;
};

// The largest scratch buffer a caller may ask for.
inline constexpr std::size_t kMaxChunkSize = std::size_t{1} << 24;

// Arguments are checked by the caller: pointers non-null, chunk_size in
// 1 to kMaxChunkSize.
vesk_status zstd_decode(const std::uint8_t* input, std::size_t input_len, std::size_t stx_len,
                        std::uint8_t* output, std::size_t output_len, std::size_t chunk_size,
                        const HostDecompressor& host) noexcept;

}  // namespace vesk::stx
