// Splitting a stream into main and index channels, decoding from the two, and
// the property that ties both to the one-shot decoder.
#include <gtest/gtest.h>

#include <random>

#include "stream_generator.hpp"
#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using namespace vesk_test;

// Splits token streams into a main channel (header, literals and 0xFF escape bytes) and an index
// channel (the byte after each escape), then decodes from the pair and checks the text. The
// helpers wrap the three library calls with sentinel-filled outputs, so each failing call made
// through them is also checked for leaving its buffers untouched. Fixed examples pin the byte
// layout, the capacity rules and the rejected inputs. The two property tests then use the one-shot
// decoder as the reference: one splits streams and decodes the channels, the other alters the
// channels and merges them back into one stream.
struct SplitResult {
    vesk_status status;
    Bytes main_channel;
    Bytes index_channel;
};

// Runs one split into buffers with room to spare, then trims them to the reported lengths. A
// failed split yields two empty channels. The checks are EXPECT because gtest's fatal ASSERT
// macros cannot be used in a function that returns a value.
SplitResult split(const Bytes& stream) {
    // The two channels together hold as many bytes as the stream, so neither can outgrow this
    // size. The extra byte keeps both buffers non-empty even for an empty stream.
    Bytes main_channel(stream.size() + 1, kSentinel);
    Bytes index_channel(stream.size() + 1, kSentinel);
    std::size_t main_len = kSentinelLength;
    std::size_t index_len = kSentinelLength;
    const vesk_status status = vesk_structured_text_split_channels(
        ptr(stream), stream.size(), main_channel.data(), main_channel.size(), &main_len,
        index_channel.data(), index_channel.size(), &index_len);
    // Must return before the resizes below: after a failure the lengths still hold the sentinel
    // value, which is no usable size.
    if (status != STATUS_OK) {
        EXPECT_TRUE(all_sentinel(main_channel) && all_sentinel(index_channel));
        EXPECT_EQ(main_len, kSentinelLength);
        EXPECT_EQ(index_len, kSentinelLength);
        return {status, {}, {}};
    }
    main_channel.resize(main_len);
    index_channel.resize(index_len);
    return {status, main_channel, index_channel};
}

struct DecodeResult {
    vesk_status status;
    Bytes text;
};

// Decodes the whole stream in one call. The caller states the text length, and a length that does
// not match the stream is an expected failure, not a request to truncate.
DecodeResult decode_one_shot(const Bytes& stream, std::size_t output_len) {
    Bytes output(output_len, kSentinel);
    const vesk_status status =
        vesk_structured_text_decode(ptr(stream), stream.size(), ptr(output), output_len);
    if (status != STATUS_OK) {
        EXPECT_TRUE(all_sentinel(output));
        // Failed decodes all end with empty text, so the property tests can compare status and
        // text of two decoders without treating failure apart.
        output.clear();
    }
    return {status, output};
}

// The counterpart of decode_one_shot for a split stream, with the same sentinel check and the same
// empty text on failure, so that the two results compare directly.
DecodeResult decode_channels(const Bytes& main_channel, const Bytes& index_channel,
                             std::size_t output_len) {
    Bytes output(output_len, kSentinel);
    const vesk_status status = vesk_structured_text_decode_channels(
        ptr(main_channel), main_channel.size(), ptr(index_channel), index_channel.size(),
        ptr(output), output_len);
    if (status != STATUS_OK) {
        EXPECT_TRUE(all_sentinel(output));
        output.clear();
    }
    return {status, output};
}

TEST(SplitChannels, WorkedExample) {
    // Body trace with "foo" as entry 0: 0x61 is literal, FF 00 refers to entry 0, 0x62 is literal,
    // and FF FE stands for a literal 0xFF. The main channel keeps 61 FF 62 FF and the index
    // channel gets 00 FE. Decoding gives 1 + 3 + 1 + 1 = 6 bytes.
    const Bytes stream = stx_stream({"foo"}, Bytes{0x61, 0xFF, 0x00, 0x62, 0xFF, 0xFE});
    const SplitResult result = split(stream);
    ASSERT_EQ(result.status, STATUS_OK);
    EXPECT_EQ(result.main_channel, concat({stx_header({"foo"}), Bytes{0x61, 0xFF, 0x62, 0xFF}}));
    EXPECT_EQ(result.index_channel, (Bytes{0x00, 0xFE}));
    const DecodeResult decoded = decode_channels(result.main_channel, result.index_channel, 6);
    ASSERT_EQ(decoded.status, STATUS_OK);
    EXPECT_EQ(decoded.text, (Bytes{0x61, 0x66, 0x6F, 0x6F, 0x62, 0xFF}));
}

