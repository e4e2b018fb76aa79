// The encoder's first stage: what a token is, where tokens are counted (the
// sample windows), the token key, and the table that counts every distinct
// token.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stx/format.hpp"
#include "stx/token_map.hpp"

namespace vesk::stx {

// A half-open range [lo, hi) of input positions; the scan never reads outside it.
struct ScanRange {
    std::size_t lo = 0;
    std::size_t hi = 0;

    bool empty() const noexcept { return lo >= hi; }
    friend bool operator==(const ScanRange&, const ScanRange&) = default;
};

// A token found by the scan: 3 to 64 bytes at input[position].
struct Token {
    std::size_t position = 0;
    std::size_t length = 0;

    friend bool operator==(const Token&, const Token&) = default;
};

// The ranges whose tokens are counted: the whole input, or the head, middle
// and tail windows in that order (any of them possibly empty).
struct SampleWindows {
    std::array<ScanRange, 3> ranges{};
    std::size_t count = 0;

    const ScanRange* begin() const noexcept { return ranges.data(); }
    const ScanRange* end() const noexcept { return ranges.data() + count; }
};

// No window boundary splits a run of word bytes, so the tokens of a window are
// exactly the tokens that a scan of the whole input finds there.
SampleWindows sample_windows(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept;

namespace detail {

// Bit i tells whether byte i of a 64-byte block is a word byte / a
// token-start byte.
struct ClassMasks {
    std::uint64_t word = 0;
    std::uint64_t start = 0;
};

inline ClassMasks classify_64(const std::uint8_t* bytes) noexcept {
    ClassMasks masks;
#if defined(__SSE2__)
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i letter_a = _mm_set1_epi8('a');
    const __m128i last_letter = _mm_set1_epi8(25);
    const __m128i digit_0 = _mm_set1_epi8('0');
    const __m128i last_digit = _mm_set1_epi8(9);
    const __m128i underscore = _mm_set1_epi8('_');
    for (unsigned part = 0; part < 4; ++part) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        // Unsigned "x - first <= span" as min(x - first, span) == x - first.
        const __m128i letter_offset = _mm_sub_epi8(_mm_or_si128(x, case_bit), letter_a);
        const __m128i letter =
            _mm_cmpeq_epi8(_mm_min_epu8(letter_offset, last_letter), letter_offset);
        const __m128i digit_offset = _mm_sub_epi8(x, digit_0);
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, last_digit), digit_offset);
        const __m128i start = _mm_or_si128(letter, _mm_cmpeq_epi8(x, underscore));
        const auto start_bits = static_cast<std::uint16_t>(_mm_movemask_epi8(start));
        const auto word_bits =
            static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(start, digit)));
        masks.start |= std::uint64_t{start_bits} << (16 * part);
        masks.word |= std::uint64_t{word_bits} << (16 * part);
    }
#else
    for (unsigned i = 0; i < 64; ++i) {
        masks.start |= std::uint64_t{is_token_start_byte(bytes[i])} << i;
        masks.word |= std::uint64_t{is_word_byte(bytes[i])} << i;
    }
#endif
    return masks;
}

// The masks of the block at `bytes`, of which only `available` bytes may be
// read; the rest count as neither class, which ends every run there.
inline ClassMasks classify_block(const std::uint8_t* bytes, std::size_t available) noexcept {
    if (available >= 64) return classify_64(bytes);
    if (available == 0) return ClassMasks{};
    std::uint8_t padded[64] = {};
    std::memcpy(padded, bytes, available);
    return classify_64(padded);
}

}  // namespace detail

