// The one-shot decoder through its export: every status path, and an output
// buffer that stays untouched whenever the call fails.
#include <gtest/gtest.h>

#include <string>

#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

struct DecodeCase {
    const char* name;
    Bytes stream;
    // The length the caller states, which must equal the decoded length exactly: "abcd" is refused
    // with 3 and with 5.
    std::size_t output_len;
    vesk_status status;
    Bytes text;  // expected on STATUS_OK
};

const Bytes kFF = {0xFF};

// In the body, 0xFF followed by an index stands for that dictionary entry, 0xFF 0xFE stands for a
// literal 0xFF, and other bytes stand for themselves. In references_and_literals, "<" gives 1
// byte, index 1 gives "hello", 0x20 gives a space and index 0 gives "abc", so the stated length is
// 1 + 5 + 1 + 3 = 10.
std::vector<DecodeCase> decode_cases() {
    const Bytes empty = stx_header({});
    // Entries are numbered from zero in this order, "abc" as 0 and "hello" as 1, so 2 is the first
    // index out of range.
    const Bytes two = stx_header({"abc", "hello"});
    return {
        {"empty_stream_empty_text", empty, 0, STATUS_OK, {}},
        {"empty_stream_text_of_one", empty, 1, STATUS_MALFORMED_INPUT, {}},
        {"dictionary_only_needs_zero", two, 0, STATUS_OK, {}},
        {"dictionary_only_with_length", two, 1, STATUS_MALFORMED_INPUT, {}},
        {"literal_escape", concat({empty, Bytes{0x61, 0xFF, 0xFE, 0x62}}), 3, STATUS_OK,
         Bytes{0x61, 0xFF, 0x62}},
        {"lone_fe_is_literal", concat({empty, Bytes{0xFE}}), 1, STATUS_OK, Bytes{0xFE}},
        {"reference_twice", stx_stream({"abc"}, Bytes{0xFF, 0x00, 0xFF, 0x00}), 6, STATUS_OK,
         bytes("abcabc")},
        {"references_and_literals", concat({two, bytes("<"), Bytes{0xFF, 1, 0x20, 0xFF, 0}}), 10,
         STATUS_OK, bytes("<hello abc")},
        {"no_entries_escape_zero",
         concat({empty, Bytes{0xFF, 0x00}}),
         0,
         STATUS_MALFORMED_INPUT,
         {}},
        {"index_equal_to_count", concat({two, Bytes{0xFF, 0x02}}), 3, STATUS_MALFORMED_INPUT, {}},
        {"index_fd", concat({two, Bytes{0xFF, 0xFD}}), 3, STATUS_MALFORMED_INPUT, {}},
        {"double_escape", concat({two, Bytes{0xFF, 0xFF}}), 1, STATUS_MALFORMED_INPUT, {}},
        {"escape_last_byte", concat({two, bytes("ab"), kFF}), 2, STATUS_MALFORMED_INPUT, {}},
        {"escape_last_byte_any_length",
         concat({two, bytes("ab"), kFF}),
         3,
         STATUS_MALFORMED_INPUT,
         {}},
        {"text_one_longer_than_stated",
         concat({two, bytes("abcd")}),
         3,
         STATUS_MALFORMED_INPUT,
         {}},
        {"text_one_shorter_than_stated",
         concat({two, bytes("abcd")}),
         5,
         STATUS_MALFORMED_INPUT,
         {}},
        {"zero_length_nonempty_body", concat({two, bytes("a")}), 0, STATUS_MALFORMED_INPUT, {}},
        {"reference_past_stated_length",
         concat({two, bytes("ab"), Bytes{0xFF, 1}}),
         6,
         STATUS_MALFORMED_INPUT,
         {}},
        {"literal_escape_past_stated_length",
         concat({two, bytes("ab"), Bytes{0xFF, 0xFE}}),
         2,
         STATUS_MALFORMED_INPUT,
         {}},
        {"bad_magic", concat({bytes("STX0"), Bytes{0, 0}}), 0, STATUS_MALFORMED_INPUT, {}},
        {"short_stream", bytes("STX1"), 0, STATUS_MALFORMED_INPUT, {}},
        {"duplicate_entry", stx_stream({"abc", "abc"}, bytes("x")), 1, STATUS_MALFORMED_INPUT, {}},
        {"body_bytes_look_like_tokens", stx_stream({"abc"}, bytes("abc")), 3, STATUS_OK,
         bytes("abc")},
    };
}

