// The integer filter both ways at every length and alignment: each direction
// inverts the other exactly.
#include <vector>

#include "fuzz_support.hpp"
#include "vesk_native.h"

using namespace vesk_fuzz;

// Runs the transform and its inverse in both orders on the same bytes, so the inverse also meets
// input that no forward pass produced. An empty input still makes all four calls but skips the
// comparisons.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GuardedBuffer input(data, size);
    GuardedBuffer forward(size), back(size);
    VESK_FUZZ_ASSERT(vesk_delta_transpose(input.data(), size, forward.data()) == STATUS_OK);
    VESK_FUZZ_ASSERT(vesk_inverse_delta_transpose(forward.data(), size, back.data()) == STATUS_OK);
    VESK_FUZZ_ASSERT(size == 0 || std::memcmp(back.data(), input.data(), size) == 0);

    // The buffers are reused with roles swapped: `forward` now holds the inverse's output.
    VESK_FUZZ_ASSERT(vesk_inverse_delta_transpose(input.data(), size, forward.data()) == STATUS_OK);
    VESK_FUZZ_ASSERT(vesk_delta_transpose(forward.data(), size, back.data()) == STATUS_OK);
    VESK_FUZZ_ASSERT(size == 0 || std::memcmp(back.data(), input.data(), size) == 0);
    return 0;
}
