// Every body kernel against the portable one, through the three decoders
// that run them, on the same inputs: each verdict, each decoded byte and, for
// the streaming decoder, every intermediate state must agree, and no kernel
// may read or write outside what its decoder allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stream_generator.hpp"
#include "stx/decode/body_kernels.hpp"
#include "stx/decode/decode.hpp"
#include "stx/decode/stream_decoder.hpp"
#include "vesk_native.h"

namespace vesk::stx {
// Names the kernel in test output.
void PrintTo(const BodyKernel& kernel, std::ostream* out) {
    *out << kernel.name;
}
}  // namespace vesk::stx

namespace {

using vesk::stx::BodyCursor;
using vesk::stx::BodyKernel;
using vesk::stx::EntryTargets;
using vesk::stx::EscapeTarget;
using vesk::stx::kFastBlock;
using vesk::stx::kFastMargin;
using vesk_test::Bytes;
using vesk_test::uniform;

constexpr std::uint8_t kGuard = 0xA5;

const BodyKernel& portable() {
    return vesk::stx::body_kernels()[0];
}

// A valid stream whose body is exactly body_len bytes of text-like literals,
// long literal runs, 0xFE bytes, literal escapes and references to entries
// of every length from 3 to 64.
struct Sample {
    Bytes stream;
    Bytes text;
    std::size_t body_offset = 0;
    std::vector<std::size_t> escapes;  // stream offsets of the escape bytes
    std::vector<std::string> entries;
};

Sample make_sample(std::size_t body_len, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Sample s;
    static constexpr std::size_t kCounts[] = {0, 1, 3, 40, 254};
    const std::size_t count = kCounts[seed % std::size(kCounts)];
    std::set<std::string> seen;
    while (s.entries.size() < count) {
        std::string token = vesk_test::random_token(rng);
        if (s.entries.size() % 7 == 1) token.resize(64, 'q');  // the longest entries
        if (seen.insert(token).second) s.entries.push_back(token);
    }
    s.stream = {'S', 'T', 'X', '1', 0, static_cast<std::uint8_t>(count)};
    for (const std::string& entry : s.entries) {
        s.stream.push_back(static_cast<std::uint8_t>(entry.size()));
        s.stream.insert(s.stream.end(), entry.begin(), entry.end());
    }
    s.body_offset = s.stream.size();
    const auto literal = [&](std::uint8_t byte) {
        s.stream.push_back(byte);
        s.text.push_back(byte);
    };
    while (s.stream.size() - s.body_offset < body_len) {
        const std::size_t left = body_len - (s.stream.size() - s.body_offset);
        const std::size_t kind = uniform(rng, 0, 19);
        if (left >= 2 && kind < 7 && count != 0) {
            const std::size_t k = uniform(rng, 0, count - 1);
            s.escapes.push_back(s.stream.size());
            s.stream.push_back(0xFF);
            s.stream.push_back(static_cast<std::uint8_t>(k));
            s.text.insert(s.text.end(), s.entries[k].begin(), s.entries[k].end());
        } else if (left >= 2 && kind == 7) {
            s.escapes.push_back(s.stream.size());
            s.stream.push_back(0xFF);
            s.stream.push_back(0xFE);
            s.text.push_back(0xFF);
        } else if (kind == 8) {
            literal(0xFE);
        } else if (kind == 9) {
            // A run long enough to fill whole blocks without an escape.
            const std::size_t run = std::min(left, uniform(rng, 1, 150));
            for (std::size_t i = 0; i < run; ++i) {
                literal(static_cast<std::uint8_t>(uniform(rng, 0x20, 0x7E)));
            }
        } else {
            literal(static_cast<std::uint8_t>(uniform(rng, 0, 0xFE)));
        }
    }
    return s;
}

// The longest stretch of the body without an escape byte.
std::size_t longest_run(const Sample& s) {
    std::size_t longest = 0;
    std::size_t from = s.body_offset;
    for (const std::size_t at : s.escapes) {
        longest = std::max(longest, at - from);
        from = at + 2;
    }
    return std::max(longest, s.stream.size() - from);
}

// Breaks the body: an escape code that names nothing, a stray escape byte
// (maybe the last), or the stream cut short. Not every result is broken.
Bytes break_body(const Sample& s, std::mt19937_64& rng) {
    Bytes b = s.stream;
    const std::size_t kind = uniform(rng, 0, 2);
    if (kind == 0 && !s.escapes.empty()) {
        const std::size_t at = s.escapes[uniform(rng, 0, s.escapes.size() - 1)];
        b[at + 1] = static_cast<std::uint8_t>(
            uniform(rng, 0, 1) ? 0xFF : uniform(rng, s.entries.size(), 0xFD));
    } else if (kind == 1) {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(uniform(rng, s.body_offset, b.size())),
                 0xFF);
    } else if (b.size() > s.body_offset) {
        b.resize(uniform(rng, s.body_offset, b.size() - 1));
    }
    return b;
}

