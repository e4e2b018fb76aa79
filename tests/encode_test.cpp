#include "stx/encode/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guarded_buffer.hpp"
#include "plain_encoder.hpp"
#include "stx/encode/scan_kernels.hpp"
#include "stx/encode/windows.hpp"
#include "stx/format.hpp"
#include "vesk_native.h"

namespace vesk::stx {

// Test names and messages show a kernel by its name.
void PrintTo(const ScanKernel& kernel, std::ostream* os) {
    *os << kernel.name;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::uint8_t kSentinel = 0xA5;
constexpr std::size_t kUntouchedLength = 0xDEADBEEF;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes repeat(const Bytes& part, std::size_t times) {
    Bytes all;
    for (std::size_t i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Header with `count` entries, then the entries.
Bytes header(std::initializer_list<std::string_view> entries) {
    Bytes out = {'S', 'T', 'X', '1', 0x00, static_cast<std::uint8_t>(entries.size())};
    for (std::string_view entry : entries) {
        out.push_back(static_cast<std::uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

// Never null, also for an empty vector: a null pointer is an argument error.
const std::uint8_t* data_of(const Bytes& bytes) {
    static const std::uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}
std::uint8_t* data_of(Bytes& bytes) {
    static std::uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
}

Bytes bytes_of(const OutputBuffer& stream) {
    return Bytes(stream.data(), stream.data() + stream.size());
}

std::size_t escapes_in(const Bytes& input) {
    return static_cast<std::size_t>(std::count(input.begin(), input.end(), 0xFF));
}

// Encodes through the export with room to spare. The input sits in a block of
// exactly its size, so that a sanitizer sees any read past its end.
Bytes encode(const Bytes& input, std::size_t max_entries, std::size_t sample_bytes) {
    const std::unique_ptr<std::uint8_t[]> exact(
        new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
    std::copy(input.begin(), input.end(), exact.get());
    Bytes out(input.size() + kHeaderSize + escapes_in(input), kSentinel);
    std::size_t out_len = kUntouchedLength;
    const vesk_status status = vesk_structured_text_encode(
        exact.get(), input.size(), max_entries, sample_bytes, out.data(), out.size(), &out_len);
    EXPECT_EQ(status, STATUS_OK);
    if (status != STATUS_OK) return {};
    EXPECT_LE(out_len, out.size());
    out.resize(out_len);
    return out;
}

Bytes foo_bar_input() {
    return concat({repeat(bytes("foo_bar "), 3), bytes("x "), Bytes{0xFF}, bytes(" y")});
}

TEST(Encode, FooBarWorkedExample) {
    const Bytes input = foo_bar_input();
    ASSERT_EQ(input.size(), 29u);
    const Bytes expected =
        concat({header({"foo_bar"}), Bytes{0xFF, 0x00, 0x20, 0xFF, 0x00, 0x20, 0xFF, 0x00, 0x20,
                                           0x78, 0x20, 0xFF, 0xFE, 0x20, 0x79}});
    ASSERT_EQ(expected.size(), 29u);
    EXPECT_EQ(encode(input, 10, 0), expected);
}

// The stream is delivered only whole: one byte short leaves the caller's
// buffer and length exactly as they were.
TEST(Encode, OutputCapacityExactAndOneShort) {
    struct Case {
        Bytes input;
        std::size_t max_entries;
        std::size_t stream_len;
    };
    for (const Case& c : {Case{foo_bar_input(), 10, 29}, Case{Bytes{}, 10, 6},
                          Case{bytes("plain text"), 0, 16}, Case{Bytes(3, 0xFF), 254, 12}}) {
        const Bytes expected = encode(c.input, c.max_entries, 0);
        ASSERT_EQ(expected.size(), c.stream_len);
        for (std::size_t cap : {c.stream_len, c.stream_len + 1, c.stream_len + 100}) {
            Bytes out(cap, kSentinel);
            std::size_t out_len = kUntouchedLength;
            EXPECT_EQ(vesk_structured_text_encode(data_of(c.input), c.input.size(), c.max_entries,
                                                  0, out.data(), cap, &out_len),
                      STATUS_OK);
            EXPECT_EQ(out_len, c.stream_len);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.stream_len),
                                    out.end(), [](std::uint8_t b) { return b == kSentinel; }));
        }
        for (std::size_t cap : {c.stream_len - 1, std::size_t{0}}) {
            Bytes out(c.stream_len, kSentinel);
            std::size_t out_len = kUntouchedLength;
            EXPECT_EQ(vesk_structured_text_encode(data_of(c.input), c.input.size(), c.max_entries,
                                                  0, out.data(), cap, &out_len),
                      STATUS_OUTPUT_TOO_SMALL);
            EXPECT_EQ(out_len, kUntouchedLength);
            EXPECT_TRUE(
                std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kSentinel; }));
        }
    }
}

TEST(Encode, NullPointersAreRejectedBeforeAnything) {
    const Bytes input = bytes("abc abc abc abc abc");
    Bytes out(64, kSentinel);
    std::size_t out_len = kUntouchedLength;
    EXPECT_EQ(vesk_structured_text_encode(nullptr, 0, 10, 0, out.data(), out.size(), &out_len),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_encode(input.data(), input.size(), 10, 0, nullptr, 0, &out_len),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_encode(input.data(), input.size(), 10, 0, out.data(), out.size(),
                                          nullptr),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(vesk_structured_text_encode(nullptr, 0, 0, 0, nullptr, 0, nullptr),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out_len, kUntouchedLength);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == kSentinel; }));
}

struct StreamCase {
    const char* name;
    Bytes input;
    std::size_t max_entries;
    Bytes expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(EncodeStream, WritesExactlyThisStream) {
    EXPECT_EQ(encode(GetParam().input, GetParam().max_entries, 0), GetParam().expected);
}

const std::string a63(63, 'a'), a64(64, 'a'), a36(36, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeStream,
    testing::Values(
        StreamCase{"empty", {}, 254, header({})},
        StreamCase{"no_entries_allowed", repeat(bytes("abc "), 9), 0,
                   concat({header({}), repeat(bytes("abc "), 9)})},
        StreamCase{"only_escapes", Bytes(4, 0xFF), 254,
                   concat({header({}), repeat(Bytes{0xFF, 0xFE}, 4)})},
        StreamCase{"fe_stays_literal", Bytes{0xFE, 0xFF, 0xFE, 0x00}, 254,
                   concat({header({}), Bytes{0xFE, 0xFF, 0xFE, 0xFE, 0x00}})},
        // Runs of 63 to 130 letters, five times each, and what their pieces become.
        StreamCase{"run_63", repeat(bytes(a63 + " "), 5), 254,
                   concat({header({a63}), repeat(Bytes{0xFF, 0x00, ' '}, 5)})},
        StreamCase{"run_64", repeat(bytes(a64 + " "), 5), 254,
                   concat({header({a64}), repeat(Bytes{0xFF, 0x00, ' '}, 5)})},
        StreamCase{"run_65", repeat(bytes(a64 + "a "), 5), 254,
                   concat({header({a64}), repeat(Bytes{0xFF, 0x00, 'a', ' '}, 5)})},
        StreamCase{"run_100", repeat(bytes(a64 + a36 + " "), 5), 254,
                   concat({header({a64, a36}), repeat(Bytes{0xFF, 0x00, 0xFF, 0x01, ' '}, 5)})},
        StreamCase{
            "run_130", repeat(bytes(a64 + a64 + "aa "), 5), 254,
            concat({header({a64}), repeat(Bytes{0xFF, 0x00, 0xFF, 0x00, 'a', 'a', ' '}, 5)})},
        StreamCase{"digits_before_letters", repeat(bytes("9abc 2nd_pass "), 5), 254,
                   concat({header({"nd_pass", "abc"}),
                           repeat(Bytes{'9', 0xFF, 0x01, ' ', '2', 0xFF, 0x00, ' '}, 5)})},
        // Only whole tokens are replaced: abcd and ab stay as they are.
        StreamCase{"whole_tokens_only", bytes("abc abc abc abc abc abcd ab"), 254,
                   concat({header({"abc"}), repeat(Bytes{0xFF, 0x00, ' '}, 5), bytes("abcd ab")})},
        // The lead byte of a two-byte UTF-8 sequence ends the run: caf is a token.
        StreamCase{
            "non_ascii", repeat(bytes("caf\xc3\xa9 na\xc3\xafve "), 5), 254,
            concat({header({"caf"}),
                    repeat(concat({Bytes{0xFF, 0x00}, bytes("\xc3\xa9 na\xc3\xafve ")}), 5)})},
        StreamCase{
            "max_entries_one", repeat(bytes("alpha_beta gamma_delta gamma_delta "), 3), 1,
            concat({header({"gamma_delta"}),
                    repeat(concat({bytes("alpha_beta "), Bytes{0xFF, 0x00, ' ', 0xFF, 0x00, ' '}}),
                           3)})}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(Encode, OnlyEscapeBytesDoubleInLength) {
    for (std::size_t n : {1, 2, 3, 100, 4096}) {
        const Bytes input(n, 0xFF);
        for (std::size_t sample : {std::size_t{0}, std::size_t{1}, n - 1}) {
            const Bytes stream = encode(input, 254, sample);
            ASSERT_EQ(stream.size(), 6 + 2 * n);
            EXPECT_EQ(stream, concat({header({}), repeat(Bytes{0xFF, 0xFE}, n)}));
        }
    }
}

TEST(Encode, SampledTokensAreReplacedEverywhereAndUnsampledOnesNever) {
    // n = 1000, S = 300: windows [0,100), [450,550), [900,1000).
    std::string text(1000, ' ');
    for (std::size_t at : {10, 40, 70, 460, 500, 910, 950}) text.replace(at, 5, "inner");
    for (std::size_t at : {200, 300, 600, 700, 800}) text.replace(at, 5, "outer");
    text.replace(150, 5, "inner");  // outside the windows, replaced all the same
    const Bytes input = bytes(text);

    const Bytes sampled = encode(input, 254, 300);
    const Bytes expected_head = header({"inner"});
    ASSERT_GE(sampled.size(), expected_head.size());
    EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), sampled.begin()));
    // Eight references, and outer left as text five times.
    EXPECT_EQ(sampled.size(), expected_head.size() + input.size() - 8 * 3);
    const std::string body(sampled.begin() + static_cast<std::ptrdiff_t>(expected_head.size()),
                           sampled.end());
    EXPECT_EQ(std::count(body.begin(), body.end(), '\xff'), 8);