TEST(OneShotDecode, StatusesTextsAndUntouchedOutput) {
    for (const DecodeCase& c : decode_cases()) {
        // One spare byte past output_len must never be written either.
        Bytes output(c.output_len + 1, kSentinel);
        const vesk_status status =
            vesk_structured_text_decode(ptr(c.stream), c.stream.size(), ptr(output), c.output_len);
        // A wrong status ends the whole test, since the checks below depend on which branch the
        // status selects.
        ASSERT_EQ(status, c.status) << c.name;
        if (status == STATUS_OK) {
            // The range stops at output_len to leave out the spare byte, which is checked on its
            // own.
            EXPECT_EQ(Bytes(output.begin(), output.begin() + c.output_len), c.text) << c.name;
            EXPECT_EQ(output.back(), kSentinel) << c.name;
        } else {
            // Covers the whole buffer, so a decoder that writes some text before it finds the
            // error fails here, as with "ab" ahead of a bad escape.
            EXPECT_TRUE(all_sentinel(output)) << c.name;
        }
    }
}

// The stated lengths are far larger than the single output byte, so the call must refuse the
// stream by its header without relying on output_len being a real buffer size.
TEST(OneShotDecode, MalformedHeaderWinsOverImpossibleLength) {
    const Bytes stream = concat({bytes("STX0"), Bytes{0, 0}});
    std::uint8_t output = kSentinel;
    EXPECT_EQ(vesk_structured_text_decode(ptr(stream), stream.size(), &output, SIZE_MAX),
              STATUS_MALFORMED_INPUT);
    // 2^63 is the smallest length that no longer fits a signed 64-bit integer, a different edge
    // from SIZE_MAX.
    EXPECT_EQ(
        vesk_structured_text_decode(ptr(stream), stream.size(), &output, std::size_t{1} << 63),
        STATUS_MALFORMED_INPUT);
    EXPECT_EQ(output, kSentinel);
}

// Fills all 254 index values, 0 to 253, with 64-byte entries and refers to each once, in reverse
// order. The 508 body bytes expand to 254 * 64 = 16256 bytes of text.
TEST(OneShotDecode, LongestEntriesInAFullDictionary) {
    std::vector<std::string> entries;
    Bytes body;
    std::string expected;
    for (int i = 0; i < 254; ++i) {
        std::string entry = "t" + std::to_string(i);
        // Padding keeps the entries distinct, because the number ends at the first underscore:
        // "t1_" and "t10" differ in their third byte. A repeated entry would make the stream
        // malformed.
        entry.resize(64, '_');
        entries.push_back(entry);
        body.push_back(0xFF);
        // Runs from 253 down to 0 and so stays below 0xFE, which after 0xFF would mean a literal
        // byte instead of an entry.
        body.push_back(static_cast<std::uint8_t>(253 - i));
    }
    for (int i = 0; i < 254; ++i) expected += entries[253 - i];
    const Bytes stream = stx_stream(entries, body);
    // Exactly as long as the text, with no spare byte, so the last reference has to end at the end
    // of the buffer.
    Bytes output(expected.size());
    ASSERT_EQ(vesk_structured_text_decode(ptr(stream), stream.size(), output.data(), output.size()),
              STATUS_OK);
    EXPECT_EQ(std::string(output.begin(), output.end()), expected);
}

}  // namespace
