// The STX1 stream: constants, byte classes and the header reader that every
// reader of a complete stream shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/heap.hpp"

namespace vesk::stx {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x53, 0x54, 0x58, 0x31};  // "STX1"
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMaxEntryCount = 254;
inline constexpr std::size_t kMinTokenLength = 3;
inline constexpr std::size_t kMaxTokenLength = 64;
inline constexpr std::uint8_t kEscapeByte = 0xFF;
inline constexpr std::uint8_t kLiteralEscapeCode = 0xFE;
// Magic, count, and 254 entries of a length byte and 64 token bytes.
inline constexpr std::size_t kMaxHeaderAndDictionarySize =
    kHeaderSize + kMaxEntryCount * (1 + kMaxTokenLength);

namespace detail {
inline constexpr std::uint8_t kWordByte = 1;
inline constexpr std::uint8_t kTokenStartByte = 2;

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (int b = 'A'; b <= 'Z'; ++b) classes[b] = kWordByte | kTokenStartByte;
    for (int b = 'a'; b <= 'z'; ++b) classes[b] = kWordByte | kTokenStartByte;
    classes['_'] = kWordByte | kTokenStartByte;
    for (int b = '0'; b <= '9'; ++b) classes[b] = kWordByte;
    return classes;
}
inline constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();
}  // namespace detail

// A-Z, a-z, 0-9 and underscore; ASCII only.
inline bool is_word_byte(std::uint8_t b) noexcept {
    return (detail::kByteClasses[b] & detail::kWordByte) != 0;
}

// A word byte that is not a digit.
inline bool is_token_start_byte(std::uint8_t b) noexcept {
    return (detail::kByteClasses[b] & detail::kTokenStartByte) != 0;
}

// The token rule of a dictionary entry: 3 to 64 bytes, a token-start byte
// first, word bytes after it.
bool is_valid_entry(const std::uint8_t* bytes, std::size_t length) noexcept;

// Two tokens of the same length are the same token. The end bytes first:
// they tell most different tokens apart without a call to memcmp.
inline bool same_token(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept {
    return a[0] == b[0] && a[length - 1] == b[length - 1] && std::memcmp(a, b, length) == 0;
}

// The distinctness rule of the dictionary, for readers that add entries one
// at a time: a new entry is compared only with the earlier entries of its
// own length and first byte (lengths first, bytes only where they agree),
// through one chain of indices per pair instead of a pass over every earlier
// entry. The six low bits of a token's first byte tell every letter and the
// underscore apart.
class EntryChains {
  public:
    EntryChains() noexcept { newest_.fill(kNone); }

    // True if equal(k) holds for an earlier entry k of this length and first
    // byte; asks the newest first and stops at the first that is equal.
    template <class Equal>
    bool any_alike(std::size_t length, std::uint8_t first, Equal equal) const noexcept {
        for (std::uint8_t k = newest_[chain(length, first)]; k != kNone; k = previous_[k]) {
            if (equal(std::size_t{k})) return true;
        }
        return false;
    }

    // Entry `index` (entries come in index order) has this length and first
    // byte.
    void add(std::size_t index, std::size_t length, std::uint8_t first) noexcept {
        std::uint8_t& newest = newest_[chain(length, first)];
        previous_[index] = newest;
        newest = static_cast<std::uint8_t>(index);
    }

  private:
    static constexpr std::uint8_t kNone = 0xFF;  // above every index
    static std::size_t chain(std::size_t length, std::uint8_t first) noexcept {
        return (length - kMinTokenLength) * 64 + (first & 63u);
    }
    std::array<std::uint8_t, (kMaxTokenLength - kMinTokenLength + 1) * 64> newest_;
    std::array<std::uint8_t, kMaxEntryCount> previous_{};
};

// Where an entry's token bytes stand inside the stream that holds them.
struct EntryView {
    std::size_t position;
    std::size_t length;
};

struct StreamHeader {
    std::size_t entry_count = 0;
    std::size_t body_offset = kHeaderSize;
    HeapArray<EntryView> entries;  // entry_count views, in index order
};

// Validates the header and dictionary of a complete stream. On success fills
// `header` and returns true; the views point into `stream`. The body is not
// looked at.
bool read_header(const std::uint8_t* stream, std::size_t stream_len, StreamHeader& header) noexcept;

}  // namespace vesk::stx
