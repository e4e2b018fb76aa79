// The filter on 64 words per step, built for the AVX-512 level
// (isa_levels.hpp). Nothing here may run unless kernels() reports it supported.
#include "delta/x86/delta_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

// GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as (maybe) uninitialized wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include "common/x86/isa_levels.hpp"
#define VESK_DELTA_TARGET VESK_TARGET_AVX512
#include "delta/delta_block_loop.hpp"

namespace vesk::delta {

namespace {

// Within each 128-bit lane, byte b of word w moves to byte 4b + w.
VESK_DELTA_TARGET inline __m512i transpose_bytes_in_lanes(__m512i value) {
    const __m512i order =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    return _mm512_shuffle_epi8(value, order);
}

// Dword 4l + p moves to 4p + l: lane p gathers element p of every lane.
VESK_DELTA_TARGET inline __m512i transpose_dwords(__m512i value) {
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(order, value);
}

// Transposes the 4x4 matrix of 128-bit lanes held in v[0..3]; its own inverse.
VESK_DELTA_TARGET inline void transpose_lanes(__m512i v[4]) {
    const __m512i a = _mm512_shuffle_i64x2(v[0], v[1], 0x44);
    const __m512i b = _mm512_shuffle_i64x2(v[0], v[1], 0xEE);
    const __m512i c = _mm512_shuffle_i64x2(v[2], v[3], 0x44);
    const __m512i d = _mm512_shuffle_i64x2(v[2], v[3], 0xEE);
    v[0] = _mm512_shuffle_i64x2(a, c, 0x88);
    v[1] = _mm512_shuffle_i64x2(a, c, 0xDD);
    v[2] = _mm512_shuffle_i64x2(b, d, 0x88);
    v[3] = _mm512_shuffle_i64x2(b, d, 0xDD);
}

struct Avx512Ops {
    static constexpr std::size_t kBlockWords = 64;
    using Vector = __m512i;

    VESK_DELTA_TARGET static Vector zero() noexcept { return _mm512_setzero_si512(); }

    [[gnu::always_inline]] VESK_DELTA_TARGET static void forward_block(
        const std::uint8_t* words, std::uint8_t* out, std::size_t word_count) noexcept {
        __m512i planes[4];
        for (int k = 0; k < 4; ++k) {
            const __m512i differences =
                _mm512_sub_epi32(_mm512_loadu_si512(words), _mm512_loadu_si512(words - 4));
            // Lane p of the result holds plane p of these sixteen words.
            planes[k] = transpose_dwords(transpose_bytes_in_lanes(differences));
            words += 64;
        }
        transpose_lanes(planes);
        for (const __m512i& plane : planes) {
            _mm512_storeu_si512(out, plane);
            out += word_count;
        }
    }

    [[gnu::always_inline]] VESK_DELTA_TARGET static Vector inverse_block(const std::uint8_t* in,
                                                                         std::size_t word_count,
                                                                         std::uint8_t* out,
                                                                         Vector sum) noexcept {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i p0 = _mm512_loadu_si512(in);
        const __m512i p1 = _mm512_loadu_si512(in + word_count);
        const __m512i p2 = _mm512_loadu_si512(in + 2 * word_count);
        const __m512i p3 = _mm512_loadu_si512(in + 3 * word_count);
        // Interleaving bytes, then byte pairs, rebuilds the differences in
        // runs of four words: lane l of words[k] holds words 16l+4k..16l+4k+3.
        const __m512i low01 = _mm512_unpacklo_epi8(p0, p1);
        const __m512i high01 = _mm512_unpackhi_epi8(p0, p1);
        const __m512i low23 = _mm512_unpacklo_epi8(p2, p3);
        const __m512i high23 = _mm512_unpackhi_epi8(p2, p3);
        __m512i words[4] = {
            _mm512_unpacklo_epi16(low01, low23), _mm512_unpackhi_epi16(low01, low23),
            _mm512_unpacklo_epi16(high01, high23), _mm512_unpackhi_epi16(high01, high23)};
        // Sums within each run of four, then the running totals of the runs
        // before it within the same lane (16 words).
        __m512i runs_before[4];
        __m512i runs_total = zero;
        for (int k = 0; k < 4; ++k) {
            __m512i x = words[k];
            x = _mm512_add_epi32(x, _mm512_bslli_epi128(x, 4));
            x = _mm512_add_epi32(x, _mm512_bslli_epi128(x, 8));
            words[k] = x;
            runs_before[k] = runs_total;
            runs_total = _mm512_add_epi32(runs_total, _mm512_shuffle_epi32(x, _MM_PERM_DDDD));
        }
        // Each lane also follows the lanes before it: a scan of the lane
        // totals, shifting whole lanes up, gives what to add to each lane;
        // every word also follows all earlier blocks.
        __m512i lanes_through =
            _mm512_add_epi32(runs_total, _mm512_alignr_epi32(runs_total, zero, 12));
        lanes_through =
            _mm512_add_epi32(lanes_through, _mm512_alignr_epi32(lanes_through, zero, 8));
        const __m512i offset = _mm512_add_epi32(sum, _mm512_alignr_epi32(lanes_through, zero, 12));
        for (int k = 0; k < 4; ++k) {
            words[k] = _mm512_add_epi32(words[k], _mm512_add_epi32(offset, runs_before[k]));
        }
        sum = _mm512_add_epi32(sum, _mm512_shuffle_i32x4(lanes_through, lanes_through, 0xFF));

        transpose_lanes(words);
        for (const __m512i& group : words) {
            _mm512_storeu_si512(out, group);
            out += 64;
        }
        return sum;
    }
};

}  // namespace

VESK_DELTA_TARGET void delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                                              std::uint8_t* output) noexcept {
    forward_blocks<Avx512Ops>(input, len, output);
}

VESK_DELTA_TARGET void inverse_delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                                                      std::uint8_t* output) noexcept {
    inverse_blocks<Avx512Ops>(input, len, output);
}

}  // namespace vesk::delta

#endif
