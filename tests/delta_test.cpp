// The delta-transpose filter through its exports: worked layouts, trailing
// bytes, and exact inversion both ways at every small length.
#include <gtest/gtest.h>

#include <random>

#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

// Runs the export on a buffer one byte longer than the input, checks that the extra byte kept its
// sentinel, then drops it so that the result has the input's length.
Bytes forward(const Bytes& input) {
    Bytes output(input.size() + 1, kSentinel);
    EXPECT_EQ(vesk_delta_transpose(ptr(input), input.size(), ptr(output)), STATUS_OK);
    EXPECT_EQ(output.back(), kSentinel);
    output.pop_back();
    return output;
}

Bytes inverse(const Bytes& input) {
    Bytes output(input.size() + 1, kSentinel);
    EXPECT_EQ(vesk_inverse_delta_transpose(ptr(input), input.size(), ptr(output)), STATUS_OK);
    EXPECT_EQ(output.back(), kSentinel);
    output.pop_back();
    return output;
}

// The first word is kept, each later word becomes its difference from the one before, and then all
// lowest bytes are stored first, followed by the next higher ones. Words 1, 3, 2 give 1, 2 and -1,
// which is FF FF FF FF, so each of the four planes ends in FF and the first reads 01 02 FF.
TEST(DeltaTranspose, KnownLayouts) {
    struct Case {
        const char* name;
        Bytes words;
        Bytes transposed;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"three_trailing_bytes_only", {0x10, 0x20, 0x30}, {0x10, 0x20, 0x30}},
        {"one_word_unchanged", {0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
        {"one_word_and_trailing", {0x78, 0x56, 0x34, 0x12, 0xEE}, {0x78, 0x56, 0x34, 0x12, 0xEE}},
        {"differences_1_2_minus1_with_tail",
         {1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB},
         {0x01, 0x02, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xAA, 0xBB}},
        {"counting_up",
         {100, 0, 0, 0, 101, 0, 0, 0, 102, 0, 0, 0, 103, 0, 0, 0},
         {0x64, 0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"wrap_around",
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
         {0xFF, 0x01, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}},
    };
    // In wrap_around, 0 minus 0xFFFFFFFF is 1 modulo 2^32, so the second word adds 01 to the
    // lowest plane and 00 to the others.
    for (const Case& c : cases) {
        EXPECT_EQ(forward(c.words), c.transposed) << c.name;
        EXPECT_EQ(inverse(c.transposed), c.words) << c.name;
    }
}

// Both orders matter: the second shows that arbitrary bytes, not just output of the forward
// filter, survive the inverse.
TEST(DeltaTranspose, ExactInverseBothWaysAtEveryLengthAndAlignment) {
    std::mt19937_64 rng(42);
    for (std::size_t len = 0; len <= 300; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(inverse(forward(data)), data) << "len " << len;
        ASSERT_EQ(forward(inverse(data)), data) << "len " << len;
    }
    // Words read and written at odd addresses.
    Bytes storage(1 + 4 * 37 + 2);
    for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
    Bytes out(storage.size() + 3), back(storage.size() + 5);
    // 150 bytes, or 37 words and 2 trailing bytes. The offsets 1, 3 and 5 are all odd, and the
    // larger buffers leave room for them.
    const std::size_t len = storage.size() - 1;
    ASSERT_EQ(vesk_delta_transpose(storage.data() + 1, len, out.data() + 3), STATUS_OK);
    ASSERT_EQ(vesk_inverse_delta_transpose(out.data() + 3, len, back.data() + 5), STATUS_OK);
    EXPECT_TRUE(std::equal(storage.begin() + 1, storage.end(), back.begin() + 5));
}

// The pointers are valid but must not be used for writing; the input value 1 would show up in
// output if a byte were copied.
TEST(DeltaTranspose, LengthZeroWritesNothing) {
    const std::uint8_t input = 1;
    std::uint8_t output = kSentinel;
    EXPECT_EQ(vesk_delta_transpose(&input, 0, &output), STATUS_OK);
    EXPECT_EQ(vesk_inverse_delta_transpose(&input, 0, &output), STATUS_OK);
    EXPECT_EQ(output, kSentinel);
}

}  // namespace
