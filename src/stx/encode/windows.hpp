// Where tokens are counted: the whole input, or three sample windows whose
// total size the caller chooses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stx/encode/scanner.hpp"

namespace vesk::stx {

// The ranges whose tokens are counted: the whole input, or the head, middle
// and tail windows in that order (any of them possibly empty).
struct SampleWindows {
    std::array<ScanRange, 3> ranges{};
    std::size_t count = 0;

    const ScanRange* begin() const noexcept { return ranges.data(); }
    const ScanRange* end() const noexcept { return ranges.data() + count; }
};

// No window boundary splits a run of word bytes, so the tokens of a window are
// exactly the tokens that a scan of the whole input finds there.
SampleWindows sample_windows(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept;

}  // namespace vesk::stx