    // Counted over the whole text, outer pays for itself too.
    EXPECT_EQ(encode(input, 254, 0)[5], 2);
}

TEST(Encode, OutputBufferNeverGrowsWithoutEscapeBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::string text;
        while (text.size() < 2000) {
            text += "tok" + std::to_string(rng() % 20) + (rng() % 3 == 0 ? "\n" : " ");
        }
        for (std::size_t sample : {std::size_t{0}, std::size_t{3}, std::size_t{600}}) {
            const OutputBuffer stream = encode_stream(
                reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 254, sample);
            EXPECT_EQ(stream.capacity(), text.size() + kHeaderSize);
            EXPECT_LE(stream.size(), text.size() + kHeaderSize);
        }
    }
}

// Text with every kind of byte the encoder treats apart, and plenty of
// recurring tokens so that dictionaries fill.
Bytes generated_text(std::mt19937& rng, std::size_t length) {
    static const char* const kWords[] = {"int",      "return",    "self", "value", "x",   "id",
                                         "_private", "CamelCase", "i18n", "n2",    "abc", "abcd"};
    Bytes text;
    while (text.size() < length) {
        switch (rng() % 10) {
            case 0:
                text.push_back(0xFF);
                break;
            case 1:
                text.push_back(static_cast<std::uint8_t>(0x80 + rng() % 0x80));
                break;
            case 2:
                text.insert(text.end(), rng() % 150 + 1,
                            static_cast<std::uint8_t>('a' + rng() % 3));
                break;
            case 3:
                text.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
                break;
            case 4: {
                // A token unique to this spot.
                std::string unique = std::to_string(rng());
                unique.insert(unique.begin(), 'u');
                text.insert(text.end(), unique.begin(), unique.end());
                break;
            }
            default: {
                const std::string_view word = kWords[rng() % std::size(kWords)];
                text.insert(text.end(), word.begin(), word.end());
                break;
            }
        }
        text.push_back(" (.\n\0"[rng() % 5]);
    }
    text.resize(length);
    return text;
}

