// Counting kernels for x86-64. Each is compiled for its instruction-set level
// alone and may only run where body_count_kernels() reports it supported.
#pragma once

#include "common/x86/cpu_features.hpp"
#include "stx/decode/body_count.hpp"

#if defined(VESK_X86_KERNELS)

namespace vesk::stx {

// The tally is broken if a code's length is 0 or the body ends on an escape byte.
BodyTally count_inline_avx2(const std::uint8_t* body, std::size_t len,
                            const CodeLengths& lengths) noexcept;
BodyTally count_codes_avx2(const std::uint8_t* index, std::size_t len,
                           const CodeLengths& lengths) noexcept;
std::size_t count_escape_bytes_avx2(const std::uint8_t* bytes, std::size_t len) noexcept;
// `escapes` must be this body's own count, as it fixes where `main` ends: len 100 with 3 escapes
// gives 97 main bytes and 3 codes.
void split_avx2(const std::uint8_t* body, std::size_t len, std::size_t escapes, std::uint8_t* main,
                std::uint8_t* index) noexcept;

BodyTally count_inline_avx512vbmi(const std::uint8_t* body, std::size_t len,
                                  const CodeLengths& lengths) noexcept;
// Each byte is a code, so the tally's escapes equal `len`.
BodyTally count_codes_avx512vbmi(const std::uint8_t* index, std::size_t len,
                                 const CodeLengths& lengths) noexcept;
std::size_t count_escape_bytes_avx512vbmi(const std::uint8_t* bytes, std::size_t len) noexcept;
// Stores a whole block while an output has 64 bytes left, then exactly the bytes due, so neither
// output needs spare room.
void split_avx512vbmi(const std::uint8_t* body, std::size_t len, std::size_t escapes,
                      std::uint8_t* main, std::uint8_t* index) noexcept;

}  // namespace vesk::stx

#endif
