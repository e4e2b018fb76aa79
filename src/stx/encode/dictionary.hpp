// The encoder's second stage: which counted tokens become dictionary entries,
// and in what order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/heap.hpp"
#include "stx/encode/count_table.hpp"
#include "stx/encode/token_bytes.hpp"
#include "stx/format.hpp"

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
// held back to back as length byte + bytes, exactly as the stream lays them
// out, in room for the largest dictionary, so that building one takes no
// memory.
class Dictionary {
  public:
    Dictionary() noexcept = default;

    void clear() noexcept {
        size_ = 0;
        records_size_ = 0;
    }
    // The caller keeps entries distinct, valid tokens, and at most 254.
    void append(const std::uint8_t* bytes, std::size_t length) noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    TokenRecord entry(std::size_t index) const noexcept {
        return TokenRecord(records_.data() + offsets_[index]);
    }
    // The dictionary section of the stream.
    const std::uint8_t* records() const noexcept { return records_.data(); }
    std::size_t records_size() const noexcept { return records_size_; }

  private:
    std::array<std::uint8_t, kMaxEntryCount*(1 + kMaxTokenLength)> records_;
    std::array<std::uint16_t, kMaxEntryCount> offsets_;
    std::size_t size_ = 0;
    std::size_t records_size_ = 0;
};

// Marks a table entry that is not in the dictionary.
inline constexpr std::uint8_t kNotInDictionary = 0xFF;

// What selection gives, with the room it works in; the encoder keeps one
// from call to call.
struct Selection {
    Dictionary dictionary;
    // For each entry of the table, its index in the dictionary or
    // kNotInDictionary.
    ScratchArray<std::uint8_t> index_of_entry;
    // The bytes that the dictionary's entries save where they were counted:
    // (length - 2) for each occurrence.
    std::uint64_t counted_savings = 0;
    // The best candidates so far, while selecting.
    std::array<Candidate, kMaxEntryCount> best;
};

// Ranks the table's profitable tokens and keeps the first
// min(max_entries, 254) in `selection`.
void select_dictionary(const TokenCountTable& table, std::size_t max_entries,
                       Selection& selection) noexcept;

// As above, giving only the dictionary.
Dictionary select_dictionary(const TokenCountTable& table, std::size_t max_entries) noexcept;

}  // namespace vesk::stx
