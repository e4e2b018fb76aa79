// The filters of ints mode beside the public int_filter (vesk_container.hpp).
#pragma once

#include <cstdint>
#include <span>

namespace vesk::container::detail {

// The inverse of int_filter, or with `split_words` that of the 8-byte filter
// of version-3 containers, which overwrites `planes` (nothing else writes to
// them).
void inverse_int_filter(unsigned width, bool split_words, std::span<std::uint8_t> planes,
                        std::uint8_t* out);

}  // namespace vesk::container::detail
