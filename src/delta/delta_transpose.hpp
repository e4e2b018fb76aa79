// Delta coding and byte-plane transposition of little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::delta {

// The transform and its inverse, on len bytes; input and output must not
// overlap. These pick the fastest kernel the CPU supports.
void delta_transpose(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept;
void inverse_delta_transpose(const std::uint8_t* input, std::size_t len,
                             std::uint8_t* output) noexcept;

// The portable kernels: always available, and the reference the others are
// tested against.
void delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                              std::uint8_t* output) noexcept;
void inverse_delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept;

}  // namespace vesk::delta
