/*
 * Turns the counted tokens into a ranked dictionary. One pass over the table scores each token and
 * keeps the best in a bounded heap, which is then sorted so that the best token gets index 0. The
 * winners' bytes are copied into the dictionary, and a map from table entry to dictionary index is
 * filled alongside. Candidates point into the table's own records, so the table must not change
 * while selection runs.
 */
#include "stx/encode/dictionary.hpp"

#include <algorithm>
#include <cstring>

#include "stx/format.hpp"

namespace vesk::stx {

bool ranks_before(const Candidate& a, const Candidate& b) noexcept {
    if (a.gain != b.gain) return a.gain > b.gain;
    if (a.count != b.count) return a.count > b.count;
    const int order = std::memcmp(a.bytes, b.bytes, std::min(a.length, b.length));
    if (order != 0) return order < 0;
    return a.length < b.length;
}

void Dictionary::append(const std::uint8_t* bytes, std::size_t length) noexcept {
    VESK_CHECK(size() < kMaxEntryCount && is_valid_entry(bytes, length));
    offsets_[size_++] = static_cast<std::uint16_t>(records_size_);
    records_[records_size_] = static_cast<std::uint8_t>(length);
    std::memcpy(records_.data() + records_size_ + 1, bytes, length);
    records_size_ += 1 + length;
}

void select_dictionary(const TokenCountTable& table, std::size_t max_entries,
                       Selection& selection) noexcept {
    static_assert(kMaxEntryCount <= kNotInDictionary, "indexes stay below the mark");
    // The best `kept` candidates, held as a heap whose top is the worst of
    // them: room for 254 candidates, however many tokens the table holds.
    const std::size_t kept = std::min(max_entries, kMaxEntryCount);
    Candidate* const best = selection.best.data();
    std::size_t held = 0;
    std::size_t entry = 0;
    table.for_each([&](const std::uint8_t* bytes, std::size_t length, std::uint64_t count) {
        const std::uint64_t gain = entry_gain(length, count);
        // The number advances before the early return below, so it matches the table's entry
        // number even after skipped tokens.
        const Candidate candidate{gain, count, bytes, length, entry++};
        if (gain == 0 || kept == 0) return;
        if (held < kept) {
            best[held++] = candidate;
            std::push_heap(best, best + held, ranks_before);
        } else if (ranks_before(candidate, best[0])) {
            // Moves the worst kept candidate to the last place, where the new one overwrites it.
            std::pop_heap(best, best + held, ranks_before);
            best[held - 1] = candidate;
            std::push_heap(best, best + held, ranks_before);
        }
    });
    // Leaves the candidates best first, since ranks_before puts the better one lower.
    std::sort_heap(best, best + held, ranks_before);

    Dictionary& dictionary = selection.dictionary;
    dictionary.clear();
    std::uint8_t* const index_of_entry = selection.index_of_entry.reserve(table.size());
    if (table.size() != 0) std::memset(index_of_entry, kNotInDictionary, table.size());
    selection.counted_savings = 0;
    for (std::size_t i = 0; i < held; ++i) {
        dictionary.append(best[i].bytes, best[i].length);
        index_of_entry[best[i].entry] = static_cast<std::uint8_t>(i);
        // Leaves out the entry's own cost: length 5 counted 4 times adds 12, though its gain is 6.
        // The subtraction cannot wrap, as tokens shorter than 3 bytes have no gain.
        selection.counted_savings += (best[i].length - 2) * best[i].count;
    }
}

Dictionary select_dictionary(const TokenCountTable& table, std::size_t max_entries) noexcept {
    Selection selection;
    select_dictionary(table, max_entries, selection);
    return selection.dictionary;
}

}  // namespace vesk::stx
