/*
 * Checks how token counts become a dictionary: the gain of an entry, the ranking of candidates,
 * the cut to a maximum size and the stored record layout. Most selection tests build a
 * TokenCountTable with table_of, pass it to select_dictionary and read the result back through
 * entries_of as strings in rank order. The expected lists follow from the gain rule and the
 * tie-breaks tested first, so a change to either moves the later expectations too.
 */
#include "stx/encode/dictionary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::stx {
namespace {

// Borrows the characters without copying, so the text must outlive the use of the pointer.
const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// Adds a token once per occurrence, so the table reaches its counts through add alone, as it would
// when reading text.
TokenCountTable table_of(const Counts& counts) {
    TokenCountTable table;
    for (const auto& [token, count] : counts) {
        for (std::uint64_t i = 0; i < count; ++i) table.add(bytes_of(token), token.size());
    }
    return table;
}

// Copies the entries into strings, so the result stays usable after a temporary dictionary is
// gone.
std::vector<std::string> entries_of(const Dictionary& dictionary) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < dictionary.size(); ++i) {
        const TokenRecord entry = dictionary.entry(i);
        entries.emplace_back(reinterpret_cast<const char*>(entry.bytes()), entry.length());
    }
    return entries;
}

// The rows fit count * (length - 2) - (length + 1), with zero as the floor: each use shrinks to a
// two-byte reference, and the entry costs its bytes plus a length byte. For length 10 and count 2
// that is 16 - 11 = 5; for length 4 and count 2 it is 4 - 5, which must give 0 and not wrap.
TEST(EntryGain, PaysOnlyWhenSavingsExceedTheEntry) {
    struct Case {
        std::size_t length;
        std::uint64_t count;
        std::uint64_t gain;
    };
    for (const Case& c : {Case{3, 4, 0}, Case{3, 5, 1}, Case{3, 9, 5}, Case{4, 2, 0}, Case{4, 3, 1},
                          Case{5, 2, 0}, Case{5, 3, 3}, Case{6, 1, 0}, Case{6, 2, 1},
                          Case{10, 2, 5}, Case{64, 1, 0}, Case{64, 2, 59}}) {
        EXPECT_EQ(entry_gain(c.length, c.count), c.gain) << c.length << " x " << c.count;
    }
}

TEST(RanksBefore, GainThenCountThenBytes) {
    const auto candidate = [](std::uint64_t gain, std::uint64_t count, std::string_view token) {
        // Candidate is given a pointer to the characters; the string literals used here last for
        // the whole program.
        return Candidate{gain, count, bytes_of(token), token.size()};
    };
    EXPECT_TRUE(ranks_before(candidate(6, 2, "zzzzzz"), candidate(5, 9, "abc")));
    EXPECT_TRUE(ranks_before(candidate(5, 9, "get"), candidate(5, 2, "alpha_beta")));
    EXPECT_TRUE(ranks_before(candidate(5, 9, "abc"), candidate(5, 9, "get")));
    EXPECT_FALSE(ranks_before(candidate(5, 9, "get"), candidate(5, 9, "abc")));
    // Unsigned byte order: 'Z' (0x5A) < '_' (0x5F) < 'a' (0x61).
    EXPECT_TRUE(ranks_before(candidate(1, 5, "aZc"), candidate(1, 5, "a_c")));
    EXPECT_TRUE(ranks_before(candidate(1, 5, "a_c"), candidate(1, 5, "aac")));
    // A prefix comes first.
    EXPECT_TRUE(ranks_before(candidate(1, 5, "abc"), candidate(1, 5, "abcd")));
    // Equal candidates must not rank before each other, as a strict ordering for sorting requires.
    EXPECT_FALSE(ranks_before(candidate(1, 5, "abc"), candidate(1, 5, "abc")));
}

// The gains are 5 for alpha_beta, abc and get, 3 for value and 0 for abcd. Count puts the two 9s
// ahead of alpha_beta, bytes put abc ahead of get, and abcd is left out however large the limit.
const Counts kRankingExample = {
    {"alpha_beta", 2}, {"abc", 9}, {"get", 9}, {"abcd", 2}, {"value", 3}};

