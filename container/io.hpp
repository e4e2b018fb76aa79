// Reading whole pieces from a Source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// Reads until `length` bytes arrived or the source ended; returns how many came.
std::size_t read_full(Source& source, std::uint8_t* out, std::size_t length);

// Appends `length` bytes of `source` to `out`, growing it as they arrive, so
// that a source which ends early never costs the length it promised. Returns
// how many came.
std::size_t read_growing(Source& source, Buffer& out, std::size_t length);

}  // namespace vesk::container::detail
