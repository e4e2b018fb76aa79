// The encoder's first stage: what a token is, where tokens are counted (the
// sample windows), the token key, and the table that counts every distinct
// token.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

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

// Calls visit(Token) for every token of `range`, in increasing position. A run
// longer than 64 bytes is cut into 64-byte tokens; the scan resumes inside it.
template <class Visit>
inline void scan_tokens(const std::uint8_t* input, ScanRange range, Visit&& visit) {
    std::size_t position = range.lo;
    const std::size_t hi = range.hi;
    while (position < hi) {
        if (!is_token_start_byte(input[position])) {
            ++position;
            continue;
        }
        const std::size_t limit = std::min(hi - position, kMaxTokenLength);
        std::size_t length = 1;
        while (length < limit && is_word_byte(input[position + length])) ++length;
        if (length >= kMinTokenLength) visit(Token{position, length});
        position += length;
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
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t byte = bytes[i];
        primary = (primary ^ byte) * kPrimaryDigestPrime;
        secondary =
            std::rotl(secondary ^ (byte + kSecondaryDigestAddend), 7) * kSecondaryDigestMultiplier;
    }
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
    void add(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept;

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