struct Outcome {
    vesk_status status;
    Bytes output;
    bool operator==(const Outcome&) const = default;
};

// Copies `bytes` to offset `offset` of a buffer that ends right after them,
// so that a sanitizer catches any read past the end.
Bytes placed(const Bytes& bytes, std::size_t offset) {
    Bytes buffer(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return buffer;
}

// The output buffer: output_len bytes at `offset`, guard bytes around them.
// A failed decode must leave all of it as it was.
template <class Decode>
Outcome decode_into_guarded(std::size_t output_len, std::size_t offset, Decode decode) {
    Bytes buffer(offset + output_len + kFastBlock, kGuard);
    const vesk_status status = decode(buffer.data() + offset);
    const std::size_t written = status == STATUS_OK ? output_len : 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (i < offset || i >= offset + written) {
            EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " written, status " << status;
        }
    }
    return {status, Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                          buffer.begin() + static_cast<std::ptrdiff_t>(offset + written))};
}

Outcome one_shot(const BodyKernel& kernel, const Bytes& stream, std::size_t output_len,
                 std::size_t in_offset, std::size_t out_offset) {
    const Bytes input = placed(stream, in_offset);
    return decode_into_guarded(output_len, out_offset, [&](std::uint8_t* out) {
        return vesk::stx::decode_stream(input.data() + in_offset, stream.size(), out, output_len,
                                        kernel);
    });
}

Outcome channels(const BodyKernel& kernel, const Bytes& main_channel, const Bytes& index_channel,
                 std::size_t output_len, std::size_t in_offset, std::size_t out_offset) {
    const Bytes main_input = placed(main_channel, in_offset);
    const Bytes index_input = placed(index_channel, in_offset);
    return decode_into_guarded(output_len, out_offset, [&](std::uint8_t* out) {
        return vesk::stx::decode_channels(main_input.data() + in_offset, main_channel.size(),
                                          index_input.data() + in_offset, index_channel.size(), out,
                                          output_len, kernel);
    });
}

// The streaming decoder's state after each piece, and at the end its verdict
// and everything it wrote. Pieces end at the given offsets, each in a buffer
// of its own; nothing past the decoded prefix may ever be written.
struct StreamTrace {
    std::vector<std::pair<bool, std::size_t>> steps;  // feed's result, decoded length
    vesk_status finished;
    Bytes output;
    bool operator==(const StreamTrace&) const = default;
};

StreamTrace stream_through(const BodyKernel& kernel, const Bytes& stream, std::size_t output_len,
                           std::size_t output_cap, const std::vector<std::size_t>& cuts,
                           std::size_t offset) {
    vesk::stx::StreamDecoder decoder(output_len, kernel);
    Bytes buffer(offset + output_cap + kFastBlock, kGuard);
    std::uint8_t* out = buffer.data() + offset;
    StreamTrace trace;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? std::min(cuts[i], stream.size()) : stream.size();
        if (to < from) continue;
        const Bytes piece = placed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                         stream.begin() + static_cast<std::ptrdiff_t>(to)),
                                   offset);
        const bool fed = decoder.feed(piece.data() + offset, to - from, out, output_cap);
        trace.steps.emplace_back(fed, decoder.decoded_length());
        for (std::size_t j = offset + decoder.decoded_length(); j < buffer.size(); ++j) {
            EXPECT_EQ(buffer[j], kGuard) << "written past the decoded prefix at " << j - offset;
        }
        from = to;
    }
    trace.finished = decoder.check_finished();
    trace.output.assign(out, out + decoder.decoded_length());
    return trace;
}

