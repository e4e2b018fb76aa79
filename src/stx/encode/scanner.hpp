// What a token is and how the input is walked to find them: a 64-byte block
// at a time, from masks of its word and token-start bytes. Counting and the
// body pass both use this scan, so they see the same tokens.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stx/format.hpp"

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

namespace detail {

// Bit i tells whether byte i of a 64-byte block is a word byte / a
// token-start byte / an 0xFF, which the body pass must escape. A loop that
// never reads the escape mask loses its compare to the optimiser.
struct ClassMasks {
    std::uint64_t word = 0;
    std::uint64_t start = 0;
    std::uint64_t escape = 0;
};

[[gnu::always_inline]] inline ClassMasks classify_64(const std::uint8_t* bytes) noexcept {
    ClassMasks masks;
#if defined(__SSE2__)
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i letter_a = _mm_set1_epi8('a');
    const __m128i last_letter = _mm_set1_epi8(25);
    const __m128i digit_0 = _mm_set1_epi8('0');
    const __m128i last_digit = _mm_set1_epi8(9);
    const __m128i underscore = _mm_set1_epi8('_');
    const __m128i escape_byte = _mm_set1_epi8(static_cast<char>(kEscapeByte));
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
        const auto escape_bits =
            static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, escape_byte)));
        masks.start |= std::uint64_t{start_bits} << (16 * part);
        masks.word |= std::uint64_t{word_bits} << (16 * part);
        masks.escape |= std::uint64_t{escape_bits} << (16 * part);
    }
#else
    for (unsigned i = 0; i < 64; ++i) {
        masks.start |= std::uint64_t{is_token_start_byte(bytes[i])} << i;
        masks.word |= std::uint64_t{is_word_byte(bytes[i])} << i;
        masks.escape |= std::uint64_t{bytes[i] == kEscapeByte} << i;
    }
#endif
    return masks;
}

// The masks of the block at `bytes`, of which only `available` bytes may be
// read; the rest count as neither class, which ends every run there.
[[gnu::noinline]] inline ClassMasks classify_partial_block(const std::uint8_t* bytes,
                                                           std::size_t available) noexcept {
    if (available == 0) return ClassMasks{};
    std::uint8_t padded[64] = {};
    std::memcpy(padded, bytes, available);
    return classify_64(padded);
}
// The class masks of a whole 64-byte block without vector extensions beyond
// the baseline. A scanner takes its block classifier as a type, so that a
// loop built for a wider instruction set can bring its own.
struct PortableClassify {
    [[gnu::always_inline]] static ClassMasks block(const std::uint8_t* bytes) noexcept {
        return classify_64(bytes);
    }
};

template <class Classify>
[[gnu::always_inline]] inline ClassMasks classify_block(const std::uint8_t* bytes,
                                                        std::size_t available) noexcept {
    if (available >= 64) [[likely]]
        return Classify::block(bytes);
    return classify_partial_block(bytes, available);
}

// One step of the byte-by-byte scan inside a run of more than 64 bytes, the
// rare case where a run holds more than one token: the next token from
// `position` on, if the run has one more, and where to go on. Values in and
// out, so that the scanner's state never escapes into memory.
struct LongRunStep {
    bool found;
    Token token;
    std::size_t next;  // after the token, or where the run ends
};
LongRunStep long_run_step(const std::uint8_t* input, std::size_t position, std::size_t hi) noexcept;

// Where a scan that has no use for the 0xFF bytes it meets reports them.
struct IgnoreEscapes {
    void escape_at(std::size_t) noexcept {}
};

}  // namespace detail

// The tokens of a range, in increasing position, one per next(). A run longer
// than 64 bytes is cut into 64-byte tokens; the scan resumes inside it.
//
// Byte by byte, the scan skips each byte that cannot start a token and
// measures the run from each one that can, so in a run of at most 64 bytes the
// one token starts at the run's first token-start byte (after any leading
// digits) and ends with the run. Here that is found for a whole 64-byte block
// at once from its class masks; runs of more than 64 bytes take the byte walk.
//
// As it classifies each block, the scan reports the block's first 0xFF within
// the range to `sink` (escape_at). A block is classified before any token that
// reaches into it is handed out; a long run, whose blocks are skipped, holds
// no 0xFF.
template <class Classify = detail::PortableClassify, class EscapeSink = detail::IgnoreEscapes>
class BasicTokenScanner {
  public:
    BasicTokenScanner(const std::uint8_t* input, ScanRange range,
                      EscapeSink sink = EscapeSink{}) noexcept
        : input_(input), hi_(range.hi), base_(range.lo), sink_(sink) {
        if (base_ < hi_) load_block(base_, 0);
    }

    // The sink, which the scanner holds by value, so that a hot loop can keep
    // it in registers with the scanner's own state.
    EscapeSink& sink() noexcept { return sink_; }

