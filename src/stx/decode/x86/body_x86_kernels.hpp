// Vector fast paths of the body loop for x86-64. Each is compiled for its
// instruction-set level alone and may only run where body_kernels() reports
// it supported.
#pragma once

#include "common/x86/cpu_features.hpp"
#include "stx/decode/body_kernels.hpp"

#if defined(VESK_X86_KERNELS)

namespace vesk::stx {

void body_inline_overcopy_avx2(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;
void body_channel_overcopy_avx2(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;
void body_inline_exact_avx2(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;

void body_inline_overcopy_avx512(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;
void body_channel_overcopy_avx512(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;
void body_inline_exact_avx512(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;

}  // namespace vesk::stx

#endif