void expect_decodes_back(const Bytes& stream, const Bytes& input) {
    Bytes decoded(input.size(), kSentinel);
    ASSERT_EQ(
        vesk_structured_text_decode(stream.data(), stream.size(), data_of(decoded), decoded.size()),
        STATUS_OK);
    ASSERT_EQ(decoded, input);

    Bytes main_channel(stream.size()), index_channel(stream.size() / 2 + 1);
    std::size_t main_len = 0, index_len = 0;
    ASSERT_EQ(vesk_structured_text_split_channels(
                  stream.data(), stream.size(), main_channel.data(), main_channel.size(), &main_len,
                  index_channel.data(), index_channel.size(), &index_len),
              STATUS_OK);
    Bytes from_channels(input.size(), kSentinel);
    ASSERT_EQ(vesk_structured_text_decode_channels(main_channel.data(), main_len,
                                                   index_channel.data(), index_len,
                                                   data_of(from_channels), from_channels.size()),
              STATUS_OK);
    ASSERT_EQ(from_channels, input);
}

// The stream of `input` through both loops of `kernel`, with the body
// replaying the sample windows and scanning them, against the plain encoder's.
void expect_plain_stream(const ScanKernel& kernel, const std::uint8_t* input, std::size_t n,
                         std::size_t max_entries, std::size_t sample) {
    const Bytes expected =
        testing_support::plain_encode(Bytes(input, input + n), max_entries, sample);
    for (BodyTokens tokens : {BodyTokens::kReplayWhenCounted, BodyTokens::kScan}) {
        EXPECT_EQ(bytes_of(encode_stream(input, n, max_entries, sample, tokens, &kernel)), expected)
            << kernel.name << " max_entries " << max_entries << " sample " << sample
            << (tokens == BodyTokens::kScan ? " scanned" : " replayed");
    }
}