    // The next token into `token`; false once the range is done.
    [[gnu::always_inline]] bool next(Token& token) noexcept {
        for (;;) {
            if (starts_ != 0) [[likely]] {
                const auto start = static_cast<unsigned>(std::countr_zero(starts_));
                starts_ &= starts_ - 1;
                // The token's run ends where its after-bit is, or past the
                // block for the last run when that goes on into the next.
                const std::size_t after = afters_ != 0
                                              ? static_cast<std::size_t>(std::countr_zero(afters_))
                                              : 64 + next_run_;
                afters_ &= afters_ - 1;
                const std::size_t length = after - start;
                if (length <= kMaxTokenLength) [[likely]] {
                    token = Token{base_ + start, length};
                    return true;
                }
                // A run of more than 64 bytes: it fills the rest of this
                // block, so nothing else starts here.
                long_run_ = base_ + start;
                starts_ = 0;
            }
            if (long_run_ != kNoLongRun) [[unlikely]] {
                const detail::LongRunStep step = detail::long_run_step(input_, long_run_, hi_);
                if (step.found) {
                    token = step.token;
                    long_run_ = step.next;
                    return true;
                }
                long_run_ = kNoLongRun;
                if (step.next >= hi_) {
                    base_ = hi_;  // done for good
                    return false;
                }
                // The byte at step.next is no word byte: runs begin after it.
                base_ += (step.next - base_) / 64 * 64;
                load_block(base_, step.next - base_);
                continue;
            }
            if (hi_ - base_ <= 64) return false;
            base_ += 64;
            block_ = next_;
            find_starts(0);
        }
    }

  private:
    static constexpr std::uint64_t kAll = ~std::uint64_t{0};
    static constexpr std::size_t kNoLongRun = ~std::size_t{0};

    void load_block(std::size_t base, std::size_t skip) noexcept {
        block_ = detail::classify_block<Classify>(input_ + base, hi_ - base);
        previous_word_ = 0;
        previous_in_digits_ = 0;
        report_escape(base, block_.escape & (kAll << skip));
        find_starts(skip);
    }

    [[gnu::always_inline]] void report_escape(std::size_t base, std::uint64_t escapes) noexcept {
        if (escapes != 0) [[unlikely]] {
            sink_.escape_at(base + static_cast<std::size_t>(std::countr_zero(escapes)));
        }
    }

    // From the block's masks: where a token starts, before any bit `skip`.
    [[gnu::always_inline]] void find_starts(std::size_t skip) noexcept {
        const std::size_t rest = hi_ - base_;
        next_ = rest > 64 ? detail::classify_block<Classify>(input_ + base_ + 64, rest - 64)
                          : detail::ClassMasks{};
        report_escape(base_ + 64, next_.escape);
        const std::uint64_t word = block_.word;
        const std::uint64_t digit = word & ~block_.start;
        // Where each run begins, or goes on while it has shown only digits.
        const std::uint64_t heads =
            (word & ~((word << 1) | previous_word_)) | (previous_in_digits_ & word);
        // Adding a run's first bit to the digits ripples a carry through its
        // leading digits and stops on the byte after them.
        const std::uint64_t sum = digit + (heads & digit);
        const std::uint64_t after_digits = (sum ^ digit) & ~digit;
        previous_in_digits_ = sum < digit ? 1 : 0;  // the carry left the block
        previous_word_ = word >> 63;
        // Each run's first token-start byte, where it begins 3 or more bytes.
        const std::uint64_t word1 = (word >> 1) | (next_.word << 63);
        const std::uint64_t word2 = (word >> 2) | (next_.word << 62);
        starts_ = block_.start & (heads | after_digits) & word1 & word2 & (kAll << skip);
        // Adding a start to its run carries through the rest of the run and
        // stops on the byte after it: one after-bit per start, in order, but
        // for a run that goes on past the block, whose carry leaves it.
        afters_ = (word + starts_) & ~word;
        next_run_ = static_cast<std::size_t>(std::countr_one(next_.word));
    }

    const std::uint8_t* input_;
    std::size_t hi_;
    std::size_t base_;  // the block's first position; blocks are 64 bytes from lo
    detail::ClassMasks block_;
    detail::ClassMasks next_;   // the block after it, cut off at hi
    std::uint64_t starts_ = 0;  // token starts in the block not yet reported
    std::uint64_t afters_ = 0;  // where their runs end: the byte after each
    std::size_t next_run_ = 0;  // word bytes at the start of the next block
    // The byte before the block is a word byte of the range / its run has
    // shown only digits so far.
    std::uint64_t previous_word_ = 0;
    std::uint64_t previous_in_digits_ = 0;
    std::size_t long_run_ = kNoLongRun;  // where the byte walk of a long run goes on
    EscapeSink sink_;
};

using TokenScanner = BasicTokenScanner<>;

// Calls visit(Token) for every token of `range`, in increasing position.
template <class Visit>
inline void scan_tokens(const std::uint8_t* input, ScanRange range, Visit&& visit) {
    TokenScanner scanner(input, range);
    Token token;
    while (scanner.next(token)) visit(token);
}

}  // namespace vesk::stx
