/*
 * Gives C callers an incremental STX decoder behind an opaque handle, plus a one-call decode of
 * zstd-compressed STX. A handle is created for a known text length, fed with update, checked with
 * finish and released with free; its decoding state lives in the handle, while the output buffer
 * belongs to the caller and is passed to each update.
 */
#include <new>

#include "api/boundary.hpp"
#include "common/heap.hpp"
#include "stx/decode/stream_decoder.hpp"
#include "stx/decode/zstd_decode.hpp"
#include "vesk_native.h"
#include "vesk_native_static.h"

extern "C" {

VESK_API StructuredTextDecoder* vesk_structured_text_decoder_create(size_t output_len) {
    return vesk::run_guarded([&] {
        // Never null, as heap_allocate aborts instead. The object is built in place, so only the
        // matching free function may release it.
        void* block = vesk::heap_allocate(sizeof(StructuredTextDecoder));
        return new (block) StructuredTextDecoder(output_len);
    });
}

VESK_API vesk_status vesk_structured_text_decoder_update(StructuredTextDecoder* decoder,
                                                         const uint8_t* input, size_t input_len,
                                                         uint8_t* output, size_t output_cap) {
    if (decoder == nullptr || input == nullptr || output == nullptr) {
        return STATUS_INVALID_ARGUMENT;
    }
    return vesk::run_guarded([&] {
        // feed() reports just success or failure, and any failure becomes STATUS_MALFORMED_INPUT.
        return decoder->state.feed(input, input_len, output, output_cap) ? STATUS_OK
                                                                         : STATUS_MALFORMED_INPUT;
    });
}

VESK_API vesk_status vesk_structured_text_decoder_finish(const StructuredTextDecoder* decoder) {
    if (decoder == nullptr) return STATUS_INVALID_ARGUMENT;
    return vesk::run_guarded([&] { return decoder->state.check_finished(); });
}

// Not exported (no VESK_API): the Python extension links these objects.
size_t vesk_structured_text_decoder_decoded_len(const StructuredTextDecoder* decoder) {
    return decoder == nullptr ? 0 : decoder->state.decoded_length();
}

VESK_API void vesk_structured_text_decoder_free(StructuredTextDecoder* decoder) {
    if (decoder == nullptr) return;
    vesk::run_guarded([&] {
        // Undoes create in reverse: the destructor first, then the block goes back to the heap it
        // came from.
        decoder->~StructuredTextDecoder();
        vesk::heap_free(decoder);
    });
}

VESK_API vesk_status vesk_structured_text_zstd_decode(
    const uint8_t* input, size_t input_len, size_t stx_len, uint8_t* output, size_t output_len,
    size_t chunk_size, vesk_decompressor_create_fn create_fn, vesk_decompressor_free_fn free_fn,
    vesk_decompressor_init_fn init_fn, vesk_decompressor_decompress_fn decompress_fn,
    vesk_decompressor_is_error_fn is_error_fn) {
    // A chunk size must lie between 1 and kMaxChunkSize, and all five callbacks are required.
    if (input == nullptr || output == nullptr || chunk_size == 0 ||
        chunk_size > vesk::stx::kMaxChunkSize || create_fn == nullptr || free_fn == nullptr ||
        init_fn == nullptr || decompress_fn == nullptr || is_error_fn == nullptr) {
        return STATUS_INVALID_ARGUMENT;
    }
    // Decompression runs through the caller's own functions, bundled here for zstd_decode.
    const vesk::stx::HostDecompressor host{create_fn, free_fn, init_fn, decompress_fn, is_error_fn};
    return vesk::run_guarded([&] {
        return vesk::stx::zstd_decode(input, input_len, stx_len, output, output_len, chunk_size,
                                      host);
    });
}

}  // extern "C"