TEST(Encode, RoundTripsThroughEveryDecoder) {
    std::mt19937 rng(2024);
    for (std::size_t length : {0, 1, 2, 3, 5, 17, 64, 65, 300, 1000, 5000, 20000}) {
        for (int variant = 0; variant < 3; ++variant) {
            const Bytes input = generated_text(rng, length);
            const std::size_t n = input.size();
            for (std::size_t max_entries : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                                            std::size_t{17}, std::size_t{254}, kNoLimit}) {
                for (std::size_t sample :
                     {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, n - 1, n,
                      n + 1, n / 2, n / 3 + 1, std::size_t{100}}) {
                    SCOPED_TRACE(testing::Message()
                                 << "length " << n << " variant " << variant << " max_entries "
                                 << max_entries << " sample " << sample);
                    const Bytes stream = encode(input, max_entries, sample);
                    ASSERT_GE(stream.size(), kHeaderSize);
                    const std::size_t entries = stream[5];
                    EXPECT_EQ(stream[4], 0);
                    EXPECT_LE(entries, std::min<std::size_t>(max_entries, 254));
                    EXPECT_LE(stream.size() + entries, n + kHeaderSize + escapes_in(input));
                    expect_decodes_back(stream, input);
                }
            }
        }
    }
}

// Identifier-heavy text from a large vocabulary with Zipf-like use: more than
// 254 candidates, ties in gain and count, long tokens that share their first
// and last 8 bytes, runs longer than 64 bytes and digits ahead of letters.
Bytes vocabulary_text(std::mt19937& rng, std::size_t length) {
    std::vector<std::string> words;
    for (int i = 0; i < 600; ++i) {
        switch (i % 4) {
            case 0:
                words.push_back("w" + std::to_string(i * 7919 % 1000));
                break;
            case 1:
                words.push_back("prefix__" + std::to_string(i) + "_mid_" + "__suffix");
                break;
            case 2:
                words.push_back(std::string(static_cast<std::size_t>(3 + i % 9),
                                            static_cast<char>('a' + i % 26)));
                break;
            default:
                words.push_back("Mixed_" + std::to_string(i) + "_Case");
                break;
        }
    }
    Bytes text;
    while (text.size() < length) {
        const std::size_t pick = rng() % 8 == 0 ? rng() % words.size() : rng() % (rng() % 64 + 1);
        const std::string& word = words[pick];
        if (rng() % 50 == 0) text.insert(text.end(), 3, '7');  // digits, then the word
        text.insert(text.end(), word.begin(), word.end());
        if (rng() % 40 == 0) {  // a run past 64 bytes
            text.insert(text.end(), word.begin(), word.end());
            text.insert(text.end(), 60, 'z');
        }
        text.push_back(" \n(,.:"[rng() % 7]);
    }
    return text;
}

// Byte for byte the stream of the plain encoder, for texts of every kind and
// sizes up to a few 64 KiB blocks, every cut and many sample budgets.
TEST(Encode, MatchesThePlainEncoderByteForByte) {
    std::mt19937 rng(31337);
    for (std::size_t length : {0, 1, 40, 700, 5000, 70000}) {
        for (int variant = 0; variant < 4; ++variant) {
            const Bytes input =
                variant % 2 == 0 ? generated_text(rng, length) : vocabulary_text(rng, length);
            const std::size_t n = input.size();
            for (std::size_t max_entries :
                 {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{254}, kNoLimit}) {
                for (std::size_t sample :
                     {std::size_t{0}, std::size_t{2}, n / 3, n / 2 + 1, n - 1, std::size_t{1000}}) {
                    ASSERT_EQ(encode(input, max_entries, sample),
                              testing_support::plain_encode(input, max_entries, sample))
                        << "length " << n << " variant " << variant << " max_entries "
                        << max_entries << " sample " << sample;
                }
            }
        }
    }
}

