// Counting kernels for x86-64. Each is compiled for its instruction set alone
// and may only run where its support check holds.
#pragma once

#include "common/x86/cpu_features.hpp"
#include "stx/decode/body_count.hpp"

#if defined(VESK_X86_KERNELS)

namespace vesk::stx {

// Every feature that the kernels' target attribute names.
bool body_count_avx2_supported() noexcept;
bool body_count_avx512_supported() noexcept;

BodyTally count_inline_avx2(const std::uint8_t* body, std::size_t len,
                            const CodeLengths& lengths) noexcept;
BodyTally count_codes_avx2(const std::uint8_t* index, std::size_t len,
                           const CodeLengths& lengths) noexcept;
std::size_t count_escape_bytes_avx2(const std::uint8_t* bytes, std::size_t len) noexcept;
void split_avx2(const std::uint8_t* body, std::size_t len, std::size_t escapes, std::uint8_t* main,
                std::uint8_t* index) noexcept;

BodyTally count_inline_avx512(const std::uint8_t* body, std::size_t len,
                              const CodeLengths& lengths) noexcept;
BodyTally count_codes_avx512(const std::uint8_t* index, std::size_t len,
                             const CodeLengths& lengths) noexcept;
std::size_t count_escape_bytes_avx512(const std::uint8_t* bytes, std::size_t len) noexcept;
void split_avx512(const std::uint8_t* body, std::size_t len, std::size_t escapes,
                  std::uint8_t* main, std::uint8_t* index) noexcept;

}  // namespace vesk::stx

#endif
