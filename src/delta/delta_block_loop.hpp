// The outline of every vector kernel of the filter, written once over the
// instruction set's block operations: whole blocks of words go through the
// block operations, and the words before the first block and after the last
// one through the word-at-a-time steps, so all kernels agree on the edges.
// Only kernel files include it; each first defines VESK_DELTA_TARGET as its
// target attribute, and the templates stay local to the file (unnamed
// namespace), so no instance built for one instruction set can stand in for
// another's.
//
// Ops provides, the functions all VESK_DELTA_TARGET (the block operations also
// always_inline: they are the loop's body, and their vectors would otherwise
// pass through memory):
//   kBlockWords                words per block
//   Vector                     a vector register
//   forward_block(words, out, word_count)
//                              the differences of the block of words at
//                              `words` (the word before it is readable) to
//                              their planes: plane p's bytes go to
//                              out + p * word_count
//   inverse_block(in, word_count, out, sum) -> the new sum
//                              the block whose plane p starts at
//                              in + p * word_count, added up onto `sum` (the
//                              last word written, in every element), to the
//                              words at `out`
//   zero()                     a Vector of zeros
#pragma once

#if !defined(VESK_DELTA_TARGET)
#error "define VESK_DELTA_TARGET before including delta_block_loop.hpp"
#endif

#include <cstddef>
#include <cstdint>

#include "delta/delta_words.hpp"

namespace vesk::delta {
namespace {

template <class Ops>
VESK_DELTA_TARGET void forward_blocks(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    // Word 0 has no predecessor in the input; past it every block of words
    // can load its predecessors one word earlier.
    std::size_t i = word_count == 0 ? 0 : 1;
    forward_word_range(input, output, word_count, 0, i);
    for (; word_count - i >= Ops::kBlockWords; i += Ops::kBlockWords) {
        Ops::forward_block(input + 4 * i, output + i, word_count);
    }
    forward_word_range(input, output, word_count, i, word_count);
    copy_trailing_bytes(input, len, output);
}

template <class Ops>
VESK_DELTA_TARGET void inverse_blocks(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept {
    const std::size_t word_count = len / 4;
    std::size_t i = 0;
    typename Ops::Vector sum = Ops::zero();
    for (; word_count - i >= Ops::kBlockWords; i += Ops::kBlockWords) {
        sum = Ops::inverse_block(input + i, word_count, output + 4 * i, sum);
    }
    inverse_word_range(input, output, word_count, i, word_count);
    copy_trailing_bytes(input, len, output);
}

}  // namespace
}  // namespace vesk::delta