TEST(SplitChannels, ShapesAndRejections) {
    struct Case {
        const char* name;
        Bytes stream;
        vesk_status status;
        // Compared only when the expected status is STATUS_OK; rejected cases leave it empty.
        Bytes index_channel;
    };
    // The same body FF 00 is accepted with one entry and rejected with none, so a split has to
    // check references against the header. An escape must be followed by a byte, and that byte may
    // not be another 0xFF.
    const Case cases[] = {
        {"header_only", stx_header({}), STATUS_OK, {}},
        {"no_escapes", stx_stream({"abc"}, bytes("plain text")), STATUS_OK, {}},
        {"literal_escape", stx_stream({}, Bytes{0xFF, 0xFE}), STATUS_OK, {0xFE}},
        {"reference_with_entry", stx_stream({"abc"}, Bytes{0xFF, 0x00}), STATUS_OK, {0x00}},
        {"reference_without_entry", stx_stream({}, Bytes{0xFF, 0x00}), STATUS_MALFORMED_INPUT, {}},
        {"escape_last", stx_stream({"abc"}, Bytes{'x', 0xFF}), STATUS_MALFORMED_INPUT, {}},
        {"double_escape", stx_stream({"abc"}, Bytes{0xFF, 0xFF}), STATUS_MALFORMED_INPUT, {}},
        {"bad_header", bytes("STX2\0\0"), STATUS_MALFORMED_INPUT, {}},
        {"empty_input", Bytes{}, STATUS_MALFORMED_INPUT, {}},
    };
    for (const Case& c : cases) {
        const SplitResult result = split(c.stream);
        ASSERT_EQ(result.status, c.status) << c.name;
        if (c.status != STATUS_OK) continue;
        EXPECT_EQ(result.index_channel, c.index_channel) << c.name;
        // No byte is dropped or duplicated: what leaves the main channel must turn up in the index
        // channel.
        EXPECT_EQ(result.main_channel.size() + result.index_channel.size(), c.stream.size())
            << c.name;
    }
}

TEST(SplitChannels, CapacitiesAreExactAndCheckedAfterValidation) {
    const Bytes stream = stx_stream({"foo"}, Bytes{0x61, 0xFF, 0x00, 0x62, 0xFF, 0xFE});
    // The header takes 10 of the stream's 16 bytes and the body 6. The main channel gets the
    // header and 4 body bytes, 14 in all, and the index channel the other 2.
    const std::size_t main_size = 14, index_size = 2;
    struct Case {
        std::size_t main_cap, index_cap;
        vesk_status status;
    };
    // Exact capacities succeed, and one byte less on either side alone is enough to fail.
    for (const Case c : {Case{main_size, index_size, STATUS_OK},
                         Case{main_size - 1, index_size, STATUS_OUTPUT_TOO_SMALL},
                         Case{main_size, index_size - 1, STATUS_OUTPUT_TOO_SMALL},
                         Case{0, 0, STATUS_OUTPUT_TOO_SMALL}}) {
        // The buffers keep their full size while the call may be told a smaller capacity, so a
        // write past that capacity lands in sentinel bytes and is noticed.
        Bytes main_channel(main_size, kSentinel), index_channel(index_size, kSentinel);
        std::size_t main_len = kSentinelLength, index_len = kSentinelLength;
        EXPECT_EQ(vesk_structured_text_split_channels(
                      ptr(stream), stream.size(), main_channel.data(), c.main_cap, &main_len,
                      index_channel.data(), c.index_cap, &index_len),
                  c.status);
        if (c.status != STATUS_OK) {
            EXPECT_TRUE(all_sentinel(main_channel) && all_sentinel(index_channel));
            EXPECT_EQ(main_len, kSentinelLength);
            EXPECT_EQ(index_len, kSentinelLength);
        } else {
            EXPECT_EQ(main_len, main_size);
            EXPECT_EQ(index_len, index_size);
        }
    }
    // A malformed body is reported as such even when nothing would fit.
    const Bytes broken = stx_stream({"foo"}, Bytes{0x61, 0xFF});
    // Real addresses with capacity 0: the truncated escape in the body has to win over the lack of
    // room, so the status is malformed input and not output too small.
    std::uint8_t main_byte = 0, index_byte = 0;
    std::size_t main_len = 0, index_len = 0;
    EXPECT_EQ(vesk_structured_text_split_channels(broken.data(), broken.size(), &main_byte, 0,
                                                  &main_len, &index_byte, 0, &index_len),
              STATUS_MALFORMED_INPUT);
}

