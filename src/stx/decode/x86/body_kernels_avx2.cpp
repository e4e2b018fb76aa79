// Fast paths of the body loop for the AVX2 level: a 64-byte block as two
// 32-byte halves. Nothing here may run unless body_kernels() reports it
// supported.
#include "stx/decode/x86/body_x86_kernels.hpp"

#if defined(VESK_X86_KERNELS)

#include <immintrin.h>

#include <cstring>

#include "common/x86/isa_levels.hpp"
// Defined before body_fast_loop.hpp is included, so that header sees the same target attribute as
// the functions below.
#define VESK_FAST_TARGET VESK_TARGET_AVX2
#include "stx/decode/body_fast_loop.hpp"

namespace vesk::stx {

namespace {

// Stateless operations that fast_loop takes as a template argument. escapes reads a full 64 bytes
// and copy_block reads and writes 64, so both need that much room whatever the data; copy_exact
// stays inside its n bytes.
struct Avx2Ops {
    VESK_FAST_TARGET static __m256i load(const std::uint8_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    VESK_FAST_TARGET static void store(std::uint8_t* p, __m256i v) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }

    // Bit i of the result is set when p[i] is the escape byte, so the lowest set bit marks the
    // first escape.
    VESK_FAST_TARGET static std::uint64_t escapes(const std::uint8_t* p) noexcept {
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(kEscapeByte));
        // The mask comes back as a signed int. Without the cast to 32 unsigned bits, an escape at
        // p[31] would sign-extend and set all the upper 32 bits too.
        const auto low =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), escape)));
        const auto high = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p + 32), escape)));
        // An escape at p[33] is bit 1 of high and so lands on bit 33.
        return (std::uint64_t{high} << 32) | low;
    }

    // Both halves are loaded before either is stored, so overlapping ranges still copy the
    // original bytes.
    VESK_FAST_TARGET static void copy_block(std::uint8_t* out, const std::uint8_t* src) noexcept {
        const __m256i low = load(src);
        const __m256i high = load(src + 32);
        store(out, low);
        store(out + 32, high);
    }

    // Two moves of one size that overlap in the middle cover every length
    // of their size class exactly, with no byte outside the n.
    VESK_FAST_TARGET static void copy_exact(std::uint8_t* out, const std::uint8_t* src,
                                            std::size_t n) noexcept {
        // Works for n from 0 to 64; from 65 on, the two 32-byte moves would leave a gap. For n =
        // 40 the tail starts at 8, and bytes 8 to 31 are written twice with the same values.
        if (n >= 16) {
            if (n >= 32) {
                const __m256i head = load(src);
                const __m256i tail = load(src + n - 32);
                store(out, head);
                store(out + n - 32, tail);
            } else {
                const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
                const __m128i tail =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), tail);
            }
        } else if (n >= 4) {
            if (n >= 8) {
                move_pair<std::uint64_t>(out, src, n);
            } else {
                move_pair<std::uint32_t>(out, src, n);
            }
        } else if (n != 0) {
            // 1 to 3 bytes: first, middle and last.
            const std::uint8_t first = src[0];
            // For n = 1 all three indexes are 0, for n = 2 they are 0, 1, 1, and for n = 3 they
            // are 0, 1, 2.
            const std::uint8_t middle = src[n / 2];
            const std::uint8_t last = src[n - 1];
            out[0] = first;
            out[n / 2] = middle;
            out[n - 1] = last;
        }
    }

    // Needs n between one and two Words: fewer would reach before the start, more would skip the
    // middle. With 4-byte words and n = 5 it moves bytes 0 to 3 and 1 to 4. memcpy allows
    // unaligned addresses.
    template <class Word>
    static void move_pair(std::uint8_t* out, const std::uint8_t* src, std::size_t n) noexcept {
        Word head;
        Word tail;
        std::memcpy(&head, src, sizeof(Word));
        std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
        std::memcpy(out, &head, sizeof(Word));
        std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
    }
};

}  // namespace

// The write and code modes are template arguments, fixed at compile time, so choosing a mode means
// choosing one of these functions.
VESK_FAST_TARGET void body_inline_overcopy_avx2(BodyCursor& cursor,
                                                const EntryTargets& dictionary) noexcept {
    fast_loop<Avx2Ops, Writes::kOvercopy, Codes::kInline>(cursor, dictionary);
}

VESK_FAST_TARGET void body_channel_overcopy_avx2(BodyCursor& cursor,
                                                 const EntryTargets& dictionary) noexcept {
    fast_loop<Avx2Ops, Writes::kOvercopy, Codes::kChannel>(cursor, dictionary);
}

VESK_FAST_TARGET void body_inline_exact_avx2(BodyCursor& cursor,
                                             const EntryTargets& dictionary) noexcept {
    fast_loop<Avx2Ops, Writes::kExact, Codes::kInline>(cursor, dictionary);
}

}  // namespace vesk::stx

#endif