struct Channels {
    Bytes main_channel;
    Bytes index_channel;
};

Channels split(const Bytes& stream) {
    Channels c{Bytes(stream.size() + 1), Bytes(stream.size() + 1)};
    std::size_t main_len = 0;
    std::size_t index_len = 0;
    EXPECT_EQ(vesk_structured_text_split_channels(
                  stream.data(), stream.size(), c.main_channel.data(), c.main_channel.size(),
                  &main_len, c.index_channel.data(), c.index_channel.size(), &index_len),
              STATUS_OK);
    c.main_channel.resize(main_len);
    c.index_channel.resize(index_len);
    return c;
}

class BodyKernelTest : public ::testing::TestWithParam<BodyKernel> {
  protected:
    void SetUp() override {
        if (!GetParam().supported) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
    }

    // Every decoder with this kernel, at each input offset (the output at
    // another), against the portable kernel, on the sample as it is, with
    // the text length one off either way, and broken.
    void expect_same_as_portable(const Sample& s, const std::vector<std::size_t>& offsets,
                                 std::mt19937_64& rng) {
        const BodyKernel& kernel = GetParam();
        const std::size_t n = s.text.size();
        const std::size_t cut = uniform(rng, 0, s.stream.size());
        const std::vector<std::vector<std::size_t>> piece_plans = {
            {}, {cut}, {s.body_offset + 1, s.body_offset + 130}};
        const Channels c = split(s.stream);
        const Bytes broken = break_body(s, rng);
        Bytes short_index = c.index_channel;
        if (!short_index.empty()) short_index.pop_back();
        const auto out_offset = [](std::size_t in_offset) { return (in_offset * 3 + 1) % 8; };

        for (const std::size_t output_len : {n, n + 1, n == 0 ? 0 : n - 1}) {
            SCOPED_TRACE("output_len " + std::to_string(output_len) + " of " + std::to_string(n));
            for (const Bytes* stream : {&s.stream, &broken}) {
                const Outcome expected = one_shot(portable(), *stream, output_len, 0, 0);
                for (const std::size_t at : offsets) {
                    ASSERT_EQ(one_shot(kernel, *stream, output_len, at, out_offset(at)), expected)
                        << "offset " << at;
                }
                for (const auto& cuts : piece_plans) {
                    const StreamTrace expected_trace =
                        stream_through(portable(), *stream, output_len, output_len, cuts, 0);
                    for (const std::size_t at : offsets) {
                        ASSERT_EQ(stream_through(kernel, *stream, output_len, output_len, cuts,
                                                 out_offset(at)),
                                  expected_trace)
                            << "offset " << out_offset(at);
                    }
                }
            }
            for (const Bytes* index : {&c.index_channel, static_cast<const Bytes*>(&short_index)}) {
                const Outcome expected =
                    channels(portable(), c.main_channel, *index, output_len, 0, 0);
                for (const std::size_t at : offsets) {
                    ASSERT_EQ(
                        channels(kernel, c.main_channel, *index, output_len, at, out_offset(at)),
                        expected)
                        << "offset " << at;
                }
            }
        }
        // A capacity below the text stops the streaming decoder part way.
        const std::size_t cap = n / 2;
        ASSERT_EQ(stream_through(kernel, s.stream, n, cap, {cut}, 3),
                  stream_through(portable(), s.stream, n, cap, {cut}, 0));
    }
};

