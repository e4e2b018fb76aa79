// The encoder's scanning loops for the AVX-512 level: a block's class masks
// come from three mask compares on one register, and the bit arithmetic over
// them uses the BMI forms. Nothing here may run unless scan_kernels() reports
// it supported.
#include "stx/encode/scan_kernels.hpp"

#if defined(VESK_X86_KERNELS)

// GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as maybe-uninitialized wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "common/x86/isa_levels.hpp"

namespace vesk::stx {

namespace {

// The same masks as classify_64.
struct Avx512Classify {
    VESK_TARGET_AVX512 static detail::ClassMasks block(const std::uint8_t* bytes) noexcept {
        const __m512i x = _mm512_loadu_si512(bytes);
        const __m512i letter_offset =
            _mm512_sub_epi8(_mm512_or_si512(x, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a'));
        const std::uint64_t letter = _mm512_cmple_epu8_mask(letter_offset, _mm512_set1_epi8(25));
        const std::uint64_t digit =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
        detail::ClassMasks masks;
        masks.start = letter | _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('_'));
        masks.word = masks.start | digit;
        masks.escape = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xFF)));
        return masks;
    }
};

}  // namespace

// Flattened: the classifier may be inlined only into a function built for its
// instruction set, and the scanner that calls it is not one, so everything is
// inlined into these two, whose code then all uses the wider forms.
[[gnu::flatten]] VESK_TARGET_AVX512 void count_window_avx512(const std::uint8_t* input,
                                                             std::size_t input_len,
                                                             ScanRange window,
                                                             TokenCountTable& table,
                                                             TokenLog* log) noexcept {
    count_window_with<Avx512Classify>(input, input_len, window, table, log);
}

[[gnu::flatten]] VESK_TARGET_AVX512 void write_scanned_avx512(const std::uint8_t* input,
                                                              std::size_t input_len,
                                                              ScanRange range,
                                                              EntryIndex::Finder entries,
                                                              BodyWriter& writer) noexcept {
    write_scanned_with<Avx512Classify>(input, input_len, range, entries, writer);
}

}  // namespace vesk::stx

#endif
