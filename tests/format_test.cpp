// Header and dictionary rules of the STX1 format, through the header reader.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "guarded_buffer.hpp"
#include "stx/format.hpp"
#include "test_bytes.hpp"
#include "vesk_native.h"
#include "zstd_host.hpp"

namespace {

using namespace vesk_test;
using vesk::stx::read_header;
using vesk::stx::StreamHeader;

// One row of the accept/reject table: the raw stream bytes and the result read_header must return
// for them. The name is used only to label a failed expectation.
struct HeaderCase {
    const char* name;
    Bytes stream;
    bool valid;
};

// Builds an entry from one repeated letter, so its length is the only property that can make the
// header invalid.
std::string token_of_length(std::size_t length) {
    return std::string(length, 'q');
}

// Rows built by stx_header vary the entries themselves. Rows spelled out as bytes carry a magic,
// count or length that disagrees with what follows, such as a count of 2 with one entry present.
std::vector<HeaderCase> header_cases() {
    // The count takes two bytes, high byte first. In count_256_not_1 the bytes 01 00 would give 1
    // if read in the wrong order, and the single entry present would then satisfy the count. The
    // literals are split after \x03 because a, b, c, d and e are hex digits and would otherwise be
    // read as part of the escape.
    return {
        {"empty_dictionary", stx_header({}), true},
        {"five_bytes", Bytes{'S', 'T', 'X', '1', 0}, false},
        {"nothing", Bytes{}, false},
        {"lower_case_magic", Bytes{'s', 't', 'x', '1', 0, 0}, false},
        {"other_magic", Bytes{'S', 'T', 'X', '2', 0, 0}, false},
        {"count_254_without_entries", Bytes{'S', 'T', 'X', '1', 0x00, 0xFE}, false},
        {"count_255", Bytes{'S', 'T', 'X', '1', 0x00, 0xFF}, false},
        {"count_256_not_1",
         concat({Bytes{'S', 'T', 'X', '1', 0x01, 0x00}, bytes("\x03"
                                                              "abc")}),
         false},
        {"count_2_one_entry_present",
         concat({Bytes{'S', 'T', 'X', '1', 0, 2}, bytes("\x03"
                                                        "abc")}),
         false},
        {"second_entry_cut_short",
         concat({Bytes{'S', 'T', 'X', '1', 0, 2}, bytes("\x03"
                                                        "abc"
                                                        "\x03"
                                                        "de")}),
         false},
        {"ends_after_last_entry", stx_header({"abc", "defg"}), true},
        {"length_3", stx_header({"abc"}), true},
        {"length_64", stx_header({token_of_length(64)}), true},
        {"length_0", concat({Bytes{'S', 'T', 'X', '1', 0, 1, 0}, bytes("abc")}), false},
        {"length_1", stx_header({"a"}), false},
        {"length_2", stx_header({"ab"}), false},
        {"length_65", stx_header({token_of_length(65)}), false},
        {"length_255_past_end", concat({Bytes{'S', 'T', 'X', '1', 0, 1, 255}, bytes("abc")}),
         false},
        {"leading_underscore", stx_header({"_ab"}), true},
        {"trailing_digit", stx_header({"ab9"}), true},
        {"inner_underscore", stx_header({"a_b"}), true},
        {"leading_digit", stx_header({"9ab"}), false},
        {"hyphen", stx_header({"a-b"}), false},
        {"space", stx_header({"a b"}), false},
        {"high_byte", stx_header({"ab\xC3"}), false},
        {"case_differs", stx_header({"abc", "ABC"}), true},
        {"duplicate", stx_header({"abc", "abc"}), false},
        {"duplicate_apart", stx_header({"abc", "defg", "hij", "abc"}), false},
        {"same_bytes_prefix_not_duplicate", stx_header({"abc", "abcd"}), true},
    };
}

TEST(ReadHeader, AcceptsAndRejectsByTheFormatRules) {
    for (const HeaderCase& c : header_cases()) {
        // A fresh header for each case keeps results of an earlier stream from carrying over.
        StreamHeader header;
        EXPECT_EQ(read_header(c.stream.data(), c.stream.size(), header), c.valid) << c.name;
    }
}

TEST(ReadHeader, ViewsPointIntoTheStreamAndBodyFollowsDictionary) {
    const Bytes stream = stx_stream({"abc", "_long_name9"}, bytes("body"));
    StreamHeader header;
    // Stops the test on failure, because the fields checked below mean nothing after a rejected
    // header.
    ASSERT_TRUE(read_header(stream.data(), stream.size(), header));
    EXPECT_EQ(header.entry_count, 2u);
    // Magic and count take 6 bytes, and each entry takes one length byte plus its text: 1 + 3 for
    // abc, 1 + 11 for _long_name9, so the body starts at 22.
    EXPECT_EQ(header.body_offset, 6u + 4u + 12u);
    // Positions count from the start of the stream and skip the length byte, which is at offset 6
    // for the first entry and 10 for the second.
    EXPECT_EQ(header.entries[0].position, 7u);
    EXPECT_EQ(header.entries[0].length, 3u);
    EXPECT_EQ(header.entries[1].position, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data()) + header.entries[1].position,
                          header.entries[1].length),
              "_long_name9");
}

