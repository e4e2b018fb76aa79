/*
 * Offers STX decoding through a C interface, either in one call or in two steps that first split a
 * stream into a main and an index channel and then decode from those. Each export turns null
 * pointers into a status, then does its work inside run_guarded, so an escaping exception ends the
 * process. Nothing is kept between calls.
 */
#include "api/boundary.hpp"
#include "stx/decode/decode.hpp"
#include "vesk_native.h"

extern "C" {

VESK_API vesk_status vesk_structured_text_decode(const uint8_t* input, size_t input_len,
                                                 uint8_t* output, size_t output_len) {
    // Applies whatever the lengths are: an empty input or output still needs a non-null pointer.
    if (input == nullptr || output == nullptr) return STATUS_INVALID_ARGUMENT;
    return vesk::run_guarded(
        [&] { return vesk::stx::decode_stream(input, input_len, output, output_len); });
}

VESK_API vesk_status vesk_structured_text_split_channels(const uint8_t* input, size_t input_len,
                                                         uint8_t* main_out, size_t main_cap,
                                                         size_t* main_len, uint8_t* index_out,
                                                         size_t index_cap, size_t* index_len) {
    // Only pointers are checked here; the capacities go to split_channels as given.
    if (input == nullptr || main_out == nullptr || main_len == nullptr || index_out == nullptr ||
        index_len == nullptr) {
        return STATUS_INVALID_ARGUMENT;
    }
    return vesk::run_guarded([&] {
        return vesk::stx::split_channels(input, input_len, main_out, main_cap, main_len, index_out,
                                         index_cap, index_len);
    });
}

VESK_API vesk_status vesk_structured_text_decode_channels(const uint8_t* main, size_t main_len,
                                                          const uint8_t* index, size_t index_len,
                                                          uint8_t* output, size_t output_len) {
    if (main == nullptr || index == nullptr || output == nullptr) return STATUS_INVALID_ARGUMENT;
    return vesk::run_guarded([&] {
        return vesk::stx::decode_channels(main, main_len, index, index_len, output, output_len);
    });
}

}  // extern "C"
