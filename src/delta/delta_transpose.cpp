/*
 * Handles full words one at a time, into four byte planes of differences or back into running
 * sums, then copies the leftover bytes.
 */
#include "delta/delta_transpose.hpp"

#include "delta/delta_words.hpp"

namespace vesk::delta {

void delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                              std::uint8_t* output) noexcept {
    // For len 10 this is 2, and the final copy moves bytes 8 and 9.
    const std::size_t word_count = len / 4;
    forward_word_range(input, output, word_count, 0, word_count);
    copy_trailing_bytes(input, len, output);
}

void inverse_delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    inverse_word_range(input, output, word_count, 0, word_count);
    copy_trailing_bytes(input, len, output);
}

}  // namespace vesk::delta
