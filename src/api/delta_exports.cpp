/*
 * Exposes the delta transpose and its inverse as C calls that check their pointers and guard
 * against exceptions.
 */
#include "api/boundary.hpp"
#include "delta/delta_transpose.hpp"
#include "vesk_native.h"

extern "C" {

VESK_API vesk_status vesk_delta_transpose(const uint8_t* input, size_t len, uint8_t* output) {
    if (input == nullptr || output == nullptr) return STATUS_INVALID_ARGUMENT;
    return vesk::run_guarded([&] {
        vesk::delta::delta_transpose(input, len, output);
        // The transform's own call yields no status, so the lambda supplies the one that
        // run_guarded passes back.
        return vesk_status{STATUS_OK};
    });
}

VESK_API vesk_status vesk_inverse_delta_transpose(const uint8_t* input, size_t len,
                                                  uint8_t* output) {
    if (input == nullptr || output == nullptr) return STATUS_INVALID_ARGUMENT;
    return vesk::run_guarded([&] {
        vesk::delta::inverse_delta_transpose(input, len, output);
        return vesk_status{STATUS_OK};
    });
}

}  // extern "C"
