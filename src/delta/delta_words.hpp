// The word-at-a-time steps of the filter. The portable kernels are these steps
// over every word; the vector kernels use them for the words before their
// first and after their last full block, so all kernels agree on the edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"

namespace vesk::delta {

// Forward transform of words [begin, end) of an array of word_count words.
// The predecessor of word `begin` is read back from the input.
inline void forward_word_range(const std::uint8_t* input, std::uint8_t* output,
                               std::size_t word_count, std::size_t begin,
                               std::size_t end) noexcept {
    std::uint8_t* plane0 = output;
    std::uint8_t* plane1 = output + word_count;
    std::uint8_t* plane2 = output + 2 * word_count;
    std::uint8_t* plane3 = output + 3 * word_count;
    std::uint32_t previous = begin == 0 ? 0 : load_le32(input + 4 * (begin - 1));
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t word = load_le32(input + 4 * i);
        const std::uint32_t difference = word - previous;
        previous = word;
        plane0[i] = static_cast<std::uint8_t>(difference);
        plane1[i] = static_cast<std::uint8_t>(difference >> 8);
        plane2[i] = static_cast<std::uint8_t>(difference >> 16);
        plane3[i] = static_cast<std::uint8_t>(difference >> 24);
    }
}

// Inverse transform of words [begin, end). The running sum before word `begin`
// is the output word already written there.
inline void inverse_word_range(const std::uint8_t* input, std::uint8_t* output,
                               std::size_t word_count, std::size_t begin,
                               std::size_t end) noexcept {
    const std::uint8_t* plane0 = input;
    const std::uint8_t* plane1 = input + word_count;
    const std::uint8_t* plane2 = input + 2 * word_count;
    const std::uint8_t* plane3 = input + 3 * word_count;
    std::uint32_t sum = begin == 0 ? 0 : load_le32(output + 4 * (begin - 1));
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t difference =
            std::uint32_t{plane0[i]} | (std::uint32_t{plane1[i]} << 8) |
            (std::uint32_t{plane2[i]} << 16) | (std::uint32_t{plane3[i]} << 24);
        sum += difference;
        store_le32(output + 4 * i, sum);
    }
}

// The trailing len % 4 bytes are neither differenced nor transposed.
inline void copy_trailing_bytes(const std::uint8_t* input, std::size_t len,
                                std::uint8_t* output) noexcept {
    const std::size_t words_end = len & ~std::size_t{3};
    if (len != words_end) std::memcpy(output + words_end, input + words_end, len - words_end);
}

}  // namespace vesk::delta