// The body pass looks for 0xFF a stretch at a time rather than over the
// whole input first: text free of 0xFF for longer than such a stretch, then
// 0xFF bytes alone, beside tokens and inside a literal run, must come out as
// the plain encoder writes them, through both body loops.
TEST(Encode, EscapesFarIntoTheInputAfterLongTextWithout) {
    std::mt19937 rng(4242);
    const Bytes text = vocabulary_text(rng, 300000);
    ASSERT_EQ(std::count(text.begin(), text.end(), 0xFF), 0);
    const struct {
        const char* what;
        std::vector<std::size_t> at;
    } cases[] = {
        {"none", {}},
        {"one past 64 KiB", {70001}},
        {"on 64 KiB boundaries", {65535, 65536, 131072, 131073}},
        {"a pair, then far apart", {100000, 100001, 250000, 299999}},
    };
    for (const auto& c : cases) {
        Bytes input = text;
        for (std::size_t at : c.at) input[at] = 0xFF;
        const Bytes expected = testing_support::plain_encode(input, 254, 0);
        EXPECT_EQ(encode(input, 254, 0), expected) << c.what;
        for (const ScanKernel& kernel : scan_kernels()) {
            if (!kernel.supported) continue;
            expect_plain_stream(kernel, input.data(), input.size(), 254, 20000);
        }
    }
}

// Where the body pass scans rather than replays, it learns of each 0xFF from
// the scan's block compares, a block ahead of the tokens, instead of looking
// for it. 0xFF bytes at the edges of a scanned stretch (the first byte, the
// last bytes of the window before), on and beside its block boundaries, right
// after a token, after a run too long for one token, in a gap longer than a
// block, several to a block, and in the input's last bytes, where the pass
// writes by its slow path: each must come out as the plain encoder writes it.
TEST(Encode, EscapesWhereTheScanMeetsThem) {
    std::mt19937 rng(8086);
    Bytes text = vocabulary_text(rng, 40000);
    const std::size_t sample = 6000;
    const SampleWindows windows = sample_windows(text.data(), text.size(), sample);
    ASSERT_EQ(windows.count, 3u);
    const std::size_t lo = windows.ranges[0].hi;  // where the first scanned stretch starts
    const std::size_t second = windows.ranges[1].hi;
    ASSERT_GT(windows.ranges[1].lo, lo + 2000);
    // Inside the first stretch: a run of 100 letters, then 200 spaces.
    const std::size_t run = lo + 1000;
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(run), 100, 'q');
    text[run - 1] = ' ';
    const std::size_t gap = run + 100;
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(gap), 200, ' ');
    std::size_t token_end = lo + 500;  // the byte after a token
    while (!(text[token_end - 1] >= 'a' && text[token_end - 1] <= 'z' &&
             (text[token_end] == ' ' || text[token_end] == '\n'))) {
        ++token_end;
    }
    std::vector<std::size_t> every_97th;
    for (std::size_t at = second; at < windows.ranges[2].lo; at += 97) every_97th.push_back(at);
    const std::size_t n = text.size();
    const struct {
        const char* what;
        std::vector<std::size_t> at;
    } cases[] = {
        {"a stretch's first byte", {lo}},
        {"the last bytes before it", {lo - 2, lo - 1}},
        {"block boundaries", {lo + 63, lo + 64, lo + 128, second + 64}},
        {"right after a token", {token_end}},
        {"after a long run", {run + 100, run + 101}},
        {"inside a long gap", {gap + 150}},
        {"three to a block", {lo + 300, lo + 301, lo + 330}},
        {"the last bytes", {n - 70, n - 2, n - 1}},
        {"every 97th byte of a stretch", every_97th},
    };
    for (const auto& c : cases) {
        Bytes input = text;
        for (std::size_t at : c.at) input[at] = 0xFF;
        for (const ScanKernel& kernel : scan_kernels()) {
            if (!kernel.supported) continue;
            SCOPED_TRACE(c.what);
            expect_plain_stream(kernel, input.data(), n, 254, sample);
            expect_plain_stream(kernel, input.data(), n, 254, 0);
        }
    }
}

