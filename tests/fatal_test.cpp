// Conditions without a status end the process with one line on stderr; the
// same impossible length beside a malformed stream is just a status.
#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/heap.hpp"
#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

constexpr std::size_t kTwoTo63 = std::size_t{1} << 63;

TEST(FatalPathDeathTest, ImpossibleLengthWithValidHeaderEndsTheProcess) {
    const Bytes stream = stx_stream({"abc"}, bytes("x"));
    std::uint8_t output = 0;
    EXPECT_DEATH(vesk_structured_text_decode(stream.data(), stream.size(), &output, kTwoTo63),
                 "2\\^63");
    EXPECT_DEATH(vesk_structured_text_decode(stream.data(), stream.size(), &output, SIZE_MAX),
                 "2\\^63");
    const std::uint8_t index = 0;
    EXPECT_DEATH(vesk_structured_text_decode_channels(stream.data(), stream.size(), &index, 0,
                                                      &output, kTwoTo63),
                 "2\\^63");
}

TEST(FatalPathDeathTest, ImpossibleLengthWithMalformedHeaderIsAStatus) {
    const Bytes stream = bytes("STX1\x00\xFF");
    std::uint8_t output = 0;
    const std::uint8_t index = 0;
    EXPECT_EQ(vesk_structured_text_decode(stream.data(), stream.size(), &output, kTwoTo63),
              STATUS_MALFORMED_INPUT);
    EXPECT_EQ(vesk_structured_text_decode_channels(stream.data(), stream.size(), &index, 0, &output,
                                                   kTwoTo63),
              STATUS_MALFORMED_INPUT);
}

TEST(FatalPathDeathTest, ExhaustedMemoryNamesTheRequestedSize) {
    // 2^62 bytes is below the impossible-length bound but no heap can give it.
    const Bytes stream = stx_header({});
    std::uint8_t output = 0;
    EXPECT_DEATH(
        vesk_structured_text_decode(stream.data(), stream.size(), &output, std::size_t{1} << 62),
        "(^|\n)memory allocation of 4611686018427387904 bytes failed\n$");
}

TEST(FatalPathDeathTest, FailedInternalCheckNamesTheCheck) {
    const int entries = 3;
    EXPECT_DEATH(VESK_CHECK(entries < 2), "internal check failed: entries < 2");
}

TEST(FatalPathDeathTest, ArraySizeOverflowIsAnImpossibleLength) {
    EXPECT_DEATH(vesk::HeapArray<std::uint64_t> array(std::size_t{1} << 61), "2\\^63");
}

}  // namespace
