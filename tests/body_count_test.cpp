// Every counting kernel against the portable one and against the text each
// body was made from: the counts of valid bodies, the verdict on broken ones,
// and the two channels cut from a body, byte for byte and not a byte more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stream_generator.hpp"
#include "stx/decode/body_count.hpp"
#include "stx/decode/decode.hpp"
#include "test_bytes.hpp"

namespace vesk::stx {
// Names the kernel in test output.
void PrintTo(const BodyCountKernel& kernel, std::ostream* out) {
    *out << kernel.name;
}
}  // namespace vesk::stx

namespace {

using vesk::stx::BodyCountKernel;
using vesk::stx::BodyTally;
using vesk::stx::CodeLengths;
using vesk_test::Bytes;
using vesk_test::uniform;

constexpr std::uint8_t kGuard = 0xA5;

const BodyCountKernel& portable() {
    return vesk::stx::body_count_kernels()[0];
}

// A body of exactly `len` bytes over `count` entries, dense with escapes so
// that codes fall on every lane of a block and just past its end. Codes are
// drawn from the whole dictionary, so all four quarters of the length table
// are read.
struct Body {
    Bytes bytes;
    std::size_t text_len = 0;
    std::size_t escapes = 0;
    std::vector<std::size_t> code_at;  // offsets of the codes
};

Body make_body(std::size_t len, const std::vector<std::size_t>& entry_lengths,
               std::mt19937_64& rng) {
    Body body;
    while (body.bytes.size() < len) {
        const std::size_t kind = uniform(rng, 0, 9);
        if (len - body.bytes.size() >= 2 && kind < 4) {
            const bool literal_escape = entry_lengths.empty() || kind == 0;
            const std::size_t code =
                literal_escape ? 0xFE : uniform(rng, 0, entry_lengths.size() - 1);
            body.bytes.push_back(0xFF);
            body.code_at.push_back(body.bytes.size());
            body.bytes.push_back(static_cast<std::uint8_t>(code));
            body.text_len += literal_escape ? 1 : entry_lengths[code];
            ++body.escapes;
        } else {
            // Any byte but 0xFF, high ones too: they look like codes of the
            // upper table half.
            body.bytes.push_back(static_cast<std::uint8_t>(uniform(rng, 0, 0xFE)));
            ++body.text_len;
        }
    }
    return body;
}

CodeLengths lengths_of(const std::vector<std::size_t>& entry_lengths) {
    CodeLengths lengths;
    for (std::size_t k = 0; k < entry_lengths.size(); ++k) {
        lengths.of[k] = static_cast<std::uint8_t>(entry_lengths[k]);
    }
    lengths.of[0xFE] = 1;
    return lengths;
}

// Dictionary shapes: none, one, every length from 3 to 64, the quarter
// edges of the table, and the largest.
std::vector<std::vector<std::size_t>> dictionary_shapes() {
    std::vector<std::vector<std::size_t>> shapes = {{}, {3}, {64}};
    for (const std::size_t count : {62, 64, 65, 128, 129, 192, 193, 254}) {
        std::vector<std::size_t> lengths;
        for (std::size_t k = 0; k < count; ++k) lengths.push_back(3 + (k * 7) % 62);
        lengths.back() = 64;
        shapes.push_back(lengths);
    }
    return shapes;
}

// `bytes` at the end of a buffer of their size, so that a read past them is
// out of bounds. No bytes are still a valid pointer, as the decoders pass.
struct Placed {
    explicit Placed(const Bytes& b) : buffer(b) {}
    const std::uint8_t* data() const { return vesk_test::ptr(buffer); }
    Bytes buffer;
};

class BodyCountTest : public ::testing::TestWithParam<BodyCountKernel> {
  protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
    }

    static void expect_tally(const BodyTally& tally, const Body& body) {
        EXPECT_FALSE(tally.broken);
        EXPECT_EQ(tally.escapes, body.escapes);
        EXPECT_EQ(vesk::stx::decoded_length(body.bytes.size(), tally), body.text_len);
    }

