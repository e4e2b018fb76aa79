// Counting kernels for the AVX-512 VBMI level: one 64-byte block per
// register. The code-length table spans four registers;
// vpermi2b looks up 64 codes in two of them at once by the codes' low seven
// bits, and each code's top bit picks the pair. A block's codes are the
// bytes after its escape bytes, the mask of escapes shifted by one, with the
// last escape's code carried into the next block as one bit. Splitting packs
// a block's main-channel bytes and its codes with vpcompressb. Tails are
// masked loads and stores, which touch no byte outside their mask. Nothing
// here may run unless body_count_kernels() reports it supported.
#include "stx/decode/x86/body_count_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

// GCC 12 reports the deliberately undefined registers inside its own
// AVX-512 intrinsics as maybe-uninitialized wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "common/x86/isa_levels.hpp"

#define VESK_COUNT_TARGET VESK_TARGET_AVX512VBMI

namespace vesk::stx {

namespace {

constexpr std::size_t kBlock = 64;

struct LengthTable {
    __m512i quarter[4];
};

VESK_COUNT_TARGET inline LengthTable load_table(const CodeLengths& lengths) noexcept {
    LengthTable table;
    for (std::size_t q = 0; q < 4; ++q) {
        table.quarter[q] = _mm512_load_si512(lengths.of.data() + q * kBlock);
    }
    return table;
}

// The lengths of the codes in `lanes` of `codes`; zero in the other lanes.
VESK_COUNT_TARGET inline __m512i lookup(const LengthTable& table, __m512i codes,
                                        __mmask64 lanes) noexcept {
    const __mmask64 high = _mm512_movepi8_mask(codes);
    const __m512i low_half = _mm512_maskz_permutex2var_epi8(
        _kandn_mask64(high, lanes), table.quarter[0], codes, table.quarter[1]);
    const __m512i high_half = _mm512_maskz_permutex2var_epi8(
        _kand_mask64(high, lanes), table.quarter[2], codes, table.quarter[3]);
    return _mm512_or_si512(low_half, high_half);
}

// Lengths summed across blocks, and the codes seen that name nothing.
struct Sums {
    __m512i bytes;
    std::uint64_t nameless = 0;
};

VESK_COUNT_TARGET inline void add(Sums& sums, __m512i lengths, __mmask64 lanes) noexcept {
    sums.nameless |= _mm512_mask_testn_epi8_mask(lanes, lengths, lengths);
    sums.bytes = _mm512_add_epi64(sums.bytes, _mm512_sad_epu8(lengths, _mm512_setzero_si512()));
}

VESK_COUNT_TARGET inline std::uint64_t total(const Sums& sums) noexcept {
    alignas(kBlock) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, sums.bytes);
    std::uint64_t sum = 0;
    for (const std::uint64_t lane : lanes) sum += lane;
    return sum;
}

VESK_COUNT_TARGET inline __mmask64 escapes_in(__m512i block) noexcept {
    return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(kEscapeByte)));
}

VESK_COUNT_TARGET inline std::uint64_t popcount(std::uint64_t bits) noexcept {
    return static_cast<std::uint64_t>(__builtin_popcountll(bits));
}

VESK_COUNT_TARGET inline std::uint64_t first_lanes(std::size_t n) noexcept {
    return _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
}

// `n` bytes of `v` to `out`: a whole block while `end` leaves room for one,
// else exactly n.
VESK_COUNT_TARGET inline void store(std::uint8_t* out, const std::uint8_t* end, __m512i v,
                                    std::size_t n) noexcept {
    if (end - out >= std::ptrdiff_t{kBlock}) {
        _mm512_storeu_si512(out, v);
    } else {
        _mm512_mask_storeu_epi8(out, first_lanes(n), v);
    }
}

