#include "stx/encode/counting.hpp"
#include "stx/encode/scan_kernels.hpp"
#include "stx/encode/scanner.hpp"
#include "stx/encode/token_log.hpp"
#include "stx/encode/windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::stx {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::vector<Token> tokens_of(std::string_view text, ScanRange range) {
    std::vector<Token> tokens;
    scan_tokens(bytes_of(text), range, [&](const Token& token) { tokens.push_back(token); });
    return tokens;
}

std::vector<Token> tokens_of(std::string_view text) {
    return tokens_of(text, ScanRange{0, text.size()});
}

struct ScanCase {
    const char* name;
    std::string text;
    std::vector<Token> expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTokens : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTokens, FindsExactlyTheseTokens) {
    EXPECT_EQ(tokens_of(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTokens,
    testing::Values(
        ScanCase{"empty", "", {}}, ScanCase{"short_identifiers", "x id a1 _b", {}},
        ScanCase{"three_bytes", "abc", {{0, 3}}},
        ScanCase{"separated", "int main(void) { return 0; }", {{0, 3}, {4, 4}, {9, 4}, {17, 6}}},
        ScanCase{"underscore_start", "__x9 _ab", {{0, 4}, {5, 3}}},
        ScanCase{"run_63", std::string(63, 'a'), {{0, 63}}},
        ScanCase{"run_64", std::string(64, 'a'), {{0, 64}}},
        ScanCase{"run_65", std::string(65, 'a'), {{0, 64}}},
        ScanCase{"run_66", std::string(66, 'a'), {{0, 64}}},
        ScanCase{"run_67", std::string(67, 'a'), {{0, 64}, {64, 3}}},
        ScanCase{"run_100", std::string(100, 'a'), {{0, 64}, {64, 36}}},
        ScanCase{"run_130", std::string(130, 'a'), {{0, 64}, {64, 64}}},
        ScanCase{"digits_before_letters", "9abc 2nd_pass", {{1, 3}, {6, 7}}},
        ScanCase{"digits_after_64", std::string(64, 'a') + "123bcd", {{0, 64}, {67, 3}}},
        ScanCase{"digits_only", "12345 67 8_9", {}},
        ScanCase{"non_ascii_ends_runs", "na\xc3\xafve caf\xc3\xa9", {{7, 3}}},
        ScanCase{"high_bytes",
                 "\xff\xfe"
                 "abc\xff"
                 "def\x80",
                 {{2, 3}, {6, 3}}}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(ScanTokens, NeverReadsOrReachesPastTheRange) {
    const std::string text = "abcdefgh ijk";
    EXPECT_EQ(tokens_of(text, ScanRange{1, 4}), (std::vector<Token>{{1, 3}}));
    EXPECT_EQ(tokens_of(text, ScanRange{0, 2}), std::vector<Token>{});
    EXPECT_EQ(tokens_of(text, ScanRange{5, 12}), (std::vector<Token>{{5, 3}, {9, 3}}));
    EXPECT_EQ(tokens_of(text, ScanRange{7, 7}), std::vector<Token>{});
    // A 64-byte cap measured from inside the range, not from the run's start.
    const std::string run(200, 'z');
    EXPECT_EQ(tokens_of(run, ScanRange{10, 150}),
              (std::vector<Token>{{10, 64}, {74, 64}, {138, 12}}));
}

// The scan as a byte-at-a-time walk, to check the real one against on inputs
// that cover every byte class at every alignment.
std::vector<Token> reference_scan(const std::string& text, ScanRange range) {
    std::vector<Token> tokens;
    std::size_t p = range.lo;
    while (p < range.hi) {
        const auto b = static_cast<std::uint8_t>(text[p]);
        const bool start = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
        if (!start) {
            ++p;
            continue;
        }
        std::size_t length = 1;
        while (p + length < range.hi && length < 64) {
            const auto c = static_cast<std::uint8_t>(text[p + length]);
            const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                              (c >= '0' && c <= '9');
            if (!word) break;
            ++length;
        }
        if (length >= 3) tokens.push_back(Token{p, length});
        p += length;
    }
    return tokens;
}

TEST(ScanTokens, AgreesWithByteWalkOnGeneratedText) {
    std::mt19937 rng(1234);
    // Class edges ('@', '[', '`', '{', '/', ':') and high bytes.
    const std::string others = "@[`{/: \n\x7f\x80\xff";
    for (int round = 0; round < 2000; ++round) {
        // From mostly separators to long runs with many digits: runs of every
        // length cross the 64-byte blocks of the scan, digits first or not.
        const unsigned word_share = rng() % 100;
        const unsigned digit_share = rng() % 60;
        std::string text(rng() % 500, ' ');
        for (char& c : text) {
            if (rng() % 100 >= word_share) {
                c = others[rng() % others.size()];
            } else if (rng() % 100 < digit_share) {
                c = static_cast<char>('0' + rng() % 10);
            } else {
                c = "aZ_q"[rng() % 4];
            }
        }
        const std::size_t lo = text.empty() ? 0 : rng() % (text.size() + 1);
        const std::size_t hi = lo + rng() % (text.size() - lo + 1);
        ASSERT_EQ(tokens_of(text, ScanRange{lo, hi}), reference_scan(text, ScanRange{lo, hi}))
            << "round " << round;
        ASSERT_EQ(tokens_of(text), reference_scan(text, ScanRange{0, text.size()}));
    }
}

struct WindowCase {
    const char* name;
    std::string text;
    std::size_t sample_bytes;
    std::vector<ScanRange> expected;  // non-empty windows and their places
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleWindowsTest : public testing::TestWithParam<WindowCase> {};

TEST_P(SampleWindowsTest, ChoosesAndMovesBoundaries) {
    const WindowCase& c = GetParam();
    const SampleWindows windows = sample_windows(bytes_of(c.text), c.text.size(), c.sample_bytes);
    ASSERT_EQ(windows.count, c.expected.size());
    for (std::size_t i = 0; i < windows.count; ++i) {
        const ScanRange& got = windows.ranges[i];
        const ScanRange& want = c.expected[i];
        EXPECT_LE(got.lo, c.text.size());
        EXPECT_LE(got.hi, c.text.size());
        if (want.empty()) {
            EXPECT_TRUE(got.empty()) << c.name << " window " << i;
        } else {
            EXPECT_EQ(got, want) << c.name << " window " << i;
        }
    }
}

// Text in which bytes [from, to) are `c` and the rest spaces.
std::string spaced(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> runs,
                   char c = 'a') {
    std::string text(n, ' ');
    for (auto [from, to] : runs) {
        for (std::size_t i = from; i < to; ++i) text[i] = c;
    }
    return text;
}

std::string boundary_move_example() {
    std::string text(100, ' ');
    for (std::size_t i = 0; i < 30; ++i) text[i] = 'a';
    for (std::size_t i = 31; i < 71; ++i) text[i] = 'b';
    for (std::size_t i = 72; i < 100; ++i) text[i] = 'c';
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleWindowsTest,
    testing::Values(
        WindowCase{"empty_input", "", 0, {{0, 0}}},
        WindowCase{"empty_input_sampled", "", 5, {{0, 0}}},
        WindowCase{"no_sampling", std::string(100, ' '), 0, {{0, 100}}},
        WindowCase{"budget_equals_length", std::string(100, ' '), 100, {{0, 100}}},
        WindowCase{"budget_above_length", std::string(100, ' '), 1000, {{0, 100}}},
        WindowCase{"n100_s30", std::string(100, ' '), 30, {{0, 10}, {45, 55}, {90, 100}}},
        WindowCase{"n100_s31", std::string(100, ' '), 31, {{0, 10}, {45, 55}, {89, 100}}},
        WindowCase{"n100_s2", std::string(100, ' '), 2, {{0, 1}, {50, 51}, {99, 100}}},
        WindowCase{"n100_s1", std::string(100, ' '), 1, {{0, 1}, {50, 51}, {99, 100}}},
        WindowCase{"n100_s99", std::string(100, ' '), 99, {{0, 33}, {34, 67}, {67, 100}}},
        WindowCase{"n12_s11", std::string(12, ' '), 11, {{0, 3}, {5, 8}, {7, 12}}},
        WindowCase{"all_moves_empty", boundary_move_example(), 30, {{0, 0}, {0, 0}, {0, 0}}},
        // Head end inside a run moves back to its start; middle start inside a
        // run moves past it; middle end inside a run moves back; tail start
        // inside a run that reaches the end moves to n.
        WindowCase{"moves",
                   spaced(100, {{5, 12}, {40, 47}, {53, 60}, {85, 100}}),
                   30,
                   {{0, 5}, {47, 53}, {100, 100}}},
        // Digits are word bytes: they bind a boundary just as letters do.
        WindowCase{
            "digit_runs", spaced(100, {{8, 12}, {88, 92}}, '7'), 30, {{0, 8}, {45, 55}, {92, 100}}},
        // A boundary between a word byte and a non-word byte splits nothing.
        WindowCase{"edges_not_split",
                   spaced(100, {{0, 10}, {45, 55}, {90, 100}}),
                   30,
                   {{0, 10}, {45, 55}, {90, 100}}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(CountTokens, CountsEachDistinctTokenOnce) {
    const std::string text = "foo bar foo baz foo x id a1 bar";
    const TokenCountTable table = count_tokens(bytes_of(text), text.size(), 0);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.count(bytes_of("foo"), 3), 3u);
    EXPECT_EQ(table.count(bytes_of("bar"), 3), 2u);
    EXPECT_EQ(table.count(bytes_of("baz"), 3), 1u);
    EXPECT_EQ(table.count(bytes_of("qux"), 3), 0u);
}

TEST(CountTokens, EmptyOrTokenlessInputGivesEmptyTable) {
    for (const std::string text : {"", "x id a1 b2 z", "12345 67", "na\xc3\xafve"}) {
        for (std::size_t sample : {0, 1, 2, 3}) {
            EXPECT_EQ(count_tokens(bytes_of(text), text.size(), sample).size(), 0u) << text;
        }
    }
}

TEST(CountTokens, LongRunsCountTheirPieces) {
    const std::string run100(100, 'a');
    const TokenCountTable table100 = count_tokens(bytes_of(run100), run100.size(), 0);
    EXPECT_EQ(table100.size(), 2u);
    EXPECT_EQ(table100.count(bytes_of(run100), 64), 1u);
    EXPECT_EQ(table100.count(bytes_of(run100), 36), 1u);

    const std::string run130(130, 'a');
    const TokenCountTable table130 = count_tokens(bytes_of(run130), run130.size(), 0);
    EXPECT_EQ(table130.size(), 1u);
    EXPECT_EQ(table130.count(bytes_of(run130), 64), 2u);
}

TEST(CountTokens, OnlyTheSampleWindowsAreCounted) {
    // n = 100, S = 30: windows [0,10), [45,55), [90,100).
    std::string text(100, ' ');
    text.replace(2, 3, "abc");
    text.replace(20, 3, "abc");  // outside every window
    text.replace(47, 3, "abc");
    text.replace(60, 3, "zzz");  // outside every window
    text.replace(95, 3, "abc");
    const TokenCountTable sampled = count_tokens(bytes_of(text), text.size(), 30);
    EXPECT_EQ(sampled.count(bytes_of("abc"), 3), 3u);
    EXPECT_EQ(sampled.count(bytes_of("zzz"), 3), 0u);
    const TokenCountTable whole = count_tokens(bytes_of(text), text.size(), 0);
    EXPECT_EQ(whole.count(bytes_of("abc"), 3), 4u);
    EXPECT_EQ(whole.count(bytes_of("zzz"), 3), 1u);
}

TEST(CountTokens, SharedByteOfMiddleAndTailCountsNoTokenTwice) {
    // n = 12, S = 11: middle [5,8) and tail [7,12) share byte 7.
    const std::string text = "     abc    ";
    const TokenCountTable table = count_tokens(bytes_of(text), text.size(), 11);
    EXPECT_EQ(table.count(bytes_of("abc"), 3), 1u);
}

// `count` distinct tokens, each `repeats` times in turn, space-separated.
std::string distinct_tokens(std::size_t count, std::size_t repeats) {
    std::string text;
    for (std::size_t r = 0; r < repeats; ++r) {
        for (std::size_t i = 0; i < count; ++i) text += "tok" + std::to_string(i) + ' ';
    }
    return text;
}

// The token log's room is what the count table leaves of the budget. A table
// that kept the memory of a much larger text gives it back rather than leave
// the log too little; one that only grew while counting text of this size
// keeps it, so that a host encoding such texts again takes no fresh memory.
TEST(CountTokens, TableKeepsOnlyTheMemoryTheLogCanSpare) {
    const std::string large = distinct_tokens(200000, 1);
    const std::string small = distinct_tokens(500, 40);
    const std::size_t log_most = (small.size() / 6 + 16) * sizeof(std::uint32_t);
    TokenCountTable table;
    TokenLog log;

    count_tokens(bytes_of(large), large.size(), 0, table, nullptr, 0, scan_kernel());
    const std::size_t large_bytes = table.memory_bytes();
    count_tokens(bytes_of(small), small.size(), 0, table, &log, large_bytes + log_most / 2,
                 scan_kernel());
    EXPECT_TRUE(log.kept());
    EXPECT_LT(table.memory_bytes(), large_bytes);
    EXPECT_EQ(table.count(bytes_of("tok499"), 6), 40u);

    const std::size_t small_bytes = table.memory_bytes();
    count_tokens(bytes_of(small), small.size(), 0, table, &log, small_bytes + log_most / 2,
                 scan_kernel());
    EXPECT_EQ(table.memory_bytes(), small_bytes);
    EXPECT_EQ(table.count(bytes_of("tok0"), 4), 40u);
}

TEST(TokenCountTable, TokensSharingAHashKeepSeparateCounts) {
    // Forced onto one hash, and so one probe run: only the bytes tell them
    // apart, including tokens of equal length and equal end bytes.
    TokenCountTable table;
    const std::uint64_t shared = 42;
    const auto add = [&](const std::string& token) {
        table.add(shared, token_ends(bytes_of(token), token.size(), token.size()), bytes_of(token),
                  token.size());
    };
    for (int i = 0; i < 3; ++i) add("first");
    add("second");
    add("third");  // same length as "first"
    // Longer tokens with the same first and last 8 bytes, apart in the first
    // or the last byte between them, from one byte of middle to 48.
    std::vector<std::pair<std::string, std::uint64_t>> long_tokens;
    for (std::size_t length : {17, 18, 24, 25, 64}) {
        const std::string base = "prefix_0" + std::string(length - 16, 'm') + "suffix_0";
        std::string first_differs = base, last_differs = base;
        first_differs[8] = 'F';
        last_differs[length - 9] = '9';
        long_tokens.insert(long_tokens.end(), {{base, 1}, {first_differs, 2}, {last_differs, 3}});
    }
    for (const auto& [token, times] : long_tokens) {
        for (std::uint64_t i = 0; i < times; ++i) add(token);
    }
    EXPECT_EQ(table.size(), 3 + long_tokens.size());
    const auto count = [&](const std::string& token) {
        return table.count(shared, bytes_of(token), token.size());
    };
    EXPECT_EQ(count("first"), 3u);
    EXPECT_EQ(count("second"), 1u);
    EXPECT_EQ(count("third"), 1u);
    for (const auto& [token, times] : long_tokens) EXPECT_EQ(count(token), times) << token;
    EXPECT_EQ(count("fourth"), 0u);
}

TEST(TokenCountTable, CountsDoNotDependOnTheSeed) {
    // Many tokens of equal ends and length, differing only in the middle: the
    // middle enters the hash, and the counts are the same under any seed.
    std::vector<std::string> tokens;
    for (int i = 0; i < 3000; ++i)
        tokens.push_back("head_of_it_" + std::to_string(100000 + i) + "_tail_end");
    std::vector<std::vector<std::uint64_t>> counts_by_seed;
    for (const std::uint64_t seed : {0ull, 1ull, 0x0123456789abcdefull, ~0ull}) {
        TokenCountTable table(0, seed);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            for (std::size_t k = 0; k <= i % 3; ++k)
                table.add(bytes_of(tokens[i]), tokens[i].size());
        }
        std::vector<std::uint64_t> counts;
        for (const std::string& token : tokens)
            counts.push_back(table.count(bytes_of(token), token.size()));
        EXPECT_EQ(table.size(), tokens.size());
        counts_by_seed.push_back(counts);
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(counts_by_seed[0][i], i % 3 + 1);
    for (const auto& counts : counts_by_seed) EXPECT_EQ(counts, counts_by_seed[0]);
}

TEST(TokenCountTable, KeepsItsOwnCopiesAcrossGrowth) {
    TokenCountTable table;
    std::vector<std::string> tokens;
    for (int i = 0; i < 5000; ++i) tokens.push_back("tok" + std::to_string(i));
    for (int pass = 0; pass < 2; ++pass) {
        for (std::string token : tokens) {  // a copy that dies at once
            table.add(bytes_of(token), token.size());
        }
    }
    EXPECT_EQ(table.size(), tokens.size());
    std::size_t visited = 0;
    table.for_each([&](const std::uint8_t* bytes, std::size_t length, std::uint64_t count) {
        const std::string token(reinterpret_cast<const char*>(bytes), length);
        EXPECT_EQ(token.substr(0, 3), "tok");
        EXPECT_EQ(count, 2u);
        ++visited;
    });
    EXPECT_EQ(visited, tokens.size());
}

// A table counts text after text in the memory it kept: nothing of the
// earlier text may show through, however much larger it was.
TEST(TokenCountTable, ResetForgetsEverythingCountedBefore) {
    TokenCountTable table(0, 7);
    for (int i = 0; i < 20000; ++i) {
        const std::string token = "earlier_token_number_" + std::to_string(i);
        table.add(bytes_of(token), token.size());
    }
    table.reset(100);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.count(bytes_of("earlier_token_number_1"), 22), 0u);
    for (const std::string token : {"abc", "earlier_token_number_1", "abc"})
        table.add(bytes_of(token), token.size());
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    table.for_each([&](const std::uint8_t* bytes, std::size_t length, std::uint64_t count) {
        seen.emplace_back(std::string(reinterpret_cast<const char*>(bytes), length), count);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {"abc", 2}, {"earlier_token_number_1", 1}}));
}

}  // namespace
}  // namespace vesk::stx