    // Counts and splits a valid body, then breaks it in each way that a
    // kernel could miss at that place, and counts again.
    void check(const Body& body, const CodeLengths& lengths, std::size_t entry_count,
               std::mt19937_64& rng) {
        const BodyCountKernel& kernel = GetParam();
        const Placed in(body.bytes);
        const std::size_t len = body.bytes.size();
        const BodyTally tally = kernel.inline_body(in.data(), len, lengths);
        expect_tally(tally, body);
        EXPECT_EQ(kernel.escape_bytes(in.data(), len), body.escapes);

        // The channels, each in a buffer of exactly its size between guards.
        Bytes main(len - body.escapes + 2 * 64, kGuard), index(body.escapes + 2 * 64, kGuard);
        kernel.split(in.data(), len, body.escapes, main.data() + 64, index.data() + 64);
        Bytes expected_main, expected_index;
        for (std::size_t i = 0, next = 0; i < len; ++i) {
            if (next < body.code_at.size() && body.code_at[next] == i) {
                expected_index.push_back(body.bytes[i]);
                ++next;
            } else {
                expected_main.push_back(body.bytes[i]);
            }
        }
        const auto guarded = [](const Bytes& out, const Bytes& expected) {
            return std::all_of(out.begin(), out.begin() + 64,
                               [](std::uint8_t b) { return b == kGuard; }) &&
                   std::equal(expected.begin(), expected.end(), out.begin() + 64) &&
                   std::all_of(out.end() - 64, out.end(),
                               [](std::uint8_t b) { return b == kGuard; });
        };
        EXPECT_TRUE(guarded(main, expected_main));
        EXPECT_TRUE(guarded(index, expected_index));

        const Placed codes(expected_index);
        const BodyTally code_tally = kernel.codes(codes.data(), expected_index.size(), lengths);
        EXPECT_FALSE(code_tally.broken);
        EXPECT_EQ(code_tally.escapes, body.escapes);
        EXPECT_EQ(code_tally.target_bytes, tally.target_bytes);

        // Broken: a code that names nothing (0xFF among them) anywhere, a
        // last byte 0xFF. Each must be seen; portable agrees.
        std::vector<Bytes> broken;
        if (!body.code_at.empty()) {
            const std::size_t at = body.code_at[uniform(rng, 0, body.code_at.size() - 1)];
            for (const std::size_t nameless : {entry_count, std::size_t{0xFD}, std::size_t{0xFF}}) {
                if (nameless < entry_count || nameless == 0xFE) continue;
                Bytes b = body.bytes;
                b[at] = static_cast<std::uint8_t>(nameless);
                broken.push_back(b);
                Bytes bad_codes = expected_index;
                bad_codes[uniform(rng, 0, bad_codes.size() - 1)] =
                    static_cast<std::uint8_t>(nameless);
                const Placed bad(bad_codes);
                EXPECT_TRUE(kernel.codes(bad.data(), bad_codes.size(), lengths).broken);
            }
        }
        Bytes dangling = body.bytes;
        dangling.push_back(0xFF);
        broken.push_back(dangling);
        for (const Bytes& b : broken) {
            const Placed bad(b);
            ASSERT_TRUE(portable().inline_body(bad.data(), b.size(), lengths).broken);
            EXPECT_TRUE(kernel.inline_body(bad.data(), b.size(), lengths).broken)
                << "body of " << b.size();
        }
    }
};

// Every body length up to five blocks, so that every place a block ends
// meets an escape byte, a code and a literal, and bodies too short for any
// block.
TEST_P(BodyCountTest, CountsAndSplitsEveryShortBody) {
    std::mt19937_64 rng(3);
    for (const auto& shape : dictionary_shapes()) {
        const CodeLengths lengths = lengths_of(shape);
        for (std::size_t len = 0; len <= 320; ++len) {
            SCOPED_TRACE(std::to_string(shape.size()) + " entries, body " + std::to_string(len));
            check(make_body(len, shape, rng), lengths, shape.size(), rng);
        }
    }
}

TEST_P(BodyCountTest, CountsAndSplitsLongBodies) {
    std::mt19937_64 rng(5);
    for (const auto& shape : dictionary_shapes()) {
        const CodeLengths lengths = lengths_of(shape);
        for (const std::size_t len : {std::size_t{4097}, std::size_t{65536}, std::size_t{100003}}) {
            SCOPED_TRACE(std::to_string(shape.size()) + " entries, body " + std::to_string(len));
            check(make_body(len, shape, rng), lengths, shape.size(), rng);
        }
    }
}

// An escape byte before a byte that names nothing, or before another escape
// byte (a code of 0xFF), wherever it falls against the blocks.
TEST_P(BodyCountTest, RunsOfEscapeBytesAreBrokenWhereverTheyFall) {
    const CodeLengths lengths = lengths_of({5});
    for (std::size_t at = 0; at < 200; ++at) {
        for (const std::size_t run : {1, 2, 3}) {
            Bytes b(at, 'a');
            b.insert(b.end(), run, 0xFF);
            b.insert(b.end(), 130 - std::min<std::size_t>(at, 130) + 1, 'z');
            const Placed in(b);
            EXPECT_TRUE(GetParam().inline_body(in.data(), b.size(), lengths).broken)
                << "at " << at << ", run " << run;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, BodyCountTest,
                         ::testing::ValuesIn(vesk::stx::body_count_kernels().begin(),
                                             vesk::stx::body_count_kernels().end()),
                         [](const ::testing::TestParamInfo<BodyCountKernel>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
