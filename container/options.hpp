// The rules of the options, shared with the format where a header carries
// the same value.
#pragma once

#include <cstdint>

#include "vesk_container.hpp"

namespace vesk::container::detail {

// Throws invalid_argument unless libzstd accepts `level`.
void check_level(long long level);

// Whether blocks of `size` bytes are allowed in `mode`, written or read.
bool block_size_allowed(Mode mode, unsigned int_width, std::uint64_t size);

}  // namespace vesk::container::detail