TEST(SelectDictionary, RanksTheWorkedExample) {
    struct Case {
        std::size_t max_entries;
        std::vector<std::string> expected;
    };
    for (const Case& c :
         {Case{3, {"abc", "get", "alpha_beta"}}, Case{10, {"abc", "get", "alpha_beta", "value"}},
          Case{1, {"abc"}}, Case{0, {}},
          Case{std::numeric_limits<std::size_t>::max(), {"abc", "get", "alpha_beta", "value"}}}) {
        EXPECT_EQ(entries_of(select_dictionary(table_of(kRankingExample), c.max_entries)),
                  c.expected)
            << "max_entries " << c.max_entries;
    }
}

TEST(SelectDictionary, EmptyWithoutCandidates) {
    EXPECT_TRUE(select_dictionary(TokenCountTable(), 254).empty());
    // Each just short of paying for itself.
    const Counts unprofitable = {{"abc", 4}, {"abcd", 2}, {"abcde", 2}, {"abcdef", 1}};
    EXPECT_TRUE(select_dictionary(table_of(unprofitable), 254).empty());
}

// 300 candidates with distinct gains: t000 (count 301) ranks first.
Counts many_candidates() {
    Counts counts;
    for (int i = 0; i < 300; ++i) {
        // Room for "t", three digits and the terminating null.
        char token[5];
        std::snprintf(token, sizeof token, "t%03d", i);
        // Counts fall as i grows, so this list is already in rank order. With four-byte tokens the
        // gain is 2 * count - 5, which is 597 for t000 and 595 for t001.
        counts.emplace_back(token, 301 - i);
    }
    return counts;
}

TEST(SelectDictionary, CutsAt254Whatever_max_entries) {
    const Counts counts = many_candidates();
    // 256 would become 0 if the limit were narrowed to one byte, and the largest value would
    // overflow if anything were added to it.
    for (std::size_t max_entries : {std::size_t{254}, std::size_t{255}, std::size_t{256},
                                    std::size_t{1000}, std::numeric_limits<std::size_t>::max()}) {
        const Dictionary dictionary = select_dictionary(table_of(counts), max_entries);
        ASSERT_EQ(dictionary.size(), 254u) << max_entries;
        const std::vector<std::string> entries = entries_of(dictionary);
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], counts[i].first);
    }
    // Below the cap, max_entries decides the size.
    EXPECT_EQ(select_dictionary(table_of(counts), 253).size(), 253u);
}

TEST(SelectDictionary, RecordsAreTheStreamLayout) {
    const Dictionary dictionary = select_dictionary(table_of(kRankingExample), 2);
    // Each record is a length byte followed by the token, in rank order, with no terminator or
    // padding.
    const std::vector<std::uint8_t> expected = {3, 'a', 'b', 'c', 3, 'g', 'e', 't'};
    EXPECT_EQ(std::vector<std::uint8_t>(dictionary.records(),
                                        dictionary.records() + dictionary.records_size()),
              expected);
}

TEST(SelectDictionary, IndependentOfInsertionOrderAndSeed) {
    // The tied tokens added below have gain 200 * 3 - 6 = 594, between t001 with 595 and t002 with
    // 593, so they fall well inside the cut. Among themselves TIE_a comes first, since 'T' is
    // below 't', then tie_a, tie_b and tie_c.
    Counts counts = many_candidates();
    // Ties in gain and count, settled by the bytes alone.
    for (const char* tied : {"tie_c", "tie_a", "tie_b", "TIE_a"}) counts.emplace_back(tied, 200);
    const std::vector<std::string> expected = entries_of(select_dictionary(table_of(counts), 254));

    std::mt19937 rng(99);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(counts.begin(), counts.end(), rng);
        std::vector<std::string> got;
        // Another thread: another hash seed.
        std::thread([&] { got = entries_of(select_dictionary(table_of(counts), 254)); }).join();
        // The thread has been joined by now, so got is complete and no longer shared.
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace vesk::stx