// Each case pairs a main channel, an index channel and an output length that the decoder must find
// consistent with one another.
TEST(DecodeChannels, DisagreementsAreMalformed) {
    const Bytes main_channel = concat({stx_header({"foo"}), Bytes{0x61, 0xFF, 0x62, 0xFF}});
    struct Case {
        const char* name;
        Bytes main_channel;
        Bytes index_channel;
        std::size_t output_len;
        vesk_status status;
    };
    // The shared main channel has two escapes and one entry, so it needs exactly two index bytes,
    // each 0x00 or 0xFE, and gives 1 + 3 + 1 + 1 = 6 bytes in either order. Index 0x01 names a
    // second entry that is not there. The header cases at the end use the same empty index and
    // zero length as the accepted header_only, so only the header can cause their rejection.
    const Case cases[] = {
        {"matching", main_channel, {0x00, 0xFE}, 6, STATUS_OK},
        {"body_ends_with_escape", main_channel, {0xFE, 0x00}, 6, STATUS_OK},
        {"one_index_byte_more", main_channel, {0x00, 0xFE, 0x00}, 6, STATUS_MALFORMED_INPUT},
        {"one_index_byte_fewer", main_channel, {0x00}, 3, STATUS_MALFORMED_INPUT},
        {"index_ff", main_channel, {0x00, 0xFF}, 6, STATUS_MALFORMED_INPUT},
        {"index_names_no_entry", main_channel, {0x00, 0x01}, 6, STATUS_MALFORMED_INPUT},
        {"length_one_more", main_channel, {0x00, 0xFE}, 7, STATUS_MALFORMED_INPUT},
        {"length_one_less", main_channel, {0x00, 0xFE}, 5, STATUS_MALFORMED_INPUT},
        {"header_only", stx_header({}), {}, 0, STATUS_OK},
        {"bad_magic", bytes("XTX1\0\0"), {}, 0, STATUS_MALFORMED_INPUT},
        {"count_above_254", Bytes{'S', 'T', 'X', '1', 0, 255}, {}, 0, STATUS_MALFORMED_INPUT},
        {"entry_of_length_2", stx_header({"ab"}), {}, 0, STATUS_MALFORMED_INPUT},
        {"duplicate_entry", stx_header({"abc", "abc"}), {}, 0, STATUS_MALFORMED_INPUT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_channels(c.main_channel, c.index_channel, c.output_len).status, c.status)
            << c.name;
    }
}

// Puts each index byte back after its escape byte in the main channel's body.
Bytes merge_channels(const Bytes& main_channel, std::size_t body_offset,
                     const Bytes& index_channel) {
    // The header is copied as it stands; escapes are looked for only from body_offset on.
    Bytes stream(main_channel.begin(),
                 main_channel.begin() + static_cast<std::ptrdiff_t>(body_offset));
    std::size_t used = 0;
    for (std::size_t i = body_offset; i < main_channel.size(); ++i) {
        stream.push_back(main_channel[i]);
        // With too few index bytes the remaining escapes stay bare, and with too many the surplus
        // is dropped. The merged stream therefore represents the pair only if the counts are
        // equal, which the caller checks first.
        if (main_channel[i] == 0xFF && used < index_channel.size()) {
            stream.push_back(index_channel[used++]);
        }
    }
    return stream;
}