// Calls visit(Token) for every token of `range`, in increasing position. A run
// longer than 64 bytes is cut into 64-byte tokens; the scan resumes inside it.
//
// Byte by byte, the scan skips each byte that cannot start a token and
// measures the run from each one that can. Here both steps are bit scans over
// the class masks of 64-byte blocks: a token-start bit gives where a token may
// begin, the next clear word bit where its run ends.
template <class Visit>
inline void scan_tokens(const std::uint8_t* input, ScanRange range, Visit&& visit) {
    const std::size_t hi = range.hi;
    std::size_t base = range.lo;
    if (base >= hi) return;
    detail::ClassMasks block = detail::classify_block(input + base, hi - base);
    std::uint64_t starts = block.start;  // those not yet passed
    for (;;) {
        detail::ClassMasks next;
        bool next_known = false;
        std::size_t carry = 0;  // where the scan resumes in the next block
        while (starts != 0) {
            const auto start = static_cast<unsigned>(std::countr_zero(starts));
            const std::uint64_t run_ends = ~block.word & (~std::uint64_t{0} << start);
            std::size_t length;
            if (run_ends != 0) {
                const auto end = static_cast<unsigned>(std::countr_zero(run_ends));
                length = end - start;
                starts &= ~std::uint64_t{0} << end;
            } else {
                // The run reaches into the next block; it is cut at 64 bytes.
                next = hi - base > 64 ? detail::classify_block(input + base + 64, hi - base - 64)
                                      : detail::ClassMasks{};
                next_known = true;
                length = std::min<std::size_t>(
                    64 - start + static_cast<unsigned>(std::countr_one(next.word)),
                    kMaxTokenLength);
                carry = start + length - 64;
                starts = 0;
            }
            // One call site, so that the visitor is inlined.
            if (length >= kMinTokenLength) visit(Token{base + start, length});
        }
        if (hi - base <= 64) return;
        base += 64;
        block = next_known ? next : detail::classify_block(input + base, hi - base);
        starts = carry == 0 ? block.start : block.start & (~std::uint64_t{0} << carry);
    }
}

inline constexpr std::uint64_t kPrimaryDigestStart = 0xcbf29ce484222325;
inline constexpr std::uint64_t kPrimaryDigestPrime = 0x100000001b3;
inline constexpr std::uint64_t kSecondaryDigestStart = 0x9e3779b97f4a7c15;
inline constexpr std::uint64_t kSecondaryDigestAddend = 0x9E37;
inline constexpr std::uint64_t kSecondaryDigestMultiplier = 0x9ddfea08eb382d69;

// Both digests in one pass: 64-bit FNV-1a and a multiplicative digest.
inline TokenKey token_key(const std::uint8_t* bytes, std::size_t length) noexcept {
    std::uint64_t primary = kPrimaryDigestStart;
    std::uint64_t secondary = kSecondaryDigestStart;
    const auto step = [&](std::uint64_t byte) {
        primary = (primary ^ byte) * kPrimaryDigestPrime;
        secondary =
            std::rotl(secondary ^ (byte + kSecondaryDigestAddend), 7) * kSecondaryDigestMultiplier;
    };
    // Unrolled: the two multiply chains are the whole cost, not the loop.
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        step(bytes[i]);
        step(bytes[i + 1]);
        step(bytes[i + 2]);
        step(bytes[i + 3]);
    }
    for (; i < length; ++i) step(bytes[i]);
    return TokenKey{primary, secondary};
}

// Distinct tokens and their counts. Each distinct token's bytes are copied
// once, at its first occurrence, into storage the table owns.
class TokenCountTable {
  public:
    TokenCountTable() noexcept = default;

    void add(const std::uint8_t* bytes, std::size_t length) noexcept {
        add(token_key(bytes, length), bytes, length);
    }
    // `key` must be the token's key; taking it apart lets tests force two
    // distinct tokens onto one key.
    void add(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept {
        bool inserted = false;
        std::uint64_t& count = map_.find_or_insert(
            key, bytes, length, [&] { return arena_.store(bytes, length); }, std::uint64_t{1},
            inserted);
        if (!inserted) ++count;
    }

    // 0 for a token that was never added.
    std::uint64_t count(const std::uint8_t* bytes, std::size_t length) const noexcept {
        return count(token_key(bytes, length), bytes, length);
    }
    std::uint64_t count(const TokenKey& key, const std::uint8_t* bytes,
                        std::size_t length) const noexcept;

    std::size_t size() const noexcept { return map_.size(); }

    // visit(const std::uint8_t* bytes, std::size_t length, std::uint64_t count)
    // for every distinct token, in no particular order. The bytes stay valid as
    // long as the table does.
    template <class Visit>
    void for_each(Visit&& visit) const {
        map_.for_each([&](const TokenRecord& record, std::uint64_t count) {
            visit(record.bytes(), record.length(), count);
        });
    }

  private:
    TokenMap<std::uint64_t> map_;
    RecordArena arena_;
};

// Counts the tokens of the sample windows chosen from input_len and sample_bytes.
TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept;

}  // namespace vesk::stx
