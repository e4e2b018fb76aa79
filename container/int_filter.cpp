// The filters of ints mode: 4-byte values through the library's filter, 2-
// and 8-byte ones here, and the inverse of the 8-byte filter of version-3
// containers.
#include "int_filter.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

#include "codec.hpp"
#include "format.hpp"
#include "vesk_native.h"

namespace vesk::container::detail {
namespace {

void delta_transpose(std::span<const std::uint8_t> words, std::uint8_t* out) {
    std::uint8_t none = 0;
    vesk_delta_transpose(non_null(words.data()), words.size(), out == nullptr ? &none : out);
}

void inverse_delta_transpose(std::span<const std::uint8_t> planes, std::uint8_t* out) {
    std::uint8_t none = 0;
    vesk_inverse_delta_transpose(non_null(planes.data()), planes.size(),
                                 out == nullptr ? &none : out);
}

// 2- and 8-byte values: differences modulo 2^16 or 2^64 with byte k of each
// in plane k, here rather than through the 32-bit filter, whose words would
// pair unrelated values or lose the borrow between halves. SSE2 (in every
// x86-64) takes 16 values at a time; the scalar loops do the rest and other
// machines.

void delta_planes16(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint16_t prev = from == 0 ? 0 : static_cast<std::uint16_t>(get_le(p + 2 * from - 2, 2));
    for (std::size_t i = from; i < n; ++i) {
        auto v = static_cast<std::uint16_t>(get_le(p + 2 * i, 2));
        auto d = static_cast<std::uint16_t>(v - prev);
        prev = v;
        out[i] = static_cast<std::uint8_t>(d);
        out[n + i] = static_cast<std::uint8_t>(d >> 8);
    }
}

void sum_planes16(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint16_t value = from == 0 ? 0 : static_cast<std::uint16_t>(get_le(out + 2 * from - 2, 2));
    for (std::size_t i = from; i < n; ++i) {
        value = static_cast<std::uint16_t>(value + (p[i] | (p[n + i] << 8)));
        put_le(out + 2 * i, value, 2);
    }
}

void delta_planes64(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint64_t prev = from == 0 ? 0 : get_le(p + 8 * from - 8, 8);
    for (std::size_t i = from; i < n; ++i) {
        std::uint64_t v = get_le(p + 8 * i, 8);
        std::uint64_t d = v - prev;
        prev = v;
        for (std::size_t k = 0; k < 8; ++k)
            out[k * n + i] = static_cast<std::uint8_t>(d >> (8 * k));
    }
}

void sum_planes64(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint64_t value = from == 0 ? 0 : get_le(out + 8 * from - 8, 8);
    for (std::size_t i = from; i < n; ++i) {
        std::uint64_t d = 0;
        for (std::size_t k = 0; k < 8; ++k) d |= std::uint64_t{p[k * n + i]} << (8 * k);
        value += d;
        put_le(out + 8 * i, value, 8);
    }
}

#if defined(__SSE2__)

constexpr std::size_t kLanes = 16;  // values per step

__m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Byte interleaving of the register pairs that differ in bit `m` of their
// number: the top bit of the byte position becomes that bit, and the bit
// becomes the bottom of the byte position.
void interleave(__m128i (&r)[8], unsigned m) {
    for (unsigned j = 0; j < 8; ++j) {
        if ((j & (1u << m)) != 0) continue;
        __m128i x = r[j], y = r[j | (1u << m)];
        r[j] = _mm_unpacklo_epi8(x, y);
        r[j | (1u << m)] = _mm_unpackhi_epi8(x, y);
    }
}

std::size_t delta_planes16_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    const __m128i low = _mm_set1_epi16(0xFF);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const std::uint8_t* s = p + 2 * i;
        __m128i a = load(s), b = load(s + 16);
        __m128i before = i == 0 ? _mm_slli_si128(a, 2) : load(s - 2);
        __m128i d0 = _mm_sub_epi16(a, before), d1 = _mm_sub_epi16(b, load(s + 14));
        store(out + i, _mm_packus_epi16(_mm_and_si128(d0, low), _mm_and_si128(d1, low)));
        store(out + n + i, _mm_packus_epi16(_mm_srli_epi16(d0, 8), _mm_srli_epi16(d1, 8)));
    }
    return i;
}

std::size_t sum_planes16_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    __m128i carry = _mm_setzero_si128();  // the last value so far, in every lane
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        __m128i lo = load(p + i), hi = load(p + n + i);
        for (int half = 0; half < 2; ++half) {
            __m128i s = half == 0 ? _mm_unpacklo_epi8(lo, hi) : _mm_unpackhi_epi8(lo, hi);
            s = _mm_add_epi16(s, _mm_slli_si128(s, 2));
            s = _mm_add_epi16(s, _mm_slli_si128(s, 4));
            s = _mm_add_epi16(s, _mm_slli_si128(s, 8));
            store(out + 2 * i + 16 * half, _mm_add_epi16(s, carry));
            // Only this add waits for the previous registers.
            __m128i top = _mm_shufflehi_epi16(s, 0xFF);
            carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(top, top));
        }
    }
    return i;
}