// Bodies of every length from 0 to 300 cover bodies too short for any block,
// both edges of the fast paths' margins, and every place a block boundary
// can fall inside a unit; the offsets cover every misalignment of input and
// output.
TEST_P(BodyKernelTest, MatchesPortableForEveryBodyLengthAndAlignment) {
    std::mt19937_64 rng(7);
    for (std::size_t len = 0; len <= 300; ++len) {
        const Sample s = make_sample(len, len);
        Bytes decoded;
        ASSERT_EQ(vesk_test::decode_one_shot(s.stream, s.text.size(), decoded), STATUS_OK);
        ASSERT_EQ(decoded, s.text);
        SCOPED_TRACE("body " + std::to_string(len));
        expect_same_as_portable(s, {0, 1, 2, 3, 4, 5, 6, 7}, rng);
    }
}

TEST_P(BodyKernelTest, MatchesPortableOnLongBodies) {
    std::mt19937_64 rng(11);
    for (const std::size_t len : {std::size_t{4096}, std::size_t{65537}, std::size_t{150001}}) {
        for (std::uint64_t seed = 0; seed < 5; ++seed) {
            SCOPED_TRACE("body " + std::to_string(len) + ", seed " + std::to_string(seed));
            expect_same_as_portable(make_sample(len, seed), {3}, rng);
        }
    }
}

// Decoded by the fast path alone: what it wrote is the text's prefix, where
// it stopped is a unit boundary (the rest of the body decodes to the rest of
// the text), and only the margins at the ends are left to the exact loop.
TEST_P(BodyKernelTest, FastPathsDecodeAllButTheEnds) {
    const BodyKernel& kernel = GetParam();
    if (kernel.inline_overcopy == nullptr) {
        EXPECT_EQ(kernel.channel_overcopy, nullptr);
        EXPECT_EQ(kernel.inline_exact, nullptr);
        GTEST_SKIP() << "no fast paths";
    }
    for (std::uint64_t seed = 1; seed < 5; ++seed) {
        const Sample s = make_sample(20000, seed);
        const Channels c = split(s.stream);
        std::vector<EscapeTarget> entries;
        const auto fill = [&](const std::uint8_t* dictionary_start) {
            entries.clear();
            for (std::size_t at = 6; at < s.body_offset; at += 1 + dictionary_start[at]) {
                entries.push_back({dictionary_start + at + 1, dictionary_start[at]});
            }
        };
        for (int form = 0; form < 3; ++form) {
            const bool channel = form == 1;
            const bool exact = form == 2;
            SCOPED_TRACE(std::string(channel ? "channel" : exact ? "exact" : "inline"));
            const Bytes& body_source = channel ? c.main_channel : s.stream;
            fill(body_source.data());
            // Room for the text, then guard bytes that only a bug can reach.
            Bytes out(s.text.size() + kFastMargin, kGuard);
            BodyCursor cursor{body_source.data() + s.body_offset,
                              body_source.data() + body_source.size(),
                              out.data(),
                              out.data() + s.text.size(),
                              c.index_channel.data(),
                              c.index_channel.data() + c.index_channel.size()};
            (channel ? kernel.channel_overcopy
             : exact
                 ? kernel.inline_exact
                 : kernel.inline_overcopy)(cursor, EntryTargets{entries.data(), entries.size()});

            const auto produced = static_cast<std::size_t>(cursor.out - out.data());
            const auto left = static_cast<std::size_t>(cursor.in_end - cursor.in);
            // Written exactly, a run near the end is left whole to the exact
            // loop.
            EXPECT_LT(left, kFastMargin + kFastBlock + (exact ? longest_run(s) : 0));
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced),
                                   s.text.begin()));
            for (std::size_t i = exact ? produced : s.text.size(); i < out.size(); ++i) {
                ASSERT_EQ(out[i], kGuard) << "written at " << i << " of " << produced;
            }
            if (channel) {
                // The codes taken are those of the escapes passed.
                const auto passed = static_cast<std::size_t>(
                    std::count(body_source.begin() + static_cast<std::ptrdiff_t>(s.body_offset),
                               body_source.end() - static_cast<std::ptrdiff_t>(left), 0xFF));
                EXPECT_EQ(static_cast<std::size_t>(cursor.codes - c.index_channel.data()), passed);
            } else {
                Bytes rest(s.stream.begin(),
                           s.stream.begin() + static_cast<std::ptrdiff_t>(s.body_offset));
                rest.insert(rest.end(), cursor.in, cursor.in_end);
                Bytes rest_text;
                ASSERT_EQ(vesk_test::decode_one_shot(rest, s.text.size() - produced, rest_text),
                          STATUS_OK);
                EXPECT_TRUE(std::equal(rest_text.begin(), rest_text.end(),
                                       s.text.begin() + static_cast<std::ptrdiff_t>(produced)));
            }
        }
    }
}

