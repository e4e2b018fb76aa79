#include "delta/delta_transpose.hpp"

#include <cstring>

namespace vesk::delta {

namespace {

inline std::uint32_t load_le32(const std::uint8_t* bytes) noexcept {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

inline void store_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

// The trailing len % 4 bytes are neither differenced nor transposed.
inline void copy_trailing_bytes(const std::uint8_t* input, std::size_t len,
                                std::uint8_t* output) noexcept {
    const std::size_t words_end = len & ~std::size_t{3};
    if (len != words_end) std::memcpy(output + words_end, input + words_end, len - words_end);
}

}  // namespace

void delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                              std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    std::uint8_t* plane0 = output;
    std::uint8_t* plane1 = output + word_count;
    std::uint8_t* plane2 = output + 2 * word_count;
    std::uint8_t* plane3 = output + 3 * word_count;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::uint32_t word = load_le32(input + 4 * i);
        const std::uint32_t difference = word - previous;
        previous = word;
        plane0[i] = static_cast<std::uint8_t>(difference);
        plane1[i] = static_cast<std::uint8_t>(difference >> 8);
        plane2[i] = static_cast<std::uint8_t>(difference >> 16);
        plane3[i] = static_cast<std::uint8_t>(difference >> 24);
    }
    copy_trailing_bytes(input, len, output);
}

void inverse_delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    const std::uint8_t* plane0 = input;
    const std::uint8_t* plane1 = input + word_count;
    const std::uint8_t* plane2 = input + 2 * word_count;
    const std::uint8_t* plane3 = input + 3 * word_count;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < word_count; ++i) {
        const std::uint32_t difference = std::uint32_t{plane0[i]} |
                                         (std::uint32_t{plane1[i]} << 8) |
                                         (std::uint32_t{plane2[i]} << 16) |
                                         (std::uint32_t{plane3[i]} << 24);
        sum += difference;
        store_le32(output + 4 * i, sum);
    }
    copy_trailing_bytes(input, len, output);
}

void delta_transpose(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    delta_transpose_portable(input, len, output);
}

void inverse_delta_transpose(const std::uint8_t* input, std::size_t len,
                             std::uint8_t* output) noexcept {
    inverse_delta_transpose_portable(input, len, output);
}

}  // namespace vesk::delta
