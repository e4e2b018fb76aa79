#include "stx/decode/zstd_decode.hpp"

#include <algorithm>

#include "common/fatal.hpp"
#include "common/heap.hpp"
#include "stx/decode/stream_decoder.hpp"

namespace vesk::stx {

namespace {

// The loop over chunks, between a successful init and the release of the
// context. The scratch buffer and the decoder are gone when it returns.
vesk_status decode_frame(void* context, const std::uint8_t* input, std::size_t input_len,
                         std::size_t stx_len, std::uint8_t* output, std::size_t output_len,
                         std::size_t chunk_size, const HostDecompressor& host) noexcept {
    vesk_in_buffer source{input, input_len, 0};
    // Never larger than the whole stream needs, never empty.
    const std::size_t capacity = std::min(std::max<std::size_t>(stx_len, 1), chunk_size);
    HeapArray<std::uint8_t> scratch = HeapArray<std::uint8_t>::zeroed(capacity);
    StreamDecoder decoder(output_len);
    std::size_t total = 0;  // never above stx_len

    for (;;) {
        vesk_out_buffer chunk{scratch.data(), capacity, 0};
        const std::size_t consumed_before = source.pos;
        const std::size_t result = host.decompress(context, &chunk, &source);
        if (host.is_error(result)) return STATUS_DECOMPRESSOR_FAILED;

        // Reading past the scratch buffer is not an option, and a
        // decompressor that claims it wrote there is broken beyond a status.
        const bool decompressor_output_within_scratch_buffer = chunk.pos <= capacity;
        VESK_CHECK(decompressor_output_within_scratch_buffer);

        // Also catches a total that would wrap, since total <= stx_len.
        if (chunk.pos > stx_len - total) return STATUS_MALFORMED_INPUT;
        total += chunk.pos;
        if (!decoder.feed(scratch.data(), chunk.pos, output, output_len)) {
            return STATUS_MALFORMED_INPUT;
        }

        if (result == 0) {
            // One frame, nothing after it, exactly the stated lengths.
            const bool complete = source.pos == input_len && total == stx_len &&
                                  decoder.check_finished() == STATUS_OK;
            return complete ? STATUS_OK : STATUS_MALFORMED_INPUT;
        }
        // No input taken and no output given: a truncated frame, or a stuck
        // decompressor. Every other turn moves towards a bound.
        if (source.pos == consumed_before && chunk.pos == 0) return STATUS_MALFORMED_INPUT;
    }
}

}  // namespace

vesk_status zstd_decode(const std::uint8_t* input, std::size_t input_len, std::size_t stx_len,
                        std::uint8_t* output, std::size_t output_len, std::size_t chunk_size,
                        const HostDecompressor& host) noexcept {
    void* context = host.create();
    if (context == nullptr) return STATUS_DECOMPRESSOR_CREATE_FAILED;
    if (host.is_error(host.init(context))) {
        host.free(context);
        return STATUS_DECOMPRESSOR_FAILED;
    }
    vesk_status status =
        decode_frame(context, input, input_len, stx_len, output, output_len, chunk_size, host);
    const std::size_t freed = host.free(context);
    // A failure of the release only matters when nothing failed before it.
    if (status == STATUS_OK && host.is_error(freed)) status = STATUS_DECOMPRESSOR_FAILED;
    return status;
}

}  // namespace vesk::stx
