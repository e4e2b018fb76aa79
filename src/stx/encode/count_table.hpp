// The token-count table: every distinct token of the counted text with its
// count, found by its bytes through a seeded hash, and the table's own copies
// of the tokens. Nothing that the encoder writes depends on the seed or on the
// table's slot order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/heap.hpp"
#include "stx/encode/token_bytes.hpp"

namespace vesk::stx {

// Drawn from the operating system's random source once per thread.
std::uint64_t thread_hash_seed() noexcept;

// A seeded hash of a token's bytes, from its ends and, for a token of more
// than 16 bytes, the words between them. Keys are what a hostile input
// controls, so the hash mixes with a per-thread random seed through 128-bit
// products: without the seed no one can aim many tokens at one slot.
class TokenHasher {
  public:
    TokenHasher() noexcept : TokenHasher(thread_hash_seed()) {}
    explicit TokenHasher(std::uint64_t seed) noexcept
        : first_seed_(seed ^ 0xa0761d6478bd642full),
          last_seed_(std::rotl(seed, 23) ^ 0xe7037ed1a0b428dbull),
          middle_seed_(std::rotl(seed, 41) ^ 0x8ebc6af09c88c6e3ull) {}

    [[gnu::always_inline]] std::uint64_t operator()(const TokenEnds& ends,
                                                    const std::uint8_t* bytes,
                                                    std::size_t length) const noexcept {
        std::uint64_t first = ends.first ^ first_seed_;
        if (length > 16) [[unlikely]]
            first = fold_middle(first, bytes, length);
        return fold(first, ends.last ^ last_seed_ ^ length);
    }

  private:
    [[gnu::always_inline]] static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
        const std::uint64_t mixed = (a ^ std::rotl(b, 29)) * 0x9E3779B97F4A7C15ull;
        return mixed ^ (mixed >> 31) ^ b * 0xD6E8FEB86659FD93ull;
#endif
    }
    // The words over [8, length - 8), the last one overlapping its neighbour.
    std::uint64_t fold_middle(std::uint64_t first, const std::uint8_t* bytes,
                              std::size_t length) const noexcept {
        std::size_t at = 8;
        for (; at + 8 < length - 8; at += 8)
            first = fold(first ^ load_le64(bytes + at), middle_seed_);
        return fold(first ^ load_le64(bytes + length - 16), middle_seed_);
    }

    std::uint64_t first_seed_;
    std::uint64_t last_seed_;
    std::uint64_t middle_seed_;
};

// Distinct tokens and their counts, found by their bytes: a probe compares a
// few hash bits and the length held in the slot, then the entry's first 8
// bytes and, for a token of up to 16 bytes, its last 8, which make up the
// rest of it; a longer token is compared with its copy. The hash takes the
// same words, so a token of up to 16 bytes costs two loads and one wide
// multiply rather than a pass over its bytes.
//
// Each distinct token is copied once, at its first occurrence, as a record
// (length byte, bytes) appended to one buffer, so the records stand in entry
// order. The entries sit densely in that order too, 24 bytes each, so the
// frequent tokens, which come early, share cache lines; the probed slots hold
// only an entry number, the length and hash bits, which keeps the part read
// at random small. All of it is sized from the text and kept by reset(), so
// a table that counts text after text takes memory only when one needs more.
class TokenCountTable {
  public:
    // `counted_bytes` sizes the table: about how much text will be counted.
    explicit TokenCountTable(std::size_t counted_bytes = 0) noexcept
        : TokenCountTable(counted_bytes, thread_hash_seed()) {}
    // With a fixed hash seed, for tests.
    TokenCountTable(std::size_t counted_bytes, std::uint64_t seed) noexcept : hasher_(seed) {
        reset(counted_bytes);
    }

    // Empties the table and sizes it for about `counted_bytes` of text,
    // keeping the memory it holds.
    void reset(std::size_t counted_bytes) noexcept;
    // Gives all memory back; reset() makes the table usable again.
    void release_memory() noexcept;
    // The memory that reset(counted_bytes) takes in a table that holds none.
    static std::size_t reset_bytes(std::size_t counted_bytes) noexcept;
    // The memory held.
    std::size_t memory_bytes() const noexcept {
        return slots_.bytes() + entries_.bytes() + records_.bytes();
    }

    std::size_t size() const noexcept { return size_; }

    std::uint64_t hash(const TokenEnds& ends, const std::uint8_t* bytes,
                       std::size_t length) const noexcept {
        return hasher_(ends, bytes, length);
    }

    // A token's ends and hash, computed ahead of add(), which also starts
    // loading the slot where add() will probe first.
    struct Lookup {
        TokenEnds ends;
        std::uint64_t hash;
    };
    [[gnu::always_inline]] Lookup look_up(const std::uint8_t* bytes, std::size_t length,
                                          std::size_t readable) const noexcept {
        const TokenEnds ends = token_ends(bytes, length, readable);
        const std::uint64_t hash = hasher_(ends, bytes, length);
        __builtin_prefetch(slots_.data() + (hash >> shift_));
        return Lookup{ends, hash};
    }