// Walks `len` bytes a block at a time, calling visit(bytes, escape_bytes,
// codes, lanes) with each block's bytes (zero past the end), the lanes of its
// escape bytes, the lanes of the codes (the bytes after escape bytes, the
// first perhaps after the previous block's last) and the lanes inside the
// body. Returns 1 if the body's last byte is an escape byte, else 0.
template <class Visit>
VESK_COUNT_TARGET inline std::uint64_t for_each_block(const std::uint8_t* body, std::size_t len,
                                                      Visit visit) noexcept {
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; len - i >= kBlock; i += kBlock) {
        const __m512i bytes = _mm512_loadu_si512(body + i);
        const std::uint64_t escape_bytes = escapes_in(bytes);
        visit(bytes, escape_bytes, (escape_bytes << 1) | carry, ~std::uint64_t{0});
        carry = escape_bytes >> 63;
    }
    if (i != len) {
        const std::size_t n = len - i;
        const std::uint64_t lanes = first_lanes(n);
        // Lanes past the end load as 0, which is no escape byte.
        const __m512i bytes = _mm512_maskz_loadu_epi8(lanes, body + i);
        const std::uint64_t escape_bytes = escapes_in(bytes);
        visit(bytes, escape_bytes, ((escape_bytes << 1) | carry) & lanes, lanes);
        carry = (escape_bytes >> (n - 1)) & 1;
    }
    return carry;
}

}  // namespace

VESK_COUNT_TARGET BodyTally count_inline_avx512vbmi(const std::uint8_t* body, std::size_t len,
                                                    const CodeLengths& lengths) noexcept {
    const LengthTable table = load_table(lengths);
    Sums sums{_mm512_setzero_si512()};
    std::uint64_t escapes = 0;
    const std::uint64_t dangling = for_each_block(
        body, len,
        [&](__m512i bytes, std::uint64_t escape_bytes, std::uint64_t codes, std::uint64_t)
            VESK_COUNT_TARGET {
                escapes += popcount(escape_bytes);
                add(sums, lookup(table, bytes, codes), codes);
            });
    return {escapes, total(sums), sums.nameless != 0 || dangling != 0};
}

VESK_COUNT_TARGET BodyTally count_codes_avx512vbmi(const std::uint8_t* index, std::size_t len,
                                                   const CodeLengths& lengths) noexcept {
    const LengthTable table = load_table(lengths);
    Sums sums{_mm512_setzero_si512()};
    std::size_t i = 0;
    for (; len - i >= kBlock; i += kBlock) {
        const std::uint64_t all = ~std::uint64_t{0};
        add(sums, lookup(table, _mm512_loadu_si512(index + i), all), all);
    }
    if (i != len) {
        const std::uint64_t lanes = first_lanes(len - i);
        add(sums, lookup(table, _mm512_maskz_loadu_epi8(lanes, index + i), lanes), lanes);
    }
    return {len, total(sums), sums.nameless != 0};
}

VESK_COUNT_TARGET std::size_t count_escape_bytes_avx512vbmi(const std::uint8_t* bytes,
                                                            std::size_t len) noexcept {
    std::uint64_t escapes = 0;
    std::size_t i = 0;
    for (; len - i >= kBlock; i += kBlock)
        escapes += popcount(escapes_in(_mm512_loadu_si512(bytes + i)));
    if (i != len) {
        escapes += popcount(escapes_in(_mm512_maskz_loadu_epi8(first_lanes(len - i), bytes + i)));
    }
    return static_cast<std::size_t>(escapes);
}

VESK_COUNT_TARGET void split_avx512vbmi(const std::uint8_t* body, std::size_t len,
                                        std::size_t escapes, std::uint8_t* main,
                                        std::uint8_t* index) noexcept {
    const std::uint8_t* const main_end = main + (len - escapes);
    const std::uint8_t* const index_end = index + escapes;
    for_each_block(
        body, len,
        [&](__m512i bytes, std::uint64_t, std::uint64_t codes, std::uint64_t lanes)
            VESK_COUNT_TARGET {
                const std::uint64_t kept = lanes & ~codes;
                const std::size_t kept_count = popcount(kept);
                const std::size_t code_count = popcount(codes);
                store(main, main_end, _mm512_maskz_compress_epi8(kept, bytes), kept_count);
                store(index, index_end, _mm512_maskz_compress_epi8(codes, bytes), code_count);
                main += kept_count;
                index += code_count;
            });
}

}  // namespace vesk::stx

#endif
