// The filter on 64 words per step with AVX-512 (F and BW). Nothing here may run
// unless the CPU and the OS support both (see kernels()).
#include "delta/delta_x86_kernels.hpp"

#if defined(VESK_DELTA_X86_KERNELS)

// GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as maybe-uninitialized wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "delta/delta_words.hpp"

#define VESK_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace vesk::delta {

namespace {

constexpr std::size_t kBlockWords = 64;

// Within each 128-bit lane, byte b of word w moves to byte 4b + w, and back.
VESK_AVX512 inline __m512i transpose_bytes_in_lanes(__m512i value) {
    const __m512i order = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    return _mm512_shuffle_epi8(value, order);
}

// Dword 4p + l trades places with dword 4l + p: an involution.
VESK_AVX512 inline __m512i transpose_dwords(__m512i value) {
    const __m512i order =
        _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(order, value);
}

// Transposes the 4x4 matrix of 128-bit lanes held in v[0..3]; its own inverse.
VESK_AVX512 inline void transpose_lanes(__m512i v[4]) {
    const __m512i a = _mm512_shuffle_i64x2(v[0], v[1], 0x44);
    const __m512i b = _mm512_shuffle_i64x2(v[0], v[1], 0xEE);
    const __m512i c = _mm512_shuffle_i64x2(v[2], v[3], 0x44);
    const __m512i d = _mm512_shuffle_i64x2(v[2], v[3], 0xEE);
    v[0] = _mm512_shuffle_i64x2(a, c, 0x88);
    v[1] = _mm512_shuffle_i64x2(a, c, 0xDD);
    v[2] = _mm512_shuffle_i64x2(b, d, 0x88);
    v[3] = _mm512_shuffle_i64x2(b, d, 0xDD);
}

// Inclusive prefix sums of sixteen 32-bit words.
VESK_AVX512 inline __m512i prefix_sums(__m512i x) {
    x = _mm512_add_epi32(x, _mm512_bslli_epi128(x, 4));
    x = _mm512_add_epi32(x, _mm512_bslli_epi128(x, 8));
    // Each lane adds the total of the lane before, then of the two before that.
    const __m512i one_lane_back =
        _mm512_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11);
    x = _mm512_add_epi32(x, _mm512_maskz_permutexvar_epi32(0xFFF0, one_lane_back, x));
    const __m512i two_lanes_back =
        _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7);
    return _mm512_add_epi32(x, _mm512_maskz_permutexvar_epi32(0xFF00, two_lanes_back, x));
}

}  // namespace

VESK_AVX512 void delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                                        std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    // Word 0 has no predecessor in the input; past it every vector of words
    // can load its predecessors one word earlier.
    std::size_t i = word_count == 0 ? 0 : 1;
    forward_word_range(input, output, word_count, 0, i);
    for (; word_count - i >= kBlockWords; i += kBlockWords) {
        const std::uint8_t* words = input + 4 * i;
        __m512i planes[4];
        for (int k = 0; k < 4; ++k) {
            const __m512i differences =
                _mm512_sub_epi32(_mm512_loadu_si512(words), _mm512_loadu_si512(words - 4));
            // Lane p of the result holds plane p of these sixteen words.
            planes[k] = transpose_dwords(transpose_bytes_in_lanes(differences));
            words += 64;
        }
        transpose_lanes(planes);
        std::uint8_t* out = output + i;
        for (const __m512i& plane : planes) {
            _mm512_storeu_si512(out, plane);
            out += word_count;
        }
    }
    forward_word_range(input, output, word_count, i, word_count);
    copy_trailing_bytes(input, len, output);
}

VESK_AVX512 void inverse_delta_transpose_avx512(const std::uint8_t* input, std::size_t len,
                                                std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    std::size_t i = 0;
    __m512i sum = _mm512_setzero_si512();
    for (; word_count - i >= kBlockWords; i += kBlockWords) {
        __m512i groups[4];
        const std::uint8_t* in = input + i;
        for (__m512i& group : groups) {
            group = _mm512_loadu_si512(in);
            in += word_count;
        }
        // Group g now holds plane p of words 16g..16g+15 in lane p.
        transpose_lanes(groups);
        std::uint8_t* out = output + 4 * i;
        for (const __m512i& group : groups) {
            const __m512i local = prefix_sums(transpose_bytes_in_lanes(transpose_dwords(group)));
            _mm512_storeu_si512(out, _mm512_add_epi32(local, sum));
            // Only this add is carried from group to group.
            sum = _mm512_add_epi32(sum, _mm512_permutexvar_epi32(_mm512_set1_epi32(15), local));
            out += 64;
        }
    }
    inverse_word_range(input, output, word_count, i, word_count);
    copy_trailing_bytes(input, len, output);
}

}  // namespace vesk::delta

#endif
