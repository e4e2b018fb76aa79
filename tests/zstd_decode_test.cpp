/*
 * Tests vesk_structured_text_zstd_decode, which unpacks a Zstandard frame through caller-supplied
 * callbacks and decodes the unpacked stream into a text buffer chunk by chunk. The first half
 * passes in callbacks that copy bytes as they are, so the exact call sequence, buffer sizes and
 * failure points can be scripted and then checked. Those callbacks share one global log, which
 * run_fake resets before it calls the decoder, so a test reads the log only after run_fake
 * returns. The second half compresses streams with the real library and holds the chunked result
 * against the one-shot decoder. In both halves, output buffers are prefilled with a marker byte so
 * that stray writes show.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "stream_generator.hpp"
#include "vesk_native.h"
#include "zstd_host.hpp"

namespace {

using vesk_test::Bytes;

// Output buffers are filled with this before a decode. A position that still holds it afterwards
// counts as not written.
constexpr std::uint8_t kUntouched = 0xA5;
// The largest chunk size the decoder accepts: this value must decode, and one more must give
// STATUS_INVALID_ARGUMENT.
constexpr std::size_t kMaxChunk = std::size_t{1} << 24;

// ---------------------------------------------------------------------------
// A fake decompressor whose "compression" is the identity: the frame is the
// first frame_len bytes of the input. It logs every call as one letter:
// C create, I init, D decompress, E is_error, F free.

struct FakeScript {
    bool create_returns_null = false;
    bool init_fails = false;
    int decompress_fails_at = -1;  // index of the decompress call that errs
    std::size_t frame_len = 0;     // may exceed the input: a truncated frame
    // Upper bound on bytes copied by one decompress call. The default leaves only the scratch size
    // and the frame end as limits.
    std::size_t max_per_call = std::numeric_limits<std::size_t>::max();
    bool free_fails = false;
    bool overrun = false;  // reports writing one byte past the scratch buffer
};

// fake_is_error matches exactly this value, so the 0 and 1 that fake_decompress returns in normal
// use do not count as errors.
constexpr std::size_t kFakeError = std::numeric_limits<std::size_t>::max();

// Holds both the behaviour asked of the fake and what it saw. The checks made inside the callbacks
// are folded into records_as_promised, which once false stays false until the next run_fake.
struct FakeLog {
    FakeScript script;
    std::string calls;
    int decompress_calls = 0;
    std::vector<std::size_t> capacities;  // out->size of each decompress call
    bool records_as_promised = true;      // out->pos 0, same dst and in->src/size
    bool first_scratch_zeroed = false;
    const void* scratch = nullptr;
    const std::uint8_t* input = nullptr;
    std::size_t input_len = 0;
};

// Global because fake_create takes no argument and so has no other way to reach the script of the
// running test.
FakeLog fake;
// Only its address matters: it is the context handed out by fake_create, and the other callbacks
// check that they get the same pointer back.
int fake_context;

void* fake_create() {
    fake.calls += 'C';
    return fake.script.create_returns_null ? nullptr : &fake_context;
}

std::size_t fake_free(void* context) {
    fake.calls += 'F';
    fake.records_as_promised &= context == &fake_context;
    return fake.script.free_fails ? kFakeError : 0;
}

std::size_t fake_init(void* context) {
    fake.calls += 'I';
    fake.records_as_promised &= context == &fake_context;
    return fake.script.init_fails ? kFakeError : 0;
}

// Copies the next piece of the frame into the scratch buffer. It also checks the caller's side of
// the contract: the output position is back at 0 for each call, while the input record keeps
// describing the whole input and only its position moves on.
std::size_t fake_decompress(void* context, vesk_out_buffer* out, vesk_in_buffer* in) {
    fake.calls += 'D';
    const int call = fake.decompress_calls++;
    fake.capacities.push_back(out->size);
    fake.records_as_promised &= context == &fake_context && out->pos == 0 &&
                                in->src == fake.input && in->size == fake.input_len;
    auto* dst = static_cast<std::uint8_t*>(out->dst);
    // Only the first call can ask for a zeroed buffer, since later calls find the bytes of earlier
    // chunks in it. The address noted here must stay the same for the rest of the decode.
    if (call == 0) {
        fake.scratch = dst;
        fake.first_scratch_zeroed =
            std::all_of(dst, dst + out->size, [](auto b) { return b == 0; });
    }
    fake.records_as_promised &= dst == fake.scratch;
    if (call == fake.script.decompress_fails_at) {
        // Claims a full buffer on purpose. A decoder that used the position before asking is_error
        // would decode whatever the scratch buffer still holds, and the row's intact count would
        // no longer fit.
        out->pos = out->size;  // must not be looked at
        return kFakeError;
    }
    // Stops at whichever comes first, the end of the frame or the end of the input. Bytes behind
    // the frame are therefore left unread, and in->pos cannot pass frame_end, so the subtraction
    // below does not wrap.
    const std::size_t frame_end = std::min(fake.script.frame_len, in->size);
    // With 21 bytes and a 4-byte buffer, five calls copy 4 bytes and the sixth copies 1. With the
    // input cut to 16 bytes, the fifth call copies 0, which is the stall the truncated row expects
    // to be noticed.
    const std::size_t n =
        std::min({out->size - out->pos, frame_end - in->pos, fake.script.max_per_call});
    std::memcpy(dst + out->pos, static_cast<const std::uint8_t*>(in->src) + in->pos, n);
    in->pos += n;
    out->pos += n;
    // Only the reported position is out of range; the copy above has stayed within the buffer.
    if (fake.script.overrun) out->pos = out->size + 1;
    // As with ZSTD_decompressStream, 0 means the frame is complete and another non-error value
    // means there is more to come. A frame_len beyond the input never compares equal, so a
    // truncated frame goes on returning 1.
    return in->pos == fake.script.frame_len ? 0 : 1;
}

std::uint32_t fake_is_error(std::size_t result) {
    fake.calls += 'E';
    return result == kFakeError;
}

// The log must be replaced before the script is stored, because the script lives inside it. The
// input address and length are kept so that fake_decompress can verify that the decoder passes on
// the caller's own buffer.
vesk_status run_fake(const FakeScript& script, const Bytes& input, std::size_t stx_len, Bytes& out,
                     std::size_t output_len, std::size_t chunk_size) {
    fake = FakeLog{};
    fake.script = script;
    fake.input = input.data();
    fake.input_len = input.size();
    return vesk_structured_text_zstd_decode(input.data(), input.size(), stx_len, out.data(),
                                            output_len, chunk_size, fake_create, fake_free,
                                            fake_init, fake_decompress, fake_is_error);
}

// "STX1", entry "hello", and a body that ends with a literal.
const Bytes kStream = {'S', 'T', 'X',  '1', 0,   1,    5,    'h', 'e', 'l', 'l',
                       'o', 'a', 0xFF, 0,   '-', 0xFF, 0xFE, 'x', 'y', 'z'};
const std::string kText = "ahello-\xFFxyz";

enum class Input { kFrame, kTrailingByte, kSecondFrame, kTruncated };

// One scripted decode and its expected outcome. The two deltas are added to the true stream length
// of 21 and text length of 11, so 0 means the caller states the correct size.
struct FailureRow {
    const char* name;
    FakeScript script;
    Input input;
    long stx_delta;
    long output_delta;
    std::size_t chunk_size;
    vesk_status status;
    // Must match the whole log, not a part of it. "CIE(DE){6}FE" is create, checked init, six
    // checked decompress calls and a checked free; a failed decode ends in a bare F, as its free
    // result is not examined.
    const char* calls;   // a regular expression over the call letters
    // Checked from both sides: the bytes before this count must equal the text, and the rest of
    // the buffer must still hold kUntouched.
    std::size_t intact;  // bytes of text expected in output afterwards
};

// Lets a table row name just the script fields it changes while the others keep their defaults.
// The lambdas in the table capture nothing, so they convert to the plain function pointer.
FakeScript failing(void (*change)(FakeScript&)) {
    FakeScript script;
    change(script);
    return script;
}

// Must stand after kText and before kFailureRows: objects in one source file are initialized in
// order of definition, and the table copies this value.
const std::size_t kTextLen = kText.size();

const FailureRow kFailureRows[] = {
    {"success", {}, Input::kFrame, 0, 0, 4, STATUS_OK, "CIE(DE){6}FE", kTextLen},
    {"success with one chunk", {}, Input::kFrame, 0, 0, kMaxChunk, STATUS_OK, "CIEDEFE", kTextLen},
    {"create returns null", failing([](FakeScript& s) { s.create_returns_null = true; }),
     Input::kFrame, 0, 0, 4, STATUS_DECOMPRESSOR_CREATE_FAILED, "C", 0},
    {"init error", failing([](FakeScript& s) { s.init_fails = true; }), Input::kFrame, 0, 0, 4,
     STATUS_DECOMPRESSOR_FAILED, "CIEF", 0},
    {"first decompress error", failing([](FakeScript& s) { s.decompress_fails_at = 0; }),
     Input::kFrame, 0, 0, 4, STATUS_DECOMPRESSOR_FAILED, "CIEDEF", 0},
    {"later decompress error", failing([](FakeScript& s) { s.decompress_fails_at = 4; }),
     Input::kFrame, 0, 0, 4, STATUS_DECOMPRESSOR_FAILED, "CIE(DE){5}F", 7},
    {"error beats a chunk that passes stx_len",
     failing([](FakeScript& s) { s.decompress_fails_at = 0; }), Input::kFrame, -20, 0, 4,
     STATUS_DECOMPRESSOR_FAILED, "CIEDEF", 0},
    {"truncated frame stalls",
     {},
     Input::kTruncated,
     0,
     0,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){5}F",
     7},
    {"trailing byte",
     {},
     Input::kTrailingByte,
     0,
     0,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){6}F",
     kTextLen},
    {"second frame",
     {},
     Input::kSecondFrame,
     0,
     0,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){6}F",
     kTextLen},
    {"stx_len one more",
     {},
     Input::kFrame,
     1,
     0,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){6}F",
     kTextLen},
    // The 1-byte chunk that passes stx_len is not fed: "z" stays out.
    {"stx_len one less",
     {},
     Input::kFrame,
     -1,
     0,
     kMaxChunk,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){2}F",
     kTextLen - 1},
    {"output_len one more",
     {},
     Input::kFrame,
     0,
     1,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){6}F",
     kTextLen},
    {"output_len one less",
     {},
     Input::kFrame,
     0,
     -1,
     4,
     STATUS_MALFORMED_INPUT,
     "CIE(DE){6}F",
     kTextLen - 1},
    {"free error after success", failing([](FakeScript& s) { s.free_fails = true; }), Input::kFrame,
     0, 0, 4, STATUS_DECOMPRESSOR_FAILED, "CIE(DE){6}FE", kTextLen},
    {"free error after a failure is ignored", failing([](FakeScript& s) { s.free_fails = true; }),
     Input::kTrailingByte, 0, 0, 4, STATUS_MALFORMED_INPUT, "CIE(DE){6}F", kTextLen},
    {"free error after an init error is ignored", failing([](FakeScript& s) {
         s.init_fails = true;
         s.free_fails = true;
     }),
     Input::kFrame, 0, 0, 4, STATUS_DECOMPRESSOR_FAILED, "CIEF", 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureRow. Without it, a failure would print the row as raw bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class FakeDecompressor : public testing::TestWithParam<FailureRow> {};

// Runs one table row: builds the input variant, decodes it with the fake, then checks status, call
// order, text, untouched bytes and scratch size.
TEST_P(FakeDecompressor, StatusAndCallOrder) {
    const FailureRow& row = GetParam();
    FakeScript script = row.script;
    Bytes input = kStream;
    // Stays at 21 whatever the input variant, which is what makes the variants differ: 22 input
    // bytes leave one behind the frame, 42 leave a whole second frame, and 16 end before the frame
    // does.
    script.frame_len = kStream.size();
    switch (row.input) {
        case Input::kFrame:
            break;
        case Input::kTrailingByte:
            input.push_back(0);
            break;
        case Input::kSecondFrame:
            input.insert(input.end(), kStream.begin(), kStream.end());
            break;
        case Input::kTruncated:
            input.resize(16);
            break;  // up to "ahello-"
    }
    // Added as signed numbers so that negative deltas work, then converted. The floor of -20 keeps
    // the stated length at 1 or more, since 21 - 20 = 1.
    const std::size_t stx_len =
        static_cast<std::size_t>(static_cast<long>(kStream.size()) + std::max(row.stx_delta, -20L));
    const std::size_t output_len =
        static_cast<std::size_t>(static_cast<long>(kTextLen) + row.output_delta);
    // Larger than any output_len in the table, so a write beyond the stated length lands in marked
    // bytes and is seen.
    Bytes out(kTextLen + 8, kUntouched);

    EXPECT_EQ(run_fake(script, input, stx_len, out, output_len, row.chunk_size), row.status);
    EXPECT_TRUE(std::regex_match(fake.calls, std::regex(row.calls))) << fake.calls;
    EXPECT_TRUE(fake.records_as_promised);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(row.intact)),
              kText.substr(0, row.intact));
    for (std::size_t i = row.intact; i < out.size(); ++i) {
        ASSERT_EQ(out[i], kUntouched) << "byte " << i << " written";
    }
    // Rows that fail in create or init never reach a decompress call, so there is no scratch
    // buffer to judge.
    if (fake.decompress_calls > 0) {
        EXPECT_TRUE(fake.first_scratch_zeroed);
        // The scratch buffer is no larger than the stated stream, and never empty: stx_len 21 with
        // chunk size 4 gives 4, and with kMaxChunk gives 21. Each call must be offered the full
        // capacity.
        const std::size_t capacity = std::min(std::max<std::size_t>(stx_len, 1), row.chunk_size);
        for (const std::size_t seen : fake.capacities) EXPECT_EQ(seen, capacity);
    }
}

INSTANTIATE_TEST_SUITE_P(ZstdDecode, FakeDecompressor, testing::ValuesIn(kFailureRows),
                         [](const testing::TestParamInfo<FailureRow>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "init error" becomes "init_error". Row names must stay distinct
                                 // after this replacement, as duplicate test names are rejected.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(ZstdDecode, InvalidArgumentsCallNothing) {
    Bytes input = kStream;
    Bytes out(kTextLen, kUntouched);
    // The lengths are zero in each call, so a null input or output pointer has to be refused even
    // when no byte would pass through it. Each entry of the list below spoils a single argument.
    const auto call = [&](const std::uint8_t* in, std::uint8_t* dst, std::size_t chunk,
                          vesk_decompressor_create_fn c, vesk_decompressor_free_fn f,
                          vesk_decompressor_init_fn i, vesk_decompressor_decompress_fn d,
                          vesk_decompressor_is_error_fn e) {
        fake = FakeLog{};
        return vesk_structured_text_zstd_decode(in, 0, 0, dst, 0, chunk, c, f, i, d, e);
    };
    const auto* in = input.data();
    auto* dst = out.data();
    const vesk_status statuses[] = {
        call(nullptr, dst, 4, fake_create, fake_free, fake_init, fake_decompress, fake_is_error),
        call(in, nullptr, 4, fake_create, fake_free, fake_init, fake_decompress, fake_is_error),
        call(in, dst, 0, fake_create, fake_free, fake_init, fake_decompress, fake_is_error),
        call(in, dst, kMaxChunk + 1, fake_create, fake_free, fake_init, fake_decompress,
             fake_is_error),
        call(in, dst, 4, nullptr, fake_free, fake_init, fake_decompress, fake_is_error),
        call(in, dst, 4, fake_create, nullptr, fake_init, fake_decompress, fake_is_error),
        call(in, dst, 4, fake_create, fake_free, nullptr, fake_decompress, fake_is_error),
        call(in, dst, 4, fake_create, fake_free, fake_init, nullptr, fake_is_error),
        call(in, dst, 4, fake_create, fake_free, fake_init, fake_decompress, nullptr),
    };
    for (const vesk_status status : statuses) EXPECT_EQ(status, STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(fake.calls, "");

    // The bounds themselves are accepted.
    for (const std::size_t chunk : {std::size_t{1}, kMaxChunk}) {
        EXPECT_EQ(
            run_fake({.frame_len = kStream.size()}, input, kStream.size(), out, kTextLen, chunk),
            STATUS_OK);
    }
}

// The scratch buffer has a minimum of 1 byte, so the decoder can still ask for output. The first
// byte that arrives already exceeds a stated length of 0, and decoding stops after one decompress
// call.
TEST(ZstdDecode, StxLenZeroGivesAOneByteScratchBufferAndFails) {
    Bytes out(kTextLen, kUntouched);
    EXPECT_EQ(run_fake({.frame_len = kStream.size()}, kStream, 0, out, kTextLen, 4096),
              STATUS_MALFORMED_INPUT);
    EXPECT_EQ(fake.capacities, std::vector<std::size_t>{1});
    EXPECT_TRUE(std::regex_match(fake.calls, std::regex("CIEDEF"))) << fake.calls;
}

TEST(ZstdDecode, EmptyChunksAreFedAndDoNotStall) {
    // A decompressor that sometimes consumes input without giving output.
    Bytes out(kTextLen, kUntouched);
    EXPECT_EQ(run_fake({.frame_len = kStream.size(), .max_per_call = 1}, kStream, kStream.size(),
                       out, kTextLen, 1),
              STATUS_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), kText);
}

TEST(ZstdDecodeDeathTest, OutputPositionPastTheBufferEndsTheProcess) {
    Bytes out(kTextLen, kUntouched);
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is searched for in what the child writes to stderr.
    EXPECT_DEATH(run_fake({.frame_len = kStream.size(), .overrun = true}, kStream, kStream.size(),
                          out, kTextLen, 4),
                 "internal check failed: decompressor_output_within_scratch_buffer");
}

// ---------------------------------------------------------------------------
// The real Zstandard library, passed in as a host would.

vesk_status zstd_decode(const Bytes& frame, std::size_t stx_len, Bytes& out, std::size_t output_len,
                        std::size_t chunk_size) {
    // data() of an empty vector may be null, and a null input is reported as
    // STATUS_INVALID_ARGUMENT. The "no input" case needs a valid pointer with length 0 to get
    // STATUS_MALFORMED_INPUT instead.
    static const std::uint8_t kNoInput = 0;  // input must be non-null even when empty
    return vesk_test::zstd_host_decode(frame.empty() ? &kNoInput : frame.data(), frame.size(),
                                       stx_len, out.data(), output_len, chunk_size);
}

Bytes compress(const Bytes& data, int level = 3) {
    Bytes frame(ZSTD_compressBound(data.size()));
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_FALSE(ZSTD_isError(n));
    // Cuts the buffer from its worst-case size to the real frame. Leftover bytes would reach the
    // decoder as data behind the frame and be refused.
    frame.resize(n);
    return frame;
}

constexpr std::size_t kChunkSizes[] = {1, 2, 7, 4096, kMaxChunk};

// Takes the one-shot decoder's text as the reference, so the result must not depend on where the
// chunk boundaries fall.
TEST(ZstdDecode, RealFramesDecodeLikeTheOneShotDecoderAtEveryChunkSize) {
    // A fixed seed repeats the same sequence on each run, so the round number in a failure message
    // is enough to find the stream again.
    std::mt19937_64 rng(424242);
    vesk_test::GeneratorLimits limits;
    limits.max_body_units = 300;
    for (int round = 0; round < 40; ++round) {
        const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng, limits);
        const Bytes frame = compress(g.stream);
        Bytes one_shot;
        ASSERT_EQ(vesk_test::decode_one_shot(g.stream, g.text.size(), one_shot), STATUS_OK);
        for (const std::size_t chunk : kChunkSizes) {
            // The extra byte is a guard: it must survive the decode, and it is cut off before the
            // texts are compared.
            Bytes out(g.text.size() + 1, kUntouched);
            ASSERT_EQ(zstd_decode(frame, g.stream.size(), out, g.text.size(), chunk), STATUS_OK)
                << "round " << round << " chunk " << chunk;
            EXPECT_EQ(out.back(), kUntouched);
            out.resize(g.text.size());
            EXPECT_EQ(out, one_shot);
        }
    }
}

// The frames themselves are intact and only the stream inside is mutated, so the chunked decoder
// must return the very status that the one-shot decoder gives. No status is fixed in advance, and
// a mutated stream that still decodes is accepted.
TEST(ZstdDecode, RealFramesOfBrokenStreamsGetTheOneShotVerdict) {
    std::mt19937_64 rng(31337);
    vesk_test::GeneratorLimits limits;
    limits.max_body_units = 200;
    for (int round = 0; round < 150; ++round) {
        const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng, limits);
        const Bytes stream = vesk_test::mutate(g, rng);
        const Bytes frame = compress(stream);
        // Every fourth round states one byte more than the generated text has. As 4 and 5 share no
        // factor, each of the five chunk sizes meets this variation within 20 rounds.
        const std::size_t output_len = g.text.size() + (round % 4 == 1 ? 1 : 0);
        Bytes one_shot;
        const vesk_status verdict = vesk_test::decode_one_shot(stream, output_len, one_shot);
        // The 5 must equal the number of entries in kChunkSizes; a larger value would index past
        // the array.
        const std::size_t chunk = kChunkSizes[static_cast<std::size_t>(round) % 5];
        Bytes out(output_len + 1, kUntouched);
        EXPECT_EQ(zstd_decode(frame, stream.size(), out, output_len, chunk), verdict)
            << "round " << round << " chunk " << chunk;
        EXPECT_EQ(out.back(), kUntouched);
        if (verdict == STATUS_OK) {
            EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, one_shot.begin()));
        }
    }
}

TEST(ZstdDecode, RealFrameBoundaries) {
    std::mt19937_64 rng(5);
    const vesk_test::GeneratedStream g = vesk_test::generate_valid_stream(rng);
    // With an empty text, text_len - 1 below would wrap around to a huge output length.
    ASSERT_GT(g.text.size(), 0u);
    const Bytes frame = compress(g.stream);
    const std::size_t stx_len = g.stream.size();
    const std::size_t text_len = g.text.size();

    struct Case {
        const char* name;
        Bytes input;
        std::size_t stx_len;
        std::size_t output_len;
        vesk_status status;
        // False means only that the text is not compared, since the decode may stop partway and
        // leave a prefix.
        bool full_text;  // the whole text stands in output afterwards
    };
    Bytes trailing = frame;
    trailing.push_back(0);
    Bytes two_frames = frame;
    two_frames.insert(two_frames.end(), frame.begin(), frame.end());
    const Bytes truncated(frame.begin(), frame.end() - 4);
    Bytes corrupt = frame;
    // The real library reports an unknown magic number as an error, hence
    // STATUS_DECOMPRESSOR_FAILED here, while a frame cut short is no library error and ends as
    // STATUS_MALFORMED_INPUT.
    corrupt[0] ^= 0xFF;  // no frame magic
    const Case cases[] = {
        {"exact", frame, stx_len, text_len, STATUS_OK, true},
        {"trailing byte", trailing, stx_len, text_len, STATUS_MALFORMED_INPUT, true},
        {"second frame", two_frames, stx_len, text_len, STATUS_MALFORMED_INPUT, true},
        {"truncated frame", truncated, stx_len, text_len, STATUS_MALFORMED_INPUT, false},
        {"not a frame", corrupt, stx_len, text_len, STATUS_DECOMPRESSOR_FAILED, false},
        {"no input", {}, stx_len, text_len, STATUS_MALFORMED_INPUT, false},
        {"stx_len one more", frame, stx_len + 1, text_len, STATUS_MALFORMED_INPUT, true},
        {"stx_len one less", frame, stx_len - 1, text_len, STATUS_MALFORMED_INPUT, false},
        {"stx_len below the header", frame, 5, text_len, STATUS_MALFORMED_INPUT, false},
        {"output_len one more", frame, stx_len, text_len + 1, STATUS_MALFORMED_INPUT, true},
        {"output_len one less", frame, stx_len, text_len - 1, STATUS_MALFORMED_INPUT, false},
    };
    for (const Case& c : cases) {
        // The small size splits the stream into many pieces, while the large one can take much
        // more of it in a single call.
        for (const std::size_t chunk : {std::size_t{7}, std::size_t{65536}}) {
            Bytes out(text_len + 2, kUntouched);
            EXPECT_EQ(zstd_decode(c.input, c.stx_len, out, c.output_len, chunk), c.status)
                << c.name << ", chunk " << chunk;
            if (c.full_text) {
                EXPECT_TRUE(std::equal(g.text.begin(), g.text.end(), out.begin())) << c.name;
            }
            // Never a byte past output_len.
            for (std::size_t i = c.output_len; i < out.size(); ++i) {
                ASSERT_EQ(out[i], kUntouched) << c.name << ": byte " << i;
            }
        }
    }
}

TEST(ZstdDecode, SmallestStreamAndContentThatIsNotStx1) {
    const Bytes smallest = {'S', 'T', 'X', '1', 0, 0};
    // One byte although output_len is 0: it gives a non-null pointer and reveals any write.
    Bytes out(1, kUntouched);
    EXPECT_EQ(zstd_decode(compress(smallest), 6, out, 0, 1), STATUS_OK);
    EXPECT_EQ(out[0], kUntouched);

    // Both streams are wrapped in valid frames, so the refusal must come from the content and not
    // from the decompressor. The first changes the fourth byte from '1' to '2'; the second has 0,
    // 255 where kStream has 0, 1 ahead of its single entry.
    const Bytes not_stx = {'S', 'T', 'X', '2', 0, 0};
    const Bytes too_many = {'S', 'T', 'X', '1', 0, 255};
    EXPECT_EQ(zstd_decode(compress(not_stx), 6, out, 0, 4096), STATUS_MALFORMED_INPUT);
    EXPECT_EQ(zstd_decode(compress(too_many), 6, out, 0, 4096), STATUS_MALFORMED_INPUT);
}

}  // namespace