    // Once the slot of look_up() has had time to arrive: starts loading the
    // entry that the slot names, which add() compares next. Only a hint: the
    // slot may since have changed or name another token.
    [[gnu::always_inline]] void prefetch_entry(std::uint64_t hash) const noexcept {
        const std::uint64_t slot = slots_[hash >> shift_];
        // An empty slot points just before the entries; a prefetch never faults.
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(entries_.data()) +
                                          ((slot & kIndexMask) - 1) * sizeof(Entry)));
    }

    // Counts one occurrence of the token. Entries are numbered 0, 1, 2, ...
    // as tokens first occur; add() returns the token's entry.
    std::size_t add(const std::uint8_t* bytes, std::size_t length) noexcept {
        const TokenEnds ends = token_ends(bytes, length, length);
        return add(hash(ends, bytes, length), ends, bytes, length);
    }
    // `hash` must be hash() of the token: counting computes it ahead (see
    // look_up()), and tests force distinct tokens onto one hash.
    [[gnu::always_inline]] std::size_t add(std::uint64_t hash, const TokenEnds& ends,
                                           const std::uint8_t* bytes, std::size_t length) noexcept {
        const Probe found = probe(hash, ends, bytes, length);
        if (found.entry != kAbsent) [[likely]] {
            ++entries_[found.entry].count;
            return found.entry;
        }
        return insert(found, ends, bytes, length);
    }

    // 0 for a token that was never added.
    std::uint64_t count(const std::uint8_t* bytes, std::size_t length) const noexcept {
        const TokenEnds ends = token_ends(bytes, length, length);
        return count(hash(ends, bytes, length), bytes, length);
    }
    std::uint64_t count(std::uint64_t hash, const std::uint8_t* bytes,
                        std::size_t length) const noexcept {
        const std::size_t entry =
            probe(hash, token_ends(bytes, length, length), bytes, length).entry;
        return entry == kAbsent ? 0 : entries_[entry].count;
    }

    // visit(const std::uint8_t* bytes, std::size_t length, std::uint64_t count)
    // for every distinct token, in entry order. The bytes stay valid until
    // the table changes.
    template <class Visit>
    void for_each(Visit&& visit) const {
        const std::uint8_t* record = records_.data();
        for (std::size_t entry = 0; entry < size_; ++entry) {
            const TokenRecord token(record);
            visit(token.bytes(), token.length(), entries_[entry].count);
            record += 1 + token.length();
        }
    }

  private:
    // The token's first 8 bytes, then its last 8 bytes when it has at most
    // 16, else where its record starts.
    struct Entry {
        std::uint64_t first;
        std::uint64_t rest;
        std::uint64_t count;
    };
    static constexpr std::size_t kAbsent = ~std::size_t{0};
    static constexpr std::size_t kFewestSlots = 256;
    // About what a record takes: code's distinct tokens are 14 to 17 bytes long.
    static constexpr std::size_t kExpectedRecordBytes = 16;
    // The slots reset() starts with: about one per expected entry.
    static std::size_t slots_for(std::size_t expected) noexcept {
        return std::bit_ceil(std::max(expected, kFewestSlots));
    }
    struct Probe {
        std::size_t entry;  // kAbsent: not present
        std::size_t slot;   // where it is, or the free slot that ends its probe run
        std::uint64_t check;
    };

    // A slot: 0 when free, else the entry's number + 1 in the low bits, and
    // above them the token's length and hash bits that rule out most other
    // entries unread.
    static constexpr unsigned kCheckShift = 40;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kCheckShift) - 1;

    // Length (7 bits) and 17 hash bits that the slot index does not use.
    static std::uint64_t check_of(std::uint64_t hash, std::size_t length) noexcept {
        return ((hash & 0x1FFFF) << 7) | length;
    }

    static std::uint64_t rest_of(const TokenEnds& ends, std::size_t length,
                                 std::size_t record) noexcept {
        return length <= 16 ? ends.last : record;
    }

    [[gnu::always_inline]] Probe probe(std::uint64_t hash, const TokenEnds& ends,
                                       const std::uint8_t* bytes,
                                       std::size_t length) const noexcept {
        const std::uint64_t check = check_of(hash, length);
        const std::size_t mask = slot_count_ - 1;
        for (auto i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return Probe{kAbsent, i, check};
            if ((slot >> kCheckShift) != check) continue;
            const std::size_t entry = (slot & kIndexMask) - 1;
            const Entry& candidate = entries_[entry];
            if (candidate.first == ends.first &&
                (length <= 16
                     ? candidate.rest == ends.last
                     : equal_short(records_.data() + candidate.rest + 9, bytes + 8, length - 8))) {
                return Probe{entry, i, check};
            }
        }
    }

    // Out of the counting loop, but defined where the loop sees it: the
    // compiler then passes the probe in registers rather than on the stack.
    [[gnu::noinline]] std::size_t insert(Probe found, const TokenEnds& ends,
                                         const std::uint8_t* bytes, std::size_t length) noexcept {
        VESK_CHECK(size_ < kIndexMask);
        if (size_ == entries_.capacity()) {
            entries_.reserve(std::max(2 * size_, kFewestSlots), size_);
        }
        if (records_.capacity() - records_size_ < 1 + length) {
            records_.reserve(std::max(2 * records_.capacity(), kFewestSlots * kExpectedRecordBytes),
                             records_size_);
        }
        const std::size_t record = records_size_;
        records_[record] = static_cast<std::uint8_t>(length);
        copy_short(records_.data() + record + 1, bytes, length);
        records_size_ += 1 + length;
        entries_[size_] = Entry{ends.first, rest_of(ends, length, record), 1};
        slots_[found.slot] = (found.check << kCheckShift) | (size_ + 1);
        ++size_;
        if (size_ >= slot_count_ / 2) rehash(2 * slot_count_);
        return size_ - 1;
    }
    // Twice the slots, or `slots`, with every entry placed again.
    void rehash(std::size_t slots) noexcept;

    TokenHasher hasher_;
    ScratchArray<std::uint64_t> slots_;
    ScratchArray<Entry> entries_;
    ScratchArray<std::uint8_t> records_;  // length byte and bytes of each entry, in entry order
    std::size_t slot_count_ = 0;          // a power of 2, of which at most half are taken
    unsigned shift_ = 64;                 // hash >> shift_ is a slot
    std::size_t size_ = 0;
    std::size_t records_size_ = 0;
};

}  // namespace vesk::stx
