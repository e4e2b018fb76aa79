// Byte helpers every part uses: little-endian loads and stores, and copies and
// compares of short strings made of a few overlapping word moves.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk {

// Eight bytes as a little-endian number, so that masking keeps the first ones.
inline std::uint64_t load_le64(const std::uint8_t* bytes) noexcept {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

inline std::uint32_t load_le32(const std::uint8_t* bytes) noexcept {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

inline void store_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    std::memcpy(bytes, &value, sizeof value);
}

namespace detail {

template <class Word>
inline Word load_word(const std::uint8_t* bytes) noexcept {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace detail

// Short strings (a token, a literal run of a few bytes) are copied and
// compared with word moves instead of a call or a byte loop: two words of one
// size that overlap in the middle cover every length from that size to twice
// it, and a longer string takes whole 8-byte words first. No move reaches a
// byte outside the `length`; the words of a pair are both loaded before
// either is stored.
inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t length) noexcept {
    if (length >= 8) {
        std::size_t at = 0;
        for (; at + 16 < length; at += 8) std::memcpy(to + at, from + at, 8);
        const auto head = detail::load_word<std::uint64_t>(from + at);
        const auto tail = detail::load_word<std::uint64_t>(from + length - 8);
        std::memcpy(to + at, &head, 8);
        std::memcpy(to + length - 8, &tail, 8);
    } else if (length >= 4) {
        const auto head = detail::load_word<std::uint32_t>(from);
        const auto tail = detail::load_word<std::uint32_t>(from + length - 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + length - 4, &tail, 4);
    } else if (length != 0) {
        // 1 to 3 bytes: the first, the middle and the last.
        const std::uint8_t first = from[0];
        const std::uint8_t middle = from[length / 2];
        const std::uint8_t last = from[length - 1];
        to[0] = first;
        to[length / 2] = middle;
        to[length - 1] = last;
    }
}

inline bool equal_short(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept {
    using detail::load_word;
    if (length >= 8) {
        std::size_t at = 0;
        for (; at + 16 < length; at += 8) {
            if (load_word<std::uint64_t>(a + at) != load_word<std::uint64_t>(b + at)) return false;
        }
        return load_word<std::uint64_t>(a + at) == load_word<std::uint64_t>(b + at) &&
               load_word<std::uint64_t>(a + length - 8) == load_word<std::uint64_t>(b + length - 8);
    }
    if (length >= 4) {
        return load_word<std::uint32_t>(a) == load_word<std::uint32_t>(b) &&
               load_word<std::uint32_t>(a + length - 4) == load_word<std::uint32_t>(b + length - 4);
    }
    return length == 0 ||
           (a[0] == b[0] && a[length / 2] == b[length / 2] && a[length - 1] == b[length - 1]);
}

}  // namespace vesk