// Register j holds values 2j and 2j+1; four interleavings leave byte k of
// the 16 values in register kPlaneRegister[k] (and three undo it).
constexpr unsigned kPlaneRegister[8] = {0, 4, 1, 5, 2, 6, 3, 7};

std::size_t delta_planes64_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const std::uint8_t* s = p + 8 * i;
        __m128i r[8];
        for (unsigned j = 0; j < 8; ++j) {
            __m128i v = load(s + 16 * j);
            __m128i before = i == 0 && j == 0 ? _mm_slli_si128(v, 8) : load(s + 16 * j - 8);
            r[j] = _mm_sub_epi64(v, before);
        }
        interleave(r, 2);
        interleave(r, 1);
        interleave(r, 0);
        interleave(r, 2);
        for (unsigned k = 0; k < 8; ++k) store(out + k * n + i, r[kPlaneRegister[k]]);
    }
    return i;
}

std::size_t sum_planes64_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        __m128i r[8];
        for (unsigned k = 0; k < 8; ++k) r[k] = load(p + k * n + i);
        interleave(r, 2);
        interleave(r, 1);
        interleave(r, 0);
        for (unsigned j = 0; j < 8; ++j) {
            __m128i s = _mm_add_epi64(r[j], _mm_slli_si128(r[j], 8));
            store(out + 8 * i + 16 * j, _mm_add_epi64(s, carry));
            carry = _mm_add_epi64(carry, _mm_unpackhi_epi64(s, s));
        }
    }
    return i;
}

#else

std::size_t delta_planes16_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t sum_planes16_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t delta_planes64_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t sum_planes64_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}

#endif

// The 8-byte filter of version-3 containers: the low words as one plane and
// the high words as another, each through the 32-bit filter, so no borrow
// between the halves. Read, never written. `planes` is overwritten.
void inverse_split_words(std::span<std::uint8_t> planes, std::uint8_t* out) {
    std::size_t n = planes.size() / 8;
    std::uint8_t* p = planes.data();
    std::memcpy(out + 8 * n, p + 8 * n, planes.size() % 8);
    // Low words into the back half of `out`, high words into the front of
    // `planes`, whose low plane is spent by then. Interleaving from the
    // front, value i is written over low words before i's, never after.
    inverse_delta_transpose({p, 4 * n}, out + 4 * n);
    inverse_delta_transpose({p + 4 * n, 4 * n}, p);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t value[8];
        std::memcpy(value, out + 4 * n + 4 * i, 4);
        std::memcpy(value + 4, p + 4 * i, 4);
        std::memcpy(out + 8 * i, value, 8);
    }
}

}  // namespace

void inverse_int_filter(unsigned width, bool split_words, std::span<std::uint8_t> planes,
                        std::uint8_t* out) {
    if (width == 4) return inverse_delta_transpose(planes, out);
    if (width == 8 && split_words) return inverse_split_words(planes, out);
    std::size_t n = planes.size() / width;
    const std::uint8_t* p = planes.data();
    if (width == 2) {
        sum_planes16(p, sum_planes16_sse2(p, n, out), n, out);
    } else {
        sum_planes64(p, sum_planes64_sse2(p, n, out), n, out);
    }
    if (planes.size() % width != 0) {
        std::memcpy(out + width * n, p + width * n, planes.size() % width);
    }
}

}  // namespace vesk::container::detail

namespace vesk::container {

bool int_width_supported(unsigned width) noexcept {
    return width == 2 || width == 4 || width == 8;
}

void check_int_width(unsigned width) {
    if (!int_width_supported(width)) {
        detail::fail(ErrorKind::invalid_argument, "integers of width " + std::to_string(width) +
                                                      ": the widths are 2, 4 and 8 bytes");
    }
}

void int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    check_int_width(width);
    if (width == 4) return detail::delta_transpose(in, out);
    std::size_t n = in.size() / width;
    const std::uint8_t* p = in.data();
    if (width == 2) {
        detail::delta_planes16(p, detail::delta_planes16_sse2(p, n, out), n, out);
    } else {
        detail::delta_planes64(p, detail::delta_planes64_sse2(p, n, out), n, out);
    }
    if (in.size() % width != 0) std::memcpy(out + width * n, p + width * n, in.size() % width);
}

void inverse_int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    check_int_width(width);
    // Without split words, the inverse does not write to its input.
    detail::inverse_int_filter(width, false, {const_cast<std::uint8_t*>(in.data()), in.size()},
                               out);
}

}  // namespace vesk::container
