// Argument checks come before anything else: a null pointer is
// STATUS_INVALID_ARGUMENT even beside a malformed input or a zero length,
// and nothing is written.
#include <gtest/gtest.h>

#include <functional>

#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

struct NullCase {
    const char* name;
    std::function<vesk_status(const std::uint8_t* in, std::uint8_t* out, std::size_t* len)> call;
};

// Each case passes exactly one null pointer (`in`, `out` or `len` set to
// null by the loop below) and valid, sentinel-filled everything else.
TEST(Boundary, EveryNullPointerIsRejectedFirst) {
    const Bytes garbage = bytes("not a stream at all");
    const Bytes valid = stx_stream({"abc"}, Bytes{0xFF, 0x00});
    const NullCase cases[] = {
        {"delta_transpose", [](const std::uint8_t* in, std::uint8_t* out,
                               std::size_t*) { return vesk_delta_transpose(in, 8, out); }},
        {"inverse_delta_transpose",
         [](const std::uint8_t* in, std::uint8_t* out, std::size_t*) {
             return vesk_inverse_delta_transpose(in, 8, out);
         }},
        {"decode_garbage",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t*) {
             return vesk_structured_text_decode(in ? garbage.data() : nullptr, garbage.size(), out,
                                                3);
         }},
        {"decode_valid",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t*) {
             return vesk_structured_text_decode(in ? valid.data() : nullptr, valid.size(), out, 3);
         }},
        {"split_main",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t* len) {
             std::uint8_t index[8];
             std::size_t index_len = 0;
             return vesk_structured_text_split_channels(in ? valid.data() : nullptr, valid.size(),
                                                        out, 8, len, index, 8, &index_len);
         }},
        {"split_index",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t* len) {
             std::uint8_t main_out[16];
             std::size_t main_len = 0;
             return vesk_structured_text_split_channels(in ? valid.data() : nullptr, valid.size(),
                                                        main_out, 16, &main_len, out, 8, len);
         }},
        {"decode_channels_main",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t*) {
             const std::uint8_t index = 0;
             return vesk_structured_text_decode_channels(in ? valid.data() : nullptr, 8, &index, 1,
                                                         out, 3);
         }},
        {"decode_channels_index",
         [&](const std::uint8_t* in, std::uint8_t* out, std::size_t*) {
             return vesk_structured_text_decode_channels(valid.data(), 8, in, 1, out, 3);
         }},
    };
    const Bytes source(8, 0x11);
    for (const NullCase& c : cases) {
        for (int which = 0; which < 3; ++which) {
            Bytes output(16, kSentinel);
            std::size_t length = kSentinelLength;
            const vesk_status status =
                c.call(which == 0 ? nullptr : source.data(), which == 1 ? nullptr : output.data(),
                       which == 2 ? nullptr : &length);
            // Exports without a length out-parameter ignore `len`: the third
            // round must then succeed or fail on content, never on arguments.
            if (which < 2 || std::string(c.name).rfind("split", 0) == 0) {
                EXPECT_EQ(status, STATUS_INVALID_ARGUMENT) << c.name << " null #" << which;
            } else {
                EXPECT_NE(status, STATUS_INVALID_ARGUMENT) << c.name;
                continue;
            }
            EXPECT_TRUE(all_sentinel(output)) << c.name;
            EXPECT_EQ(length, kSentinelLength) << c.name;
        }
    }
}

TEST(Boundary, AllNullAllZero) {
    EXPECT_EQ(vesk_delta_transpose(nullptr, 0, nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_inverse_delta_transpose(nullptr, 0, nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decode(nullptr, 0, nullptr, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        vesk_structured_text_split_channels(nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr),
        STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decode_channels(nullptr, 0, nullptr, 0, nullptr, 0),
              STATUS_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// The encode-bound macro is what hosts size their buffers with: it must hold
// for the worst inputs (every byte 0xFF, and sampled counting, where the
// dictionary is chosen from part of the text), and be reached by the first.
TEST(Boundary, EncodeBoundAlwaysSuffices) {
    std::string tokens;
    for (int i = 0; i < 3000; ++i) tokens += "token_" + std::to_string(i % 300) + " \xFF ";
    struct Case {
        const char* name;
        Bytes input;
        std::size_t sample_bytes;
        bool bound_reached;
    } const cases[] = {
        {"empty", {}, 0, true},
        {"all_escape_bytes", Bytes(1000, 0xFF), 0, true},
        {"tokens_and_escape_bytes", bytes(tokens), 0, false},
        {"sampled_tokens", bytes(tokens), 700, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t bound = VESK_STRUCTURED_TEXT_ENCODE_BOUND(c.input.size());
        Bytes out(bound);
        std::size_t written = 0;
        const std::uint8_t empty = 0;
        ASSERT_EQ(
            vesk_structured_text_encode(c.input.empty() ? &empty : c.input.data(), c.input.size(),
                                        254, c.sample_bytes, out.data(), out.size(), &written),
            STATUS_OK);
        EXPECT_LE(written, bound);
        if (c.bound_reached) {
            EXPECT_EQ(written, bound);
        }
    }
}

}  // namespace