// Tokens of more than 16 bytes that share their first and last 8 bytes and
// differ in one byte between them: the encoder's tables find a token by its
// ends first. Each variant's count (1 to 3) decides whether it is an entry and
// where it ranks, so counts merged between variants change the stream, and a
// variant counted once must keep its bytes, not take the reference of an
// entry with the same ends.
TEST(Encode, LongTokensThatDifferOnlyBetweenTheirEnds) {
    for (std::size_t length : {17, 18, 24, 25, 64}) {
        const std::string base = "Ends_ab_" + std::string(length - 16, 'm') + "_ab_Ends";
        ASSERT_EQ(base.size(), length);
        std::string text;
        for (std::size_t round = 0; round < 4; ++round) {
            text += base + " ";
            for (std::size_t at = 8; at < length - 8; ++at) {
                for (const char other : {'X', '7'}) {
                    if (round > (at + static_cast<std::size_t>(other)) % 3) continue;
                    std::string variant = base;
                    variant[at] = other;
                    text += variant + "\n";
                }
            }
        }
        const Bytes input = bytes(text);
        for (std::size_t max_entries : {std::size_t{3}, std::size_t{254}}) {
            SCOPED_TRACE(testing::Message() << "length " << length);
            for (const ScanKernel& kernel : scan_kernels()) {
                if (kernel.supported) {
                    expect_plain_stream(kernel, input.data(), input.size(), max_entries, 0);
                }
            }
            expect_decodes_back(encode(input, max_entries, 0), input);
        }
    }
}

// The body pass replays the tokens that counting met in the sample windows and
// scans only the rest; scanning everything must give the very same stream.
TEST(Encode, ReplayedAndScannedBodiesAgree) {
    std::mt19937 rng(77);
    for (std::size_t length : {0, 10, 100, 1000, 30000}) {
        for (int variant = 0; variant < 4; ++variant) {
            // Spread out, since the replay is kept only for sparse enough tokens.
            Bytes input;
            for (std::uint8_t b : generated_text(rng, length)) {
                input.push_back(b);
                if (b == ' ') input.insert(input.end(), variant * 4, ' ');
            }
            const std::size_t n = input.size();
            for (std::size_t max_entries : {std::size_t{1}, std::size_t{30}, kNoLimit}) {
                for (std::size_t sample :
                     {std::size_t{0}, std::size_t{1}, std::size_t{5}, n / 3, n / 2, n - 1}) {
                    const OutputBuffer replayed =
                        encode_stream(data_of(input), n, max_entries, sample);
                    const OutputBuffer scanned =
                        encode_stream(data_of(input), n, max_entries, sample, BodyTokens::kScan);
                    ASSERT_EQ(bytes_of(replayed), bytes_of(scanned))
                        << "length " << n << " max_entries " << max_entries << " sample " << sample;
                }
            }
        }
    }
}

// Counting logs each token with its distance from the end of the one before,
// and the body replays the log: distances on either side of what one record
// holds, and of twice that, must put every token back in its place, whether
// the whole text is one window or the windows leave gaps to scan.
TEST(Encode, ReplayedTokensKeepTheirPlaceAcrossLongGaps) {
    for (std::size_t gap : {62, 63, 64, 65, 66, 127, 128}) {
        // Filler without tokens: spaces around runs of two word bytes.
        std::string filler(gap, ' ');
        for (std::size_t k = 1; k + 1 < gap; ++k) filler[k] = " x1."[k % 4];
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text += filler;
            switch (i % 3) {
                case 0:
                    text += "alpha_beta";
                    break;
                case 1:
                    text += "gamma";
                    break;
                default:
                    text += std::string("solo_") + static_cast<char>('a' + i % 26);
                    break;
            }
        }
        const Bytes input = bytes(text);
        const std::size_t n = input.size();
        for (std::size_t sample : {std::size_t{0}, n / 2}) {
            SCOPED_TRACE(testing::Message() << "gap " << gap << " sample " << sample);
            const Bytes expected = testing_support::plain_encode(input, 254, sample);
            ASSERT_GT(expected[5], 0);
            EXPECT_EQ(bytes_of(encode_stream(input.data(), n, 254, sample)), expected);
            EXPECT_EQ(bytes_of(encode_stream(input.data(), n, 254, sample, BodyTokens::kScan)),
                      expected);
            expect_decodes_back(expected, input);
        }
    }
}

// Every build of the scanning body loop this CPU can run writes the plain
// encoder's stream, whether the body replays the sample windows or scans them.
class ScanKernelTest : public ::testing::TestWithParam<ScanKernel> {};