// Both routes must agree on status and text for valid streams, damaged ones and wrong output
// lengths. The fixed seed makes a failing round repeatable.
TEST(ChannelProperty, SplitThenChannelDecodeAgreesWithOneShot) {
    std::mt19937_64 rng(20261215);
    int valid = 0, broken_seen = 0;
    for (int round = 0; round < 3000; ++round) {
        const GeneratedStream generated = generate_valid_stream(rng);
        const bool damage = round % 2 == 1;
        const Bytes stream = damage ? mutate(generated, rng) : generated.stream;
        // Some rounds ask for one byte more than the text has. Round 10 does so on an undamaged
        // stream, round 3 on a damaged one.
        const std::size_t output_len = generated.text.size() + (round % 7 == 3 ? 1 : 0);

        const DecodeResult one_shot = decode_one_shot(stream, output_len);
        const SplitResult channels = split(stream);
        // Only undamaged rounds with the right length have a known outcome; elsewhere the two
        // decoders are just held to each other.
        if (!damage && output_len == generated.text.size()) {
            ASSERT_EQ(one_shot.status, STATUS_OK);
            ASSERT_EQ(one_shot.text, generated.text);
            ASSERT_EQ(channels.status, STATUS_OK);
        }
        // The split never sees output_len, so it may accept a stream that the decoder then refuses
        // for its length. The reverse is not allowed: whatever the split rejects, the one-shot
        // decoder must reject too.
        if (channels.status != STATUS_OK) {
            // Split rejects only streams that no decoder accepts.
            ASSERT_EQ(channels.status, STATUS_MALFORMED_INPUT);
            ASSERT_EQ(one_shot.status, STATUS_MALFORMED_INPUT) << "round " << round;
            ++broken_seen;
            continue;
        }
        const DecodeResult from_channels =
            decode_channels(channels.main_channel, channels.index_channel, output_len);
        ASSERT_EQ(from_channels.status, one_shot.status) << "round " << round;
        ASSERT_EQ(from_channels.text, one_shot.text) << "round " << round;
        valid += one_shot.status == STATUS_OK;
        broken_seen += one_shot.status != STATUS_OK;
    }
    // These floors keep the test from passing on one kind of round alone. Of the 3000 rounds 1286
    // are undamaged with the right length, so the first is met without help from damaged streams.
    EXPECT_GT(valid, 1000);
    EXPECT_GT(broken_seen, 500);
}

// Alters one channel after the split, which reaches pairs that no split would produce, and checks
// the channel decoder against the one-shot decoder on the merged stream.
TEST(ChannelProperty, ArbitraryChannelPairsAgreeWithTheMergedStream) {
    std::mt19937_64 rng(7);
    int agreed_ok = 0;
    for (int round = 0; round < 3000; ++round) {
        const GeneratedStream generated = generate_valid_stream(rng, {254, 40});
        const SplitResult channels = split(generated.stream);
        ASSERT_EQ(channels.status, STATUS_OK);
        Bytes main_channel = channels.main_channel;
        Bytes index_channel = channels.index_channel;
        // Values 0 and 1 change the number of index bytes, 2 changes an index value, 3 overwrites
        // a body byte, and 4 leaves the pair as it was. An empty index channel or body also leaves
        // it unchanged for 1, 2 and 3.
        const auto change = rng() % 5;
        if (change == 0) index_channel.push_back(static_cast<std::uint8_t>(rng()));
        if (change == 1 && !index_channel.empty()) index_channel.pop_back();
        if (change == 2 && !index_channel.empty()) {
            index_channel[rng() % index_channel.size()] = static_cast<std::uint8_t>(rng());
        }
        if (change == 3 && main_channel.size() > generated.body_offset) {
            // The header passes into the main channel unchanged, so the stream's body_offset holds
            // there too and the altered byte is always in the body.
            const std::size_t at =
                generated.body_offset + rng() % (main_channel.size() - generated.body_offset);
            // Half of the draws force 0xFF, so that new escapes without an index byte are common;
            // a random byte may instead remove an escape.
            main_channel[at] = rng() % 2 ? 0xFF : static_cast<std::uint8_t>(rng());
        }
        std::size_t escapes = 0;
        for (std::size_t i = generated.body_offset; i < main_channel.size(); ++i) {
            escapes += main_channel[i] == 0xFF;
        }
        const std::size_t output_len = generated.text.size();
        const DecodeResult from_channels = decode_channels(main_channel, index_channel, output_len);
        // Unequal counts have no merged stream to compare with, and must be malformed whatever the
        // output length.
        if (escapes != index_channel.size()) {
            ASSERT_EQ(from_channels.status, STATUS_MALFORMED_INPUT) << "round " << round;
            continue;
        }
        // The output length is still that of the original text, so a change that alters the
        // decoded length must be refused by both decoders alike.
        const DecodeResult one_shot = decode_one_shot(
            merge_channels(main_channel, generated.body_offset, index_channel), output_len);
        ASSERT_EQ(from_channels.status, one_shot.status) << "round " << round;
        ASSERT_EQ(from_channels.text, one_shot.text) << "round " << round;
        agreed_ok += one_shot.status == STATUS_OK;
    }
    // About a fifth of the rounds, some 600, keep their channels unchanged and decode, so this
    // floor fails if agreement came mostly from shared rejections.
    EXPECT_GT(agreed_ok, 500);
}

}  // namespace
