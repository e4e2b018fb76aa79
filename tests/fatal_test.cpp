// Conditions without a status end the process with one line on stderr. A
// stated text length is never one of them, however large.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/fatal.hpp"
#include "common/heap.hpp"
#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

// Both decoders count the body before they write or take anything, so a
// length the stream does not decode to, even one no buffer could hold, is
// malformed input with the output untouched. The output buffer is only as
// long as the text and a margin: a decoder that wrote anyway would show.
TEST(FatalPath, StatedLengthsAreAStatusWhetherOrNotTheHeaderIsValid) {
    const Bytes valid = stx_stream({"abc", "hello"},
                                   concat({bytes("x "), Bytes{0xFF, 1, ' ', 0xFF, 0, 0xFF, 0xFE}}));
    const std::size_t text_len = 12;  // "x hello abc" and a 0xFF
    const Bytes bad_count = {'S', 'T', 'X', '1', 0x00, 0xFF};
    struct Case {
        const char* name;
        std::size_t output_len;
    };
    const Case cases[] = {
        {"one_more", text_len + 1},          {"one_less", text_len - 1},
        {"two_to_40", std::size_t{1} << 40}, {"two_to_62", std::size_t{1} << 62},
        {"two_to_63", std::size_t{1} << 63}, {"size_max", SIZE_MAX},
    };
    for (const Bytes* stream : {&valid, &bad_count}) {
        Bytes main_channel(stream->size(), kSentinel), index_channel(stream->size(), kSentinel);
        std::size_t main_len = 0, index_len = 0;
        if (stream == &valid) {
            ASSERT_EQ(vesk_structured_text_split_channels(
                          stream->data(), stream->size(), main_channel.data(), main_channel.size(),
                          &main_len, index_channel.data(), index_channel.size(), &index_len),
                      STATUS_OK);
            Bytes text(text_len);
            ASSERT_EQ(
                vesk_structured_text_decode(stream->data(), stream->size(), text.data(), text_len),
                STATUS_OK);
        } else {
            main_channel = *stream;
            main_len = stream->size();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stream == &valid ? ", valid" : ", bad count"));
            Bytes output(text_len + 64, kSentinel);
            EXPECT_EQ(vesk_structured_text_decode(stream->data(), stream->size(), output.data(),
                                                  c.output_len),
                      STATUS_MALFORMED_INPUT);
            EXPECT_TRUE(all_sentinel(output));
            EXPECT_EQ(vesk_structured_text_decode_channels(main_channel.data(), main_len,
                                                           index_channel.data(), index_len,
                                                           output.data(), c.output_len),
                      STATUS_MALFORMED_INPUT);
            EXPECT_TRUE(all_sentinel(output));
        }
    }
}

TEST(FatalPathDeathTest, ExhaustedMemoryNamesTheRequestedSize) {
    // 2^62 bytes is below the impossible-length bound but no heap can give it.
    EXPECT_DEATH(vesk::HeapArray<std::uint8_t> array(std::size_t{1} << 62),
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