TEST_P(ScanKernelTest, MatchesThePlainEncoder) {
    const ScanKernel& kernel = GetParam();
    if (!kernel.supported) GTEST_SKIP() << kernel.name << " not supported by this CPU";
    std::mt19937 rng(4242);
    for (std::size_t length : {0, 63, 64, 65, 3000, 70000}) {
        for (int variant = 0; variant < 4; ++variant) {
            const Bytes input =
                variant % 2 == 0 ? generated_text(rng, length) : vocabulary_text(rng, length);
            const std::size_t n = input.size();
            for (std::size_t max_entries : {std::size_t{1}, std::size_t{254}}) {
                for (std::size_t sample : {std::size_t{0}, n / 3}) {
                    const Bytes expected =
                        testing_support::plain_encode(input, max_entries, sample);
                    for (BodyTokens tokens : {BodyTokens::kReplayWhenCounted, BodyTokens::kScan}) {
                        const OutputBuffer stream =
                            encode_stream(data_of(input), n, max_entries, sample, tokens, &kernel);
                        ASSERT_EQ(bytes_of(stream), expected)
                            << "length " << n << " variant " << variant << " max_entries "
                            << max_entries << " sample " << sample;
                    }
                }
            }
        }
    }
}

// Bytes just outside the word classes between word bytes ('@' '[' '`' '{'
// around the letters, '/' ':' around the digits, '^' below the underscore,
// and bytes that differ from a letter or digit only in the top bit), and the
// classes' own edge bytes, at every offset in a block: a class range one byte
// too wide or too narrow in a kernel's classifier makes tokens of them or
// breaks tokens apart, and the fragments recur often enough for any token
// among them to become an entry.
TEST_P(ScanKernelTest, BytesBesideTheWordClassesEndRuns) {
    const ScanKernel& kernel = GetParam();
    if (!kernel.supported) GTEST_SKIP() << kernel.name << " not supported by this CPU";
    std::vector<std::string> fragments = {"AZaz_09", "9Az", "0_z", "Zz9"};
    for (const char c : std::string_view("@[`{/:^\x7f\xe1\xc1\xb0")) {
        fragments.push_back(std::string("Az") + c + "z9");
        fragments.push_back(c + std::string("Za_"));
        fragments.push_back(std::string("a0") + c + "9_");
    }
    std::mt19937 rng(99);
    for (int round = 0; round < 8; ++round) {
        std::string text(rng() % 64, ' ');
        for (int times = 0; times < 6; ++times) {
            std::shuffle(fragments.begin(), fragments.end(), rng);
            for (const std::string& fragment : fragments) text += fragment + " \n"[rng() % 2];
        }
        const Bytes input = bytes(text);
        for (std::size_t sample : {std::size_t{0}, input.size() / 3}) {
            expect_plain_stream(kernel, input.data(), input.size(), 254, sample);
        }
    }
}

