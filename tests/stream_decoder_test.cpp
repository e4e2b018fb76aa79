/*
 * Checks that a streaming decoder for STX1 text gives the same verdict and text however its input
 * is cut, and reports each fault in the update that completes it. A table of hand-written pieces
 * pins down the timing, with output buffers prefilled so that stray writes show. The randomized
 * tests generate streams, some of them then mutated, choose cuts at delicate offsets and compare
 * the outcome with the generated text or with a one-shot decode. Decoder owns the handle in each
 * test; updates feed it, and finish tells whether what came so far is a complete stream. The
 * random seeds are fixed, so a failing round can be run again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stream_generator.hpp"
#include "vesk_native.h"

namespace {

using namespace std::string_literals;
using vesk_test::Bytes;

// Filler for output buffers: a byte that still holds it counts as not written, so expected output
// should not contain this value.
constexpr std::uint8_t kUntouched = 0xA5;

// Owns a handle for the length of a test.
struct Decoder {
    explicit Decoder(std::size_t expected_len)
        : handle(vesk_structured_text_decoder_create(expected_len)) {}
    ~Decoder() { vesk_structured_text_decoder_free(handle); }
    // A copy would free the same handle a second time.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The capacity is separate from out.size(), so that a test can state less room than the vector
    // has and then look for writes beyond it.
    vesk_status update(const std::string& piece, std::vector<std::uint8_t>& out, std::size_t cap) {
        return vesk_structured_text_decoder_update(
            handle, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), out.data(),
            cap);
    }
    vesk_status update(const std::uint8_t* piece, std::size_t n, std::vector<std::uint8_t>& out,
                       std::size_t cap) {
        return vesk_structured_text_decoder_update(handle, piece, n, out.data(), cap);
    }
    vesk_status finish() const { return vesk_structured_text_decoder_finish(handle); }

    StructuredTextDecoder* handle;
};

// Each check must fire in the update that carries the bytes it concerns, not
// earlier and not later, and a failing write must leave nothing behind.
struct TimingCase {
    // Also becomes the test's name once other characters are replaced by underscores, so two rows
    // must still differ after that.
    const char* name;
    // Pieces with zero bytes need the s suffix; a plain literal would end at its first zero.
    std::vector<std::string> pieces;
    std::vector<vesk_status> statuses;  // one per piece
    // Asked after the last piece, whatever the updates returned. It is BAD after a failed update,
    // but also when every update passed and the stream is merely incomplete.
    vesk_status finish;
    std::size_t expected_len;
    std::size_t output_cap;  // of a buffer that holds max(expected_len, output_cap) + 8 bytes
    std::string written;     // the bytes at the start of output afterwards
};

constexpr vesk_status OK = STATUS_OK;
constexpr vesk_status BAD = STATUS_MALFORMED_INPUT;

// The smallest header has six bytes: the magic, then the entry count with its high byte first. So
// 0x01 0x00 means 256, which is refused, as is 255; 254 is the largest count accepted. This string
// must be defined above the table, which is built from it at start-up in order of definition.
const std::string kEmptyHeader = "STX1\0\0"s;
// Two entries, "abc" (0) and "hello" (1).
const std::string kTwoEntries =
    "STX1\0\x02\x03"s
    "abc\x05"s
    "hello"s;

// Example, the row with references and a literal escape: after the two entries come x, 0xFF 0x01
// for hello, a dash, 0xFF 0xFE for one 0xFF byte and 0xFF 0x00 for abc, so the length is 1 + 5 + 1
// + 1 + 3 = 11. Some literals are split after a hex escape because a following a, b or c would be
// read as more hex digits. In the rows after a complete stream the capacity is 9 and the length 1,
// so only the length can cause the failure.
const TimingCase kTimingCases[] = {
    {"magic checked on the sixth byte", {"STX", "0\0"s, "\0"s}, {OK, OK, BAD}, BAD, 0, 0, ""},
    {"lower-case magic", {"stx1\0"s, "\0"s}, {OK, BAD}, BAD, 0, 0, ""},
    {"count 255 on the sixth byte", {"STX1\0"s, "\xFF"}, {OK, BAD}, BAD, 0, 0, ""},
    {"count bytes 0x01 0x00 mean 256", {"STX1\x01", "\0"s}, {OK, BAD}, BAD, 0, 0, ""},
    {"count 254 accepted, entries missing", {"STX1\0\xFE"s}, {OK}, BAD, 0, 0, ""},
    {"five header bytes, then the sixth", {"STX1\0"s, "\0"s}, {OK, OK}, OK, 0, 0, ""},
    {"length byte 0 fails in its own update", {"STX1\0\x01"s, "\0"s}, {OK, BAD}, BAD, 0, 0, ""},
    {"length byte 65 fails in its own update", {"STX1\0\x01"s, "\x41"}, {OK, BAD}, BAD, 0, 0, ""},
    {"length byte 64 accepted", {"STX1\0\x01\x40"s, std::string(64, 'x')}, {OK, OK}, OK, 0, 0, ""},
    {"length 2 fails when its second byte arrives",
     {"STX1\0\x01\x02"s, "a", "b"},
     {OK, OK, BAD},
     BAD,
     0,
     0,
     ""},
    {"length 1 fails when its byte arrives", {"STX1\0\x01\x01"s, "a"}, {OK, BAD}, BAD, 0, 0, ""},
    {"bad first token byte fails with the last token byte",
     {"STX1\0\x01\x03"s, "1a", "b"},
     {OK, OK, BAD},
     BAD,
     0,
     0,
     ""},
    {"bad later token byte",
     {"STX1\0\x01\x03"s
      "a-",
      "b"},
     {OK, BAD},
     BAD,
     0,
     0,
     ""},
    {"byte above 0x7F in a token",
     {"STX1\0\x01\x03"s
      "ab\x80"},
     {BAD},
     BAD,
     0,
     0,
     ""},
    {"duplicate entry fails with its last byte",
     {"STX1\0\x03\x03"s
      "abc\x03xyz\x03"s
      "ab",
      "c"},
     {OK, BAD},
     BAD,
     0,
     0,
     ""},
    {"entries differing in case are distinct",
     {"STX1\0\x02\x03"s
      "abc\x03"s
      "ABC"},
     {OK},
     OK,
     0,
     0,
     ""},
    {"dictionary cut short",
     {"STX1\0\x02\x03"s
      "abc"},
     {OK},
     BAD,
     0,
     0,
     ""},
    {"entry left open",
     {"STX1\0\x01\x05"s
      "ab"},
     {OK},
     BAD,
     0,
     0,
     ""},
    {"references and a literal escape",
     {kTwoEntries + "x\xFF\x01-\xFF", "\xFE\xFF\0"s},
     {OK, OK},
     OK,
     11,
     11,
     "xhello-\xFF"
     "abc"},
    {"escape code naming no entry fails with the code",
     {kTwoEntries + "x\xFF", "\x02"},
     {OK, BAD},
     BAD,
     10,
     10,
     "x"},
    {"escape code 0xFD", {kTwoEntries + "\xFF\xFD"}, {BAD}, BAD, 10, 10, ""},
    {"escape byte as escape code", {kTwoEntries + "\xFF\xFF"}, {BAD}, BAD, 10, 10, ""},
    {"no entries: only the literal escape", {kEmptyHeader + "\xFF\0"s}, {BAD}, BAD, 1, 1, ""},
    {"a lone 0xFE is a literal", {kEmptyHeader + "\xFE"}, {OK}, OK, 1, 1, "\xFE"},
    {"final escape byte: updates pass, finish fails",
     {kEmptyHeader + "ab", "\xFF"},
     {OK, OK},
     BAD,
     2,
     2,
     "ab"},
    {"one byte short of the length", {kEmptyHeader + "abc"}, {OK}, BAD, 4, 4, "abc"},
    {"one byte past the length fails in its update",
     {kEmptyHeader + "abc", "d"},
     {OK, BAD},
     BAD,
     3,
     3,
     "abc"},
    {"reference past the length writes none of its bytes",
     {kTwoEntries + "xyz\xFF", "\x01"},
     {OK, BAD},
     BAD,
     7,
     7,
     "xyz"},
    {"a run that would pass the length is not written in part",
     {kEmptyHeader + "ab", "cdef"},
     {OK, BAD},
     BAD,
     5,
     5,
     "ab"},
    {"a run that would pass the capacity",
     {kEmptyHeader + "ab", "cdef"},
     {OK, BAD},
     BAD,
     10,
     4,
     "ab"},
    {"a literal escape past the capacity",
     {kEmptyHeader + "ab", "\xFF\xFE"},
     {OK, BAD},
     BAD,
     10,
     2,
     "ab"},
    {"after a complete stream: a literal", {kEmptyHeader + "a", "b"}, {OK, BAD}, BAD, 1, 9, "a"},
    {"after a complete stream: a literal escape",
     {kEmptyHeader + "a", "\xFF\xFE"},
     {OK, BAD},
     BAD,
     1,
     9,
     "a"},
    {"after a complete stream: a reference",
     {kTwoEntries + "a", "\xFF\0"s},
     {OK, BAD},
     BAD,
     1,
     9,
     "a"},
    {"after a complete stream: a lone escape byte",
     {kEmptyHeader + "a", "\xFF"},
     {OK, OK},
     BAD,
     1,
     9,
     "a"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TimingCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTiming : public testing::TestWithParam<TimingCase> {};

// Feeding goes on after a failed update, so a row can also state what later pieces return.
TEST_P(UpdateTiming, EachCheckFiresInTheUpdateThatCarriesItsBytes) {
    const TimingCase& c = GetParam();
    // The loop indexes both vectors with the same i, so a row of unequal lengths has to stop here.
    ASSERT_EQ(c.pieces.size(), c.statuses.size());
    // The 8 spare bytes make writes past the limits visible. For a length of 10 and a capacity of
    // 4 the buffer has 18 bytes, while the decoder is told of 4.
    std::vector<std::uint8_t> out(std::max(c.expected_len, c.output_cap) + 8, kUntouched);
    Decoder decoder(c.expected_len);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        EXPECT_EQ(decoder.update(c.pieces[i], out, c.output_cap), c.statuses[i]) << "piece " << i;
    }
    EXPECT_EQ(decoder.finish(), c.finish);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.written.size())),
              c.written);
    // Everything after the expected bytes must still be filler. This catches a refused run or
    // reference that was copied in part: with "ab" written and a capacity of 4, "cdef" would need
    // 6 bytes, and neither c nor d may appear.
    for (std::size_t i = c.written.size(); i < out.size(); ++i) {
        ASSERT_EQ(out[i], kUntouched) << "byte " << i << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(StreamDecoder, UpdateTiming, testing::ValuesIn(kTimingCases),
                         [](const testing::TestParamInfo<TimingCase>& param_info) {
                             std::string name = param_info.param.name;
                             for (char& ch : name) {
                                 // Test names may hold only letters, digits and underscores. The
                                 // cast is needed because isalnum is undefined for negative char
                                 // values other than EOF.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(StreamDecoder, FailureIsStickyAndOnlyNullArgumentsAreReportedAsSuch) {
    std::vector<std::uint8_t> out(16, kUntouched);
    Decoder decoder(3);
    // All six header bytes are given, since the magic is not judged before the sixth.
    ASSERT_EQ(decoder.update("STX0\0\0"s, out, out.size()), BAD);
    // Nothing turns it back: valid bytes, an empty piece, finish.
    EXPECT_EQ(decoder.update("abc", out, out.size()), BAD);
    EXPECT_EQ(decoder.update("", out, out.size()), BAD);
    EXPECT_EQ(decoder.finish(), BAD);
    const std::uint8_t byte = 'a';
    // Null pointers are reported ahead of the earlier failure, and a null piece is invalid even
    // with length 0.
    EXPECT_EQ(vesk_structured_text_decoder_update(decoder.handle, nullptr, 0, out.data(), 16),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decoder_update(decoder.handle, &byte, 1, nullptr, 16),
              STATUS_INVALID_ARGUMENT);
    // The invalid calls must not have cleared the failed state.
    EXPECT_EQ(decoder.finish(), BAD);
}

TEST(StreamDecoder, NullArgumentsLeaveTheDecoderAsItWas) {
    std::vector<std::uint8_t> out(4, kUntouched);
    // Would break the decoder if it were consumed: the next byte due is the low byte of the count,
    // and 0xFF there means 255 entries.
    const std::uint8_t bad[] = {0xFF, 0xFF};
    Decoder decoder(2);
    ASSERT_EQ(decoder.update("STX1\0"s, out, out.size()), OK);
    EXPECT_EQ(vesk_structured_text_decoder_update(nullptr, bad, 2, out.data(), 4),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decoder_update(decoder.handle, nullptr, 2, out.data(), 4),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decoder_update(decoder.handle, bad, 2, nullptr, 4),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_decoder_finish(nullptr), STATUS_INVALID_ARGUMENT);
    // Freeing null has to be harmless.
    vesk_structured_text_decoder_free(nullptr);
    // It carries on from the fifth header byte, not failed.
    EXPECT_EQ(decoder.update("\0hi"s, out, out.size()), OK);
    EXPECT_EQ(decoder.finish(), OK);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 2), "hi");
}

TEST(StreamDecoder, FinishChangesNothingAndMayComeAnyTime) {
    std::vector<std::uint8_t> out(8, kUntouched);
    Decoder decoder(0);
    EXPECT_EQ(decoder.finish(), BAD);  // no header yet
    EXPECT_EQ(decoder.finish(), BAD);
    // An empty piece is accepted before any header byte has come.
    EXPECT_EQ(decoder.update("", out, 0), OK);
    EXPECT_EQ(decoder.update("STX1\0\0"s, out, 0), OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decoder.finish(), OK);
    // Updates may follow a finish; a lone escape byte is incomplete, not failed.
    EXPECT_EQ(decoder.update("\xFF", out, 0), OK);
    // The stream was complete before the escape byte; now its code is missing, so finish turns
    // from OK to BAD although no update failed.
    EXPECT_EQ(decoder.finish(), BAD);
    EXPECT_EQ(out, std::vector<std::uint8_t>(8, kUntouched));
}

TEST(StreamDecoder, CapacityMayChangeBetweenUpdates) {
    // Bytes already written may stand past a smaller capacity given later;
    // every further write then fails, an empty run included.
    std::vector<std::uint8_t> out(8, kUntouched);
    Decoder decoder(6);
    ASSERT_EQ(decoder.update(kEmptyHeader + "abcd", out, 8), OK);
    // An escape byte alone produces no output, and with enough capacity this update would pass. It
    // fails because 4 bytes are already written and the capacity is now 2.
    EXPECT_EQ(decoder.update("\xFF", out, 2), BAD);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "abcd\xA5");
}

// Where a split goes: cuts at the offsets that matter most, plus random ones.
std::vector<std::size_t> choose_cuts(const vesk_test::GeneratedStream& g, std::mt19937_64& rng) {
    using vesk_test::uniform;
    // The header has six bytes, so a cut from 1 to 5 always splits it.
    std::vector<std::size_t> cuts = {uniform(rng, 1, 5)};  // inside the header
    if (!g.length_bytes.empty()) {
        // An offset into the stream, whose byte there is the entry's length. With a length byte of
        // 3 at offset 6, the cuts are 7 and one of 8 to 10, where 10 is the end of the entry.
        const std::size_t at = g.length_bytes[uniform(rng, 0, g.length_bytes.size() - 1)];
        cuts.push_back(at + 1);                                  // right after a length byte
        cuts.push_back(at + 1 + uniform(rng, 1, g.stream[at]));  // inside or at the end of an entry
    }
    if (!g.escapes.empty()) {
        // The recorded offset is that of the escape byte, so adding 1 puts its code into the next
        // piece.
        cuts.push_back(g.escapes[uniform(rng, 0, g.escapes.size() - 1)] + 1);  // 0xFF | code
    }
    // Offsets 0 and the stream size are allowed, and values may repeat; both lead to empty pieces,
    // which must change nothing.
    for (std::size_t extra = uniform(rng, 0, 6); extra > 0; --extra) {
        cuts.push_back(uniform(rng, 0, g.stream.size()));
    }
    // decode_in_pieces walks forward and skips a cut that lies behind its position, so the order
    // matters.
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Feeds `stream` in pieces ending at `cuts`, or one byte a piece. Returns the
// verdict and leaves the text in `out`.
vesk_status decode_in_pieces(const Bytes& stream, std::vector<std::size_t> cuts,
                             std::size_t expected_len, Bytes& out, bool every_byte) {
    // One spare byte, so that an empty text still has a non-null buffer.
    out.assign(expected_len + 1, 0);
    // The given cuts are replaced by 1 to size - 1; with the end added below, each piece is one
    // byte.
    if (every_byte) {
        cuts.clear();
        for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    }
    // The end is always the last cut, so the whole stream is fed unless an update fails. With no
    // other cuts this is a decode in one piece.
    cuts.push_back(stream.size());
    Decoder decoder(expected_len);
    std::size_t from = 0;
    vesk_status status = OK;
    for (const std::size_t cut : cuts) {
        // Cuts may have been chosen for a stream that was then shortened by a mutation, so they
        // are clamped to the size of this one.
        const std::size_t to = std::min(cut, stream.size());
        // Without this test, to - from would wrap around for a cut behind the current position.
        if (to < from) continue;
        // A finish between pieces must not disturb what follows.
        (void)decoder.finish();
        status = decoder.update(stream.data() + from, to - from, out, expected_len);
        if (status != OK) break;
        from = to;
    }
    // Drops the spare byte, so that callers can compare the whole vector with the text.
    out.resize(expected_len);
    // A failed update decides the verdict; otherwise finish does, which catches streams that end
    // too early.
    return status == OK ? decoder.finish() : status;
}

TEST(StreamDecoder, AnySplitOfAValidStreamGivesTheOneShotText) {
    std::mt19937_64 rng(20240601);
    for (int round = 0; round < 300; ++round) {
        const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng);
        Bytes expected;
        // The one-shot decoder is first held against the generator's own text, so a later mismatch
        // points to the streaming side.
        ASSERT_EQ(vesk_test::decode_one_shot(g.stream, g.text.size(), expected), OK);
        ASSERT_EQ(expected, g.text);

        Bytes out;
        const std::vector<std::size_t> cuts = choose_cuts(g, rng);
        ASSERT_EQ(decode_in_pieces(g.stream, {}, g.text.size(), out, false), OK) << round;
        EXPECT_EQ(out, expected);
        ASSERT_EQ(decode_in_pieces(g.stream, cuts, g.text.size(), out, false), OK) << round;
        EXPECT_EQ(out, expected);
        // The byte-by-byte split makes one update per stream byte, so it runs in 30 of the 300
        // rounds.
        if (round % 10 == 0) {
            ASSERT_EQ(decode_in_pieces(g.stream, {}, g.text.size(), out, true), OK) << round;
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(StreamDecoder, StrictPrefixesOfAValidStreamAreIncomplete) {
    std::mt19937_64 rng(7);
    vesk_test::GeneratorLimits limits;
    limits.max_body_units = 30;
    for (int round = 0; round < 40; ++round) {
        const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng, limits);
        // The extra byte keeps the buffer non-null for an empty text, since a null output is an
        // invalid argument.
        Bytes out(g.text.size() + 1);
        Decoder decoder(g.text.size());
        for (std::size_t i = 0; i < g.stream.size(); ++i) {
            // Asked before each byte is fed, this covers the prefixes from 0 bytes to all but the
            // last one, and shows that finish leaves the decoder able to continue.
            ASSERT_EQ(decoder.finish(), BAD) << "prefix of " << i << " bytes";
            ASSERT_EQ(decoder.update(&g.stream[i], 1, out, g.text.size()), OK);
        }
        EXPECT_EQ(decoder.finish(), OK);
        out.resize(g.text.size());
        EXPECT_EQ(out, g.text);
    }
}

TEST(StreamDecoder, BrokenStreamsGetTheOneShotVerdict) {
    std::mt19937_64 rng(99);
    int broken = 0;
    for (int round = 0; round < 600; ++round) {
        const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng);
        Bytes stream = vesk_test::mutate(g, rng);
        // Lengths that disagree with the text by a byte, now and then.
        std::size_t expected_len = g.text.size();
        // Rounds 1, 6, 11 and so on ask for one byte too many, rounds 2, 7, 12 for one too few.
        // The test for zero keeps the unsigned length from wrapping.
        if (round % 5 == 1) expected_len += 1;
        if (round % 5 == 2 && expected_len > 0) expected_len -= 1;

        Bytes one_shot;
        // A mutated stream may still be valid, so the expected verdict comes from the one-shot
        // decoder and is not assumed to be a failure.
        const vesk_status verdict = vesk_test::decode_one_shot(stream, expected_len, one_shot);
        broken += verdict != OK;
        Bytes out;
        const bool every_byte = round % 3 == 0;
        // The cuts come from g as it was before the mutation, so they may fall beyond the end of
        // the stream that is fed.
        const std::vector<std::size_t> cuts =
            every_byte ? std::vector<std::size_t>{} : choose_cuts(g, rng);
        EXPECT_EQ(decode_in_pieces(stream, cuts, expected_len, out, every_byte), verdict) << round;
        // On failure only the verdicts are compared, as the two decoders may leave different bytes
        // in their buffers.
        if (verdict == OK) {
            EXPECT_EQ(out, one_shot);
        }
    }
    // The mutations must mostly break streams, or the comparison proves little.
    EXPECT_GT(broken, 450);
}

TEST(StreamDecoder, EmptyTextFromTheSmallestStream) {
    Decoder decoder(0);
    // With capacity 0 nothing may be stored here, but the decoder still needs a non-null output
    // pointer.
    std::uint8_t sink = kUntouched;
    const std::uint8_t stream[] = {'S', 'T', 'X', '1', 0, 0};
    EXPECT_EQ(vesk_structured_text_decoder_update(decoder.handle, stream, 6, &sink, 0), OK);
    EXPECT_EQ(decoder.finish(), OK);
    EXPECT_EQ(sink, kUntouched);
}

}  // namespace
