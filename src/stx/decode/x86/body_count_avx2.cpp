// Counting kernels for the AVX2 level: each 64-byte block's escape bytes
// found as one mask (two 32-byte compares), the codes after them gathered
// for a stretch of blocks, then looked up one by one. The code of a block's
// last byte is the next block's first, carried over as one bit. Nothing here may run unless
// body_count_kernels() reports it supported.
#include "stx/decode/x86/body_count_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "common/x86/isa_levels.hpp"

#define VESK_COUNT_TARGET VESK_TARGET_AVX2

namespace vesk::stx {

namespace {

constexpr std::size_t kBlock = 64;
// Blocks whose codes are found before any is looked up.
constexpr std::size_t kStretchBlocks = 32;
constexpr std::uint64_t kLastBit = std::uint64_t{1} << 63;

VESK_COUNT_TARGET inline __m256i load(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VESK_COUNT_TARGET inline std::uint32_t escapes32(const std::uint8_t* p) noexcept {
    const __m256i escape = _mm256_set1_epi8(static_cast<char>(kEscapeByte));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), escape)));
}

// Bit i set where p[i] is 0xFF, i below 64.
VESK_COUNT_TARGET inline std::uint64_t escapes64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{escapes32(p + 32)} << 32) | escapes32(p);
}

VESK_COUNT_TARGET inline void copy_block(std::uint8_t* out, const std::uint8_t* src) noexcept {
    const __m256i low = load(src);
    const __m256i high = load(src + 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), high);
}

}  // namespace

VESK_COUNT_TARGET BodyTally count_inline_avx2(const std::uint8_t* body, std::size_t len,
                                              const CodeLengths& lengths) noexcept {
    std::uint64_t escapes = 0;
    std::uint64_t target_bytes = 0;
    unsigned nameless = 0;
    std::uint64_t carry = 0;  // the previous block ended with an escape byte
    std::size_t i = 0;
    // Where the codes of a stretch of blocks are, from the stretch's start;
    // room for eight more than a stretch can hold, as each block writes eight.
    std::uint16_t at[kStretchBlocks * kBlock + 8];
    while (len - i >= kBlock) {
        const std::size_t blocks = std::min((len - i) / kBlock, kStretchBlocks);
        const std::uint8_t* const stretch = body + i;
        std::size_t found = 0;
        // Each escape byte but a last one has its code: counting the codes
        // counts the escapes of a valid body. Each block's first eight codes
        // are written without a branch (a block rarely has more): a loop
        // over a block's codes mispredicts its exit about once a block.
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint64_t mask = escapes64(stretch + b * kBlock);
            std::uint64_t codes = (mask << 1) | carry;
            carry = mask >> 63;
            const auto count = static_cast<std::size_t>(std::popcount(codes));
            const auto base = static_cast<unsigned>(b * kBlock);
            for (std::size_t k = 0; k < 8; ++k) {
                // The top bit stands in for an absent code, past `count`.
                at[found + k] =
                    static_cast<std::uint16_t>(base + std::countr_zero(codes | kLastBit));
                codes &= codes - 1;
            }
            for (std::size_t k = 8; k < count; ++k) {
                at[found + k] = static_cast<std::uint16_t>(base + std::countr_zero(codes));
                codes &= codes - 1;
            }
            found += count;
        }
        for (std::size_t k = 0; k < found; ++k) {
            const unsigned length = lengths.of[stretch[at[k]]];
            nameless |= length == 0;
            target_bytes += length;
        }
        escapes += found;
        i += blocks * kBlock;
    }
    const std::uint8_t* rest = body + i;
    std::size_t rest_len = len - i;
    if (carry != 0) {
        if (rest_len == 0) return {escapes, target_bytes, true};
        const unsigned length = lengths.of[*rest];
        nameless |= length == 0;
        target_bytes += length;
        ++escapes;
        ++rest;
        --rest_len;
    }
    const BodyTally tail = count_inline_portable(rest, rest_len, lengths);
    return {escapes + tail.escapes, target_bytes + tail.target_bytes, nameless != 0 || tail.broken};
}

VESK_COUNT_TARGET BodyTally count_codes_avx2(const std::uint8_t* index, std::size_t len,
                                             const CodeLengths& lengths) noexcept {
    // The index channel is a small part of the stream; a table lookup per
    // code keeps pace with the rest.
    return count_codes_portable(index, len, lengths);
}

VESK_COUNT_TARGET std::size_t count_escape_bytes_avx2(const std::uint8_t* bytes,
                                                      std::size_t len) noexcept {
    const __m256i escape = _mm256_set1_epi8(static_cast<char>(kEscapeByte));
    std::size_t escapes = 0;
    std::size_t i = 0;
    while (len - i >= kBlock) {
        // A count per byte lane, two per block at most: summed before it
        // passes 255.
        __m256i counts = _mm256_setzero_si256();
        const std::size_t end = i + std::min((len - i) / kBlock, std::size_t{127}) * kBlock;
        for (; i < end; i += kBlock) {
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(load(bytes + i), escape));
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(load(bytes + i + 32), escape));
        }
        alignas(32) std::uint64_t sums[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums),
                           _mm256_sad_epu8(counts, _mm256_setzero_si256()));
        escapes += static_cast<std::size_t>(sums[0] + sums[1] + sums[2] + sums[3]);
    }
    return escapes + count_escape_bytes_portable(bytes + i, len - i);
}

// Each run of main-channel bytes is moved with whole-block stores from where
// it starts; the next run's store overwrites what a store wrote past its run.
// So each block needs up to 127 bytes of room in the main channel and as many
// readable input bytes.
VESK_COUNT_TARGET void split_avx2(const std::uint8_t* body, std::size_t len, std::size_t escapes,
                                  std::uint8_t* main, std::uint8_t* index) noexcept {
    const std::uint8_t* in = body;
    const std::uint8_t* const in_end = body + len;
    std::uint8_t* const main_end = main + (len - escapes);
    std::uint64_t carry = 0;
    while (in_end - in >= std::ptrdiff_t{2 * kBlock} &&
           main_end - main >= std::ptrdiff_t{2 * kBlock}) {
        const std::uint64_t mask = escapes64(in);
        std::uint64_t codes = (mask << 1) | carry;
        carry = mask >> 63;
        std::size_t unit = 0;
        for (; codes != 0; codes &= codes - 1) {
            const auto at = static_cast<std::size_t>(__builtin_ctzll(codes));
            copy_block(main, in + unit);
            main += at - unit;
            *index++ = in[at];
            unit = at + 1;
        }
        copy_block(main, in + unit);
        main += kBlock - unit;
        in += kBlock;
    }
    if (carry != 0) *index++ = *in++;  // a valid body has the code
    split_portable(in, static_cast<std::size_t>(in_end - in), 0, main, index);
}

}  // namespace vesk::stx

#endif
