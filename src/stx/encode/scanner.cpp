/*
 * Splits long runs of word bytes into tokens, one per call; the caller keeps the position and
 * passes it back in.
 */
#include "stx/encode/scanner.hpp"

#include <algorithm>

namespace vesk::stx {

namespace detail {

LongRunStep long_run_step(const std::uint8_t* input, std::size_t position,
                          std::size_t hi) noexcept {
    while (position < hi && is_word_byte(input[position])) {
        if (!is_token_start_byte(input[position])) {
            ++position;  // a digit
            continue;
        }
        const std::size_t limit = std::min(hi - position, kMaxTokenLength);
        std::size_t length = 1;
        while (length < limit && is_word_byte(input[position + length])) ++length;
        if (length >= kMinTokenLength)
            return LongRunStep{true, Token{position, length}, position + length};
        // A 130-letter run gives two tokens of 64 bytes; the last 2 bytes are stepped over here,
        // which ends the loop.
        position += length;
    }
    return LongRunStep{false, Token{}, position};
}

}  // namespace detail

}  // namespace vesk::stx
