// Vector kernels for x86-64. Each is compiled for its instruction-set level
// alone and may only run where kernels() reports it supported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/x86/cpu_features.hpp"

#if defined(VESK_X86_KERNELS)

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
