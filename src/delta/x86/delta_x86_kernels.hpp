// Vector kernels for x86-64. Each is compiled for its instruction set alone and
// may only run where kernels() reports it supported.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define VESK_DELTA_X86_KERNELS 1

namespace vesk::delta {

void delta_transpose_avx2(const std::uint8_t* input, std::size_t len,
                          std::uint8_t* output) noexcept;
void inverse_delta_transpose_avx2(const std::uint8_t* input, std::size_t len,
                                  std::uint8_t* output) noexcept;

void delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                            std::uint8_t* output) noexcept;
void inverse_delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                                    std::uint8_t* output) noexcept;

}  // namespace vesk::delta

#endif