// A text that ends with a token of 3 to 7 bytes flush against a page that
// cannot be read: looking a short token up must not load a whole word from its
// start. The same token before it, often enough to be an entry, makes the body
// pass look the last one up too.
TEST_P(ScanKernelTest, ShortLastTokenFlushAgainstAnUnreadablePage) {
    const ScanKernel& kernel = GetParam();
    if (!kernel.supported) GTEST_SKIP() << kernel.name << " not supported by this CPU";
    for (std::size_t length = 3; length <= 7; ++length) {
        const std::string token = std::string("Qx_9abc").substr(0, length);
        std::string recurring;
        for (int i = 0; i < 6; ++i) recurring += token + " ";
        for (const std::string& before :
             {std::string(), recurring, std::string(90, '.') + recurring}) {
            const Bytes input = bytes(before + token);
            vesk_test::GuardedBuffer guarded(input.data(), input.size());
            for (std::size_t sample : {std::size_t{0}, input.size() / 2}) {
                SCOPED_TRACE(testing::Message() << "token " << token << " text " << input.size());
                expect_plain_stream(kernel, guarded.data(), input.size(), 254, sample);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, ScanKernelTest,
                         ::testing::ValuesIn(scan_kernels().begin(), scan_kernels().end()),
                         [](const ::testing::TestParamInfo<ScanKernel>& info) {
                             return std::string(info.param.name);
                         });

// With room for the longest possible stream, the stream is built in the
// caller's buffer; with less, aside and copied. Both must give the same bytes,
// and building in place must leave every byte past the stream as it was.
TEST(Encode, InPlaceAndAsideAgreeAndLeaveTheRestAlone) {
    std::mt19937 rng(5);
    for (std::size_t length : {100, 1500, 5000, 40000, 200000}) {
        for (bool with_escapes : {false, true}) {
            Bytes input = generated_text(rng, length);
            if (!with_escapes)
                std::replace(input.begin(), input.end(), std::uint8_t{0xFF}, std::uint8_t{'.'});
            const std::size_t bound = input.size() + kHeaderSize + escapes_in(input);
            for (std::size_t sample : {std::size_t{0}, input.size() / 4}) {
                Bytes in_place(bound + 100, kSentinel);
                std::size_t in_place_len = 0;
                ASSERT_EQ(
                    vesk_structured_text_encode(input.data(), input.size(), 254, sample,
                                                in_place.data(), in_place.size(), &in_place_len),
                    STATUS_OK);
                EXPECT_TRUE(
                    std::all_of(in_place.begin() + static_cast<std::ptrdiff_t>(in_place_len),
                                in_place.end(), [](std::uint8_t b) { return b == kSentinel; }))
                    << "length " << length << " sample " << sample;

                // The exact length is below the bound whenever the dictionary
                // saves anything, so this takes the other way.
                Bytes aside(in_place_len, kSentinel);
                std::size_t aside_len = 0;
                ASSERT_EQ(vesk_structured_text_encode(input.data(), input.size(), 254, sample,
                                                      aside.data(), aside.size(), &aside_len),
                          STATUS_OK);
                ASSERT_EQ(aside_len, in_place_len);
                EXPECT_TRUE(std::equal(aside.begin(), aside.end(), in_place.begin()));
                expect_decodes_back(aside, input);
            }
        }
    }
}

// Below the longest stream the input can give, a sampled stream is measured
// before it is built: the references outside the windows decide whether it
// fits, down to the last byte.
TEST(Encode, SampledStreamFitsExactlyItsLength) {
    std::mt19937 rng(11);
    for (std::size_t length : {20000, 150000}) {
        const Bytes input = vocabulary_text(rng, length);
        for (std::size_t sample : {input.size() / 10, input.size() / 5, input.size() / 2}) {
            const Bytes expected = encode(input, 254, sample);
            ASSERT_LT(expected.size(), input.size() + kHeaderSize + escapes_in(input));
            for (std::size_t cap : {expected.size(), expected.size() - 1, expected.size() / 2}) {
                Bytes out(expected.size(), kSentinel);
                std::size_t out_len = kUntouchedLength;
                const vesk_status status = vesk_structured_text_encode(
                    input.data(), input.size(), 254, sample, out.data(), cap, &out_len);
                if (cap == expected.size()) {
                    EXPECT_EQ(status, STATUS_OK);
                    EXPECT_EQ(out, expected);
                } else {
                    EXPECT_EQ(status, STATUS_OUTPUT_TOO_SMALL);
                    EXPECT_EQ(out_len, kUntouchedLength);
                    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                                            [](std::uint8_t b) { return b == kSentinel; }));
                }
            }
        }
    }
}

TEST(Encode, FillsTo254EntriesAndNoMore) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        const std::string token = "name_" + std::to_string(i);
        for (int k = 0; k < 3 + i % 4; ++k) text += token + ";";
    }
    const Bytes input = bytes(text);
    for (std::size_t max_entries : {std::size_t{254}, std::size_t{255}, kNoLimit}) {
        const Bytes stream = encode(input, max_entries, 0);
        EXPECT_EQ(stream[4], 0);
        EXPECT_EQ(stream[5], 254);
        expect_decodes_back(stream, input);
    }
    EXPECT_EQ(encode(input, 1, 0)[5], 1);
}

TEST(Encode, ThreadsEncodingAtOnceWriteIdenticalStreams) {
    std::mt19937 rng(31);
    std::vector<Bytes> inputs;
    for (std::size_t length : {100, 3000, 40000}) inputs.push_back(generated_text(rng, length));
    struct Setting {
        std::size_t max_entries;
        std::size_t sample;
    };
    const Setting settings[] = {{254, 0}, {254, 1000}, {7, 0}};
    std::vector<Bytes> expected;
    for (const Bytes& input : inputs) {
        for (const Setting& s : settings)
            expected.push_back(encode(input, s.max_entries, s.sample));
    }

    constexpr int kThreads = 8;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int repeat = 0; repeat < 3; ++repeat) {
                for (const Bytes& input : inputs) {
                    for (const Setting& s : settings) {
                        Bytes out(input.size() + kHeaderSize + escapes_in(input));
                        std::size_t out_len = 0;
                        if (vesk_structured_text_encode(data_of(input), input.size(), s.max_entries,
                                                        s.sample, out.data(), out.size(),
                                                        &out_len) != STATUS_OK) {
                            out_len = 0;
                        }
                        out.resize(out_len);
                        results[t].push_back(std::move(out));
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), 3 * expected.size());
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            EXPECT_EQ(results[t][i], expected[i % expected.size()]) << "thread " << t;
        }
    }
}

}  // namespace
}  // namespace vesk::stx
