/*
 * Picks the dictionary from counted tokens and stores it as packed records. Each token with a
 * nonzero gain becomes a candidate pointing at its bytes, the best are sorted to the front, and
 * append copies them in rank order, so an entry's index is its rank.
 */
#include "stx/dictionary.hpp"

#include <algorithm>
#include <cstring>

#include "stx/format.hpp"

namespace vesk::stx {

// Two candidates tie only if gain, count and bytes all agree, so the table's iteration order
// cannot affect the ranking of distinct tokens. On equal gain and count, "ab" precedes "abc".
bool ranks_before(const Candidate& a, const Candidate& b) noexcept {
    if (a.gain != b.gain) return a.gain > b.gain;
    if (a.count != b.count) return a.count > b.count;
    const int order = std::memcmp(a.bytes, b.bytes, std::min(a.length, b.length));
    if (order != 0) return order < 0;
    return a.length < b.length;
}

void Dictionary::append(const std::uint8_t* bytes, std::size_t length) noexcept {
    VESK_CHECK(size() < kMaxEntryCount && is_valid_entry(bytes, length));
    // Taken before the length byte is pushed, so the offset points at that byte; after a first
    // entry of 3 bytes the next offset is 4.
    offsets_.push_back(records_.size());
    records_.push_back(static_cast<std::uint8_t>(length));
    records_.insert(records_.end(), bytes, bytes + length);
}

Dictionary select_dictionary(TokenCountTable table, std::size_t max_entries) noexcept {
    HeapVector<Candidate> candidates;
    table.for_each([&](const std::uint8_t* bytes, std::size_t length, std::uint64_t count) {
        const std::uint64_t gain = entry_gain(length, count);
        if (gain != 0) candidates.push_back(Candidate{gain, count, bytes, length});
    });

    // Capped by the candidate count too, which keeps the sort's middle iterator in range.
    const std::size_t kept = std::min({max_entries, kMaxEntryCount, candidates.size()});
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                      candidates.end(), ranks_before);

    // The entries are copied out (at most 254 x 64 bytes) so that the table,
    // with every token that did not make the cut, goes at once.
    Dictionary dictionary;
    for (std::size_t i = 0; i < kept; ++i) {
        dictionary.append(candidates[i].bytes, candidates[i].length);
    }
    return dictionary;
}

}  // namespace vesk::stx
