/*
 * Exposes the STX encoder as a single C call, with exceptions kept from the host.
 */
#include "api/boundary.hpp"
#include "stx/encode/encode.hpp"
#include "vesk_native.h"

extern "C" {

VESK_API vesk_status vesk_structured_text_encode(const uint8_t* input, size_t input_len,
                                                 size_t max_entries, size_t sample_bytes,
                                                 uint8_t* output, size_t output_cap,
                                                 size_t* output_len) {
    // Covers pointers only; max_entries, sample_bytes and output_cap reach the encoder unchecked.
    if (input == nullptr || output == nullptr || output_len == nullptr) {
        return STATUS_INVALID_ARGUMENT;
    }
    return vesk::run_guarded([&] {
        return vesk::stx::encode(input, input_len, max_entries, sample_bytes, output, output_cap,
                                 output_len);
    });
}

}  // extern "C"