// A code that names nothing, or an index channel used up, stops the fast path
// at that escape byte with the literal run before it written: what follows
// is the exact loop's to report.
TEST_P(BodyKernelTest, FastPathsStopWhereACodeIsMissing) {
    const BodyKernel& kernel = GetParam();
    if (kernel.inline_overcopy == nullptr) GTEST_SKIP() << "no fast paths";
    const std::string token = "identifier";
    const std::string run = " x = ";
    constexpr std::size_t kPairs = 100;
    constexpr std::size_t kGoodPairs = 50;  // far from both ends
    Bytes inline_body;
    Bytes main_body;
    Bytes index(kGoodPairs, 0x00);
    for (std::size_t i = 0; i < kPairs; ++i) {
        for (Bytes* body : {&inline_body, &main_body}) {
            body->insert(body->end(), run.begin(), run.end());
            body->push_back(0xFF);
        }
        inline_body.push_back(i == kGoodPairs ? 0x01 : 0x00);  // 0x01 names nothing
    }
    // Over-copying kernels read a whole block at each target.
    Bytes target_bytes(token.begin(), token.end());
    target_bytes.resize(kFastBlock, ' ');
    const EscapeTarget entry{target_bytes.data(), token.size()};
    const std::size_t expected_out = kGoodPairs * (run.size() + token.size()) + run.size();

    for (int form = 0; form < 3; ++form) {
        const bool channel = form == 1;
        const Bytes& body = channel ? main_body : inline_body;
        const std::size_t pair_bytes = run.size() + (channel ? 1 : 2);
        Bytes out(kPairs * (run.size() + token.size()) + kFastMargin, kGuard);
        BodyCursor cursor{body.data(),  body.data() + body.size(),
                          out.data(),   out.data() + out.size(),
                          index.data(), index.data() + index.size()};
        (channel     ? kernel.channel_overcopy
         : form == 2 ? kernel.inline_exact
                     : kernel.inline_overcopy)(cursor, EntryTargets{&entry, 1});
        EXPECT_EQ(cursor.in, body.data() + kGoodPairs * pair_bytes + run.size()) << form;
        EXPECT_EQ(static_cast<std::size_t>(cursor.out - out.data()), expected_out) << form;
        if (channel) {
            EXPECT_EQ(cursor.codes, index.data() + index.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, BodyKernelTest,
                         ::testing::ValuesIn(vesk::stx::body_kernels().begin(),
                                             vesk::stx::body_kernels().end()),
                         [](const ::testing::TestParamInfo<BodyKernel>& info) {
                             return std::string(info.param.name);
                         });

TEST(BodyKernelTable, PortableComesFirstWithoutFastPathsAndTheChosenOneIsSupported) {
    const auto all = vesk::stx::body_kernels();
    ASSERT_FALSE(all.empty());
    EXPECT_STREQ(all[0].name, "portable");
    EXPECT_TRUE(all[0].supported);
    EXPECT_EQ(all[0].inline_overcopy, nullptr);
    EXPECT_TRUE(vesk::stx::body_kernel().supported);
    for (const BodyKernel& kernel : all.subspan(1)) {
        EXPECT_NE(kernel.inline_overcopy, nullptr) << kernel.name;
        EXPECT_NE(kernel.channel_overcopy, nullptr) << kernel.name;
        EXPECT_NE(kernel.inline_exact, nullptr) << kernel.name;
    }
}

}  // namespace