TEST(ReadHeader, FullDictionaryOf254DistinctEntries) {
    std::vector<std::string> entries;
    for (int i = 0; i < 254; ++i) {
        // The number makes each entry distinct. Lengths run from 62 to 64 bytes, so the
        // three-digit entries also sit at the longest accepted length.
        entries.push_back("e" + std::to_string(i) + std::string(60, 'x'));
    }
    const Bytes stream = stx_header(entries);
    StreamHeader header;
    ASSERT_TRUE(read_header(stream.data(), stream.size(), header));
    EXPECT_EQ(header.entry_count, 254u);
    // With no body, the body offset equals the stream size, and that must still be accepted.
    EXPECT_EQ(header.body_offset, stream.size());
}

// Streams whose last dictionary entry needs one byte more than the stream
// holds, in memory where the byte after the stream is a word byte that would
// complete the entry, or a page that cannot be read: a reader that lets an
// entry end one byte past the stream accepts them or faults. Every reader of
// the header must reject them, each decoder for a text of length 0, which is
// what a stream ending after its dictionary decodes to.
TEST(ReadHeader, EntryEndingOneBytePastTheStream) {
    struct Case {
        const char* name;
        Bytes whole;  // the stream with the entry complete
    };
    // Even with the last byte missing, the stated lengths 4, 5 and 64 are all permitted, so the
    // header is invalid only because the stream ends early.
    const Case cases[] = {
        {"only_entry", stx_header({"abcd"})},
        {"second_entry", stx_header({"xyz", "hello"})},
        {"longest_entry", stx_header({"e" + std::string(63, '9')})},
    };
    for (const Case& c : cases) {
        // Drops the final byte of the last entry while its length byte still counts it: for abcd
        // the whole is 11 bytes and len is 10.
        const std::size_t len = c.whole.size() - 1;
        for (const bool word_byte_after : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (word_byte_after ? " word byte" : " guard"));
            // With a word byte after, the buffer also holds the missing byte, but every reader is
            // still told len. Otherwise the buffer ends exactly at len.
            GuardedBuffer memory(c.whole.data(), len + (word_byte_after ? 1 : 0));
            const std::uint8_t* stream = memory.data();

            StreamHeader header;
            EXPECT_FALSE(read_header(stream, len, header));

            // The text length passed below is 0, so this single byte exists to reveal a write.
            Bytes output(1, kSentinel);
            EXPECT_EQ(vesk_structured_text_decode(stream, len, output.data(), 0),
                      STATUS_MALFORMED_INPUT);

            // Both buffers are larger than the stream, so lack of room cannot be the reason for
            // the rejection.
            Bytes main_out(len + 1, kSentinel), index_out(len + 1, kSentinel);
            std::size_t main_len = kSentinelLength, index_len = kSentinelLength;
            EXPECT_EQ(vesk_structured_text_split_channels(
                          stream, len, main_out.data(), main_out.size(), &main_len,
                          index_out.data(), index_out.size(), &index_len),
                      STATUS_MALFORMED_INPUT);
            EXPECT_TRUE(all_sentinel(main_out) && all_sentinel(index_out));
            EXPECT_EQ(main_len, kSentinelLength);
            // Without a body the stream is its own main channel.
            EXPECT_EQ(vesk_structured_text_decode_channels(stream, len, ptr(Bytes{}), 0,
                                                           output.data(), 0),
                      STATUS_MALFORMED_INPUT);

            StructuredTextDecoder* decoder = vesk_structured_text_decoder_create(0);
            // A cut entry may look like input that has yet to arrive, so update may return OK and
            // leave the error to finish. Either is accepted, and finish is called only after a
            // successful update.
            const vesk_status update =
                vesk_structured_text_decoder_update(decoder, stream, len, output.data(), 0);
            EXPECT_EQ(update == STATUS_OK ? vesk_structured_text_decoder_finish(decoder) : update,
                      STATUS_MALFORMED_INPUT);
            vesk_structured_text_decoder_free(decoder);

            Bytes frame(ZSTD_compressBound(len));
            // The frame is compressed from the already shortened stream, so it is complete in
            // itself and the error has to come from the header inside it.
            const std::size_t frame_len = ZSTD_compress(frame.data(), frame.size(), stream, len, 1);
            ASSERT_FALSE(ZSTD_isError(frame_len));
            frame.resize(frame_len);
            // The verdict must be the same for a chunk size of one byte and one of the whole
            // stream length.
            for (const std::size_t chunk_size : {std::size_t{1}, len}) {
                EXPECT_EQ(
                    zstd_host_decode(frame.data(), frame.size(), len, output.data(), 0, chunk_size),
                    STATUS_MALFORMED_INPUT);
            }
            // The one-shot, channel, incremental and zstd decoders all received this buffer, so
            // one check at the end covers them all.
            EXPECT_TRUE(all_sentinel(output));
        }
    }
}

}  // namespace
