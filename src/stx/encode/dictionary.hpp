// The encoder's second stage: which counted tokens become dictionary entries,
// and in what order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/heap.hpp"
#include "stx/encode/count_table.hpp"
#include "stx/encode/token_bytes.hpp"

namespace vesk::stx {

// A token that saves bytes as a dictionary entry.
struct Candidate {
    std::uint64_t gain = 0;
    std::uint64_t count = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    std::size_t entry = 0;  // in the count table
};

// Net bytes saved by an entry of `length` bytes replacing `count` occurrences
// by 2-byte references, against the entry's own length byte and bytes; 0 when
// it saves nothing (then it is no candidate).
inline std::uint64_t entry_gain(std::size_t length, std::uint64_t count) noexcept {
    const std::uint64_t saved = (length < 2 ? 0 : length - 2) * count;
    const std::uint64_t cost = length + 1;
    return count >= 2 && saved > cost ? saved - cost : 0;
}

// Larger gain first, then larger count, then the bytes in ascending unsigned
// order (a prefix first). A strict total order on distinct tokens, so the
// ranking never depends on the order in which candidates were found.
bool ranks_before(const Candidate& a, const Candidate& b) noexcept;

// Up to 254 distinct tokens; an entry's index is its position. Entries are
// held back to back as length byte + bytes, exactly as the stream lays them out.
class Dictionary {
  public:
    Dictionary() noexcept = default;

    // The caller keeps entries distinct, valid tokens, and at most 254.
    void append(const std::uint8_t* bytes, std::size_t length) noexcept;

    std::size_t size() const noexcept { return offsets_.size(); }
    bool empty() const noexcept { return offsets_.empty(); }
    TokenRecord entry(std::size_t index) const noexcept {
        return TokenRecord(records_.data() + offsets_[index]);
    }
    // The dictionary section of the stream.
    const std::uint8_t* records() const noexcept { return records_.data(); }
    std::size_t records_size() const noexcept { return records_.size(); }

  private:
    HeapVector<std::uint8_t> records_;
    HeapVector<std::size_t> offsets_;
};

// Ranks the table's profitable tokens and keeps the first
// min(max_entries, 254). Consumes the table: it is released on return.
Dictionary select_dictionary(TokenCountTable table, std::size_t max_entries) noexcept;

// Marks a table entry that is not in the dictionary.
inline constexpr std::uint8_t kNotInDictionary = 0xFF;

// As above; `index_of_entry` gets, for each entry of the table, its index in
// the dictionary or kNotInDictionary.
Dictionary select_dictionary(TokenCountTable table, std::size_t max_entries,
                             HeapArray<std::uint8_t>& index_of_entry) noexcept;

}  // namespace vesk::stx
