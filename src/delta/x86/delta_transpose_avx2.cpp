// The filter on 32 words per step, built for the AVX2 level (isa_levels.hpp).
// Nothing here may run unless kernels() reports it supported.
#include "delta/x86/delta_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

#include <immintrin.h>

#include "common/x86/isa_levels.hpp"
#define VESK_DELTA_TARGET VESK_TARGET_AVX2
#include "delta/delta_block_loop.hpp"

namespace vesk::delta {

namespace {

// Within each 128-bit lane, byte b of word w moves to byte 4b + w.
VESK_DELTA_TARGET inline __m256i transpose_bytes_in_lanes(__m256i value) {
    const __m256i order = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    return _mm256_shuffle_epi8(value, order);
}

// Eight differences to their plane bytes: 64-bit element p holds plane p.
VESK_DELTA_TARGET inline __m256i planes_of_eight(__m256i differences) {
    return _mm256_permutevar8x32_epi32(transpose_bytes_in_lanes(differences),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

struct Avx2Ops {
    static constexpr std::size_t kBlockWords = 32;
    using Vector = __m256i;

    VESK_DELTA_TARGET static Vector zero() noexcept { return _mm256_setzero_si256(); }

    [[gnu::always_inline]] VESK_DELTA_TARGET static void forward_block(
        const std::uint8_t* words, std::uint8_t* out, std::size_t word_count) noexcept {
        __m256i planes[4];
        for (int k = 0; k < 4; ++k) {
            const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
            const __m256i previous =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words - 4));
            planes[k] = planes_of_eight(_mm256_sub_epi32(current, previous));
            words += 32;
        }
        // Transpose the 4x4 matrix of 64-bit plane pieces.
        const __m256i a = _mm256_unpacklo_epi64(planes[0], planes[1]);
        const __m256i b = _mm256_unpackhi_epi64(planes[0], planes[1]);
        const __m256i c = _mm256_unpacklo_epi64(planes[2], planes[3]);
        const __m256i d = _mm256_unpackhi_epi64(planes[2], planes[3]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, c, 0x20));
        out += word_count;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(b, d, 0x20));
        out += word_count;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, c, 0x31));
        out += word_count;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(b, d, 0x31));
    }

    [[gnu::always_inline]] VESK_DELTA_TARGET static Vector inverse_block(const std::uint8_t* in,
                                                                         std::size_t word_count,
                                                                         std::uint8_t* output,
                                                                         Vector sum) noexcept {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + word_count));
        const __m256i p2 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * word_count));
        const __m256i p3 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 3 * word_count));
        // Interleaving bytes, then byte pairs, rebuilds the differences in
        // runs of four words: words[k] holds words 4k..4k+3 in its low lane
        // and words 16+4k..16+4k+3 in its high lane.
        const __m256i low01 = _mm256_unpacklo_epi8(p0, p1);
        const __m256i high01 = _mm256_unpackhi_epi8(p0, p1);
        const __m256i low23 = _mm256_unpacklo_epi8(p2, p3);
        const __m256i high23 = _mm256_unpackhi_epi8(p2, p3);
        __m256i words[4] = {
            _mm256_unpacklo_epi16(low01, low23), _mm256_unpackhi_epi16(low01, low23),
            _mm256_unpacklo_epi16(high01, high23), _mm256_unpackhi_epi16(high01, high23)};
        // Sums within each run of four, then the running totals of the runs
        // before it within the same lane (16 words).
        __m256i runs_before[4];
        __m256i runs_total = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) {
            __m256i x = words[k];
            x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
            x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
            words[k] = x;
            runs_before[k] = runs_total;
            runs_total = _mm256_add_epi32(runs_total, _mm256_shuffle_epi32(x, 0xFF));
        }
        // The high lane also follows the sixteen words of the low lane, and
        // every word follows all earlier blocks.
        const __m256i low_lane_total = _mm256_permute2x128_si256(runs_total, runs_total, 0x08);
        const __m256i offset = _mm256_add_epi32(sum, low_lane_total);
        for (int k = 0; k < 4; ++k) {
            words[k] = _mm256_add_epi32(words[k], _mm256_add_epi32(offset, runs_before[k]));
        }
        const __m256i block_total = _mm256_add_epi32(runs_total, low_lane_total);
        sum = _mm256_add_epi32(sum, _mm256_permute2x128_si256(block_total, block_total, 0x11));

        auto* out = reinterpret_cast<__m256i*>(output);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(words[0], words[1], 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(words[2], words[3], 0x20));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(words[0], words[1], 0x31));
        _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(words[2], words[3], 0x31));
        return sum;
    }
};

}  // namespace

VESK_DELTA_TARGET void delta_transpose_avx2(const std::uint8_t* input, std::size_t len,
                                            std::uint8_t* output) noexcept {
    forward_blocks<Avx2Ops>(input, len, output);
}

VESK_DELTA_TARGET void inverse_delta_transpose_avx2(const std::uint8_t* input, std::size_t len,
                                                    std::uint8_t* output) noexcept {
    inverse_blocks<Avx2Ops>(input, len, output);
}

}  // namespace vesk::delta

#endif
