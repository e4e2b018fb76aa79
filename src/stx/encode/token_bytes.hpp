// How the encoder compares and stores a token's bytes: its two end words,
// which stand for the whole of most tokens, and the record of length byte and
// bytes in which tokens are kept.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"

namespace vesk::stx {

// The first and the last 8 bytes of a token (3 to 64 bytes), each cut to the
// token. Together with the length they are the whole token when it has at
// most 16 bytes, which most have; they cost two loads instead of a pass over
// the bytes.
struct TokenEnds {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend bool operator==(const TokenEnds&, const TokenEnds&) = default;
};

namespace detail {
// For each token length, the mask that keeps the token's bytes of a word
// loaded from its start, and where its last word starts.
struct EndsShape {
    std::uint64_t keep;
    std::uint8_t last_offset;
};
constexpr std::array<EndsShape, 65> make_ends_shapes() {
    std::array<EndsShape, 65> shapes{};
    for (std::size_t length = 0; length <= 64; ++length) {
        shapes[length].keep =
            length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
        shapes[length].last_offset = static_cast<std::uint8_t>(length >= 8 ? length - 8 : 0);
    }
    return shapes;
}
inline constexpr std::array<EndsShape, 65> kEndsShapes = make_ends_shapes();
}  // namespace detail

// `readable` bytes from `bytes` on may be read (at least `length`): reading
// past a short token is what keeps this free of branches on the length.
[[gnu::always_inline]] inline TokenEnds token_ends(const std::uint8_t* bytes, std::size_t length,
                                                   std::size_t readable) noexcept {
    if (readable < 8) {
        std::uint8_t padded[8] = {};
        std::memcpy(padded, bytes, length);
        const std::uint64_t word = load_le64(padded);
        return TokenEnds{word, word};
    }
    const detail::EndsShape shape = detail::kEndsShapes[length];
    return TokenEnds{load_le64(bytes) & shape.keep,
                     load_le64(bytes + shape.last_offset) & shape.keep};
}

// A hash of a token's ends and length, for tables that find tokens by them.
[[gnu::always_inline]] inline std::uint64_t ends_hash(const TokenEnds& ends,
                                                      std::size_t length) noexcept {
    return ((ends.first + std::rotl(ends.last, 21)) ^ length) * 0x9E3779B97F4A7C15ull;
}

// Two tokens of this length with equal ends are equal when the bytes between
// their first and last 8 are.
inline bool same_middle(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept {
    return length <= 16 || equal_short(a + 8, b + 8, length - 16);
}

// A token stored as its length byte followed by its bytes, the way a
// dictionary entry is laid out in the stream.
class TokenRecord {
  public:
    explicit TokenRecord(const std::uint8_t* record) noexcept : record_(record) {}

    std::size_t length() const noexcept { return record_[0]; }
    const std::uint8_t* bytes() const noexcept { return record_ + 1; }

  private:
    const std::uint8_t* record_;
};

}  // namespace vesk::stx
