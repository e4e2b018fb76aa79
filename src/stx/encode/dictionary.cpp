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
    offsets_.push_back(records_.size());
    records_.push_back(static_cast<std::uint8_t>(length));
    records_.insert(records_.end(), bytes, bytes + length);
}

Dictionary select_dictionary(TokenCountTable table, std::size_t max_entries,
                             HeapArray<std::uint8_t>& index_of_entry) noexcept {
    static_assert(kMaxEntryCount <= kNotInDictionary, "indexes stay below the mark");
    // The best `kept` candidates, held as a heap whose top is the worst of
    // them: memory for 254 candidates, however many tokens the table holds.
    const std::size_t kept = std::min(max_entries, kMaxEntryCount);
    HeapVector<Candidate> best;
    best.reserve(kept);
    std::size_t entry = 0;
    table.for_each([&](const std::uint8_t* bytes, std::size_t length, std::uint64_t count) {
        const std::uint64_t gain = entry_gain(length, count);
        const Candidate candidate{gain, count, bytes, length, entry++};
        if (gain == 0 || kept == 0) return;
        if (best.size() < kept) {
            best.push_back(candidate);
            std::push_heap(best.begin(), best.end(), ranks_before);
        } else if (ranks_before(candidate, best.front())) {
            std::pop_heap(best.begin(), best.end(), ranks_before);
            best.back() = candidate;
            std::push_heap(best.begin(), best.end(), ranks_before);
        }
    });
    std::sort_heap(best.begin(), best.end(), ranks_before);

    // The entries are copied out (at most 254 x 64 bytes) so that the table,
    // with every token that did not make the cut, goes at once.
    Dictionary dictionary;
    index_of_entry = HeapArray<std::uint8_t>(table.size());
    if (table.size() != 0) std::memset(index_of_entry.data(), kNotInDictionary, table.size());
    for (std::size_t i = 0; i < best.size(); ++i) {
        dictionary.append(best[i].bytes, best[i].length);
        index_of_entry[best[i].entry] = static_cast<std::uint8_t>(i);
    }
    return dictionary;
}

Dictionary select_dictionary(TokenCountTable table, std::size_t max_entries) noexcept {
    HeapArray<std::uint8_t> index_of_entry;
    return select_dictionary(std::move(table), max_entries, index_of_entry);
}

}  // namespace vesk::stx
