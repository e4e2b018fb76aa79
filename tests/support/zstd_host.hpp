// The host side of the Zstandard-driven decoder: Zstandard's own streaming
// functions, passed in the way a host that links Zstandard passes them.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>

#include "vesk_native.h"

namespace vesk_test {

inline vesk_status zstd_host_decode(const std::uint8_t* frame, std::size_t frame_len,
                                    std::size_t stx_len, std::uint8_t* output,
                                    std::size_t output_len, std::size_t chunk_size) {
    return vesk_structured_text_zstd_decode(
        frame, frame_len, stx_len, output, output_len, chunk_size,
        reinterpret_cast<vesk_decompressor_create_fn>(&ZSTD_createDStream),
        reinterpret_cast<vesk_decompressor_free_fn>(&ZSTD_freeDStream),
        reinterpret_cast<vesk_decompressor_init_fn>(&ZSTD_initDStream),
        reinterpret_cast<vesk_decompressor_decompress_fn>(&ZSTD_decompressStream),
        reinterpret_cast<vesk_decompressor_is_error_fn>(&ZSTD_isError));
}

}  // namespace vesk_test
