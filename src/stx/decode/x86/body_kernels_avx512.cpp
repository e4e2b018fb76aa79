// Fast paths of the body loop for the AVX-512 level: one 64-byte block per
// register, and exact copies as masked moves (BMI2 builds the mask), which
// neither read nor write a byte outside their mask. Nothing here may run
// unless body_kernels() reports it supported.
#include "stx/decode/x86/body_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

// GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as maybe-uninitialized wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "common/x86/isa_levels.hpp"
#define VESK_FAST_TARGET VESK_TARGET_AVX512
#include "stx/decode/body_fast_loop.hpp"

namespace vesk::stx {

namespace {

struct Avx512Ops {
    VESK_FAST_TARGET static std::uint64_t escapes(const std::uint8_t* p) noexcept {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p),
                                      _mm512_set1_epi8(static_cast<char>(kEscapeByte)));
    }

    VESK_FAST_TARGET static void copy_block(std::uint8_t* out, const std::uint8_t* src) noexcept {
        _mm512_storeu_si512(out, _mm512_loadu_si512(src));
    }

    VESK_FAST_TARGET static void copy_exact(std::uint8_t* out, const std::uint8_t* src,
                                            std::size_t n) noexcept {
        const __mmask64 lanes = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
        _mm512_mask_storeu_epi8(out, lanes, _mm512_maskz_loadu_epi8(lanes, src));
    }
};

}  // namespace

VESK_FAST_TARGET void body_inline_overcopy_avx512(BodyCursor& cursor,
                                                  const EntryTargets& dictionary) noexcept {
    fast_loop<Avx512Ops, Writes::kOvercopy, Codes::kInline>(cursor, dictionary);
}

VESK_FAST_TARGET void body_channel_overcopy_avx512(BodyCursor& cursor,
                                                   const EntryTargets& dictionary) noexcept {
    fast_loop<Avx512Ops, Writes::kOvercopy, Codes::kChannel>(cursor, dictionary);
}

VESK_FAST_TARGET void body_inline_exact_avx512(BodyCursor& cursor,
                                               const EntryTargets& dictionary) noexcept {
    fast_loop<Avx512Ops, Writes::kExact, Codes::kInline>(cursor, dictionary);
}

}  // namespace vesk::stx

#endif
