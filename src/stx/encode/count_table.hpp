// The token-count table: every distinct token of the counted text with its
// count, found by its bytes through a seeded hash, and the arena that owns the
// table's copies of tokens. Nothing that the encoder writes depends on the
// seed or on the table's slot order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/heap.hpp"
#include "stx/encode/token_bytes.hpp"

namespace vesk::stx {

// Drawn from the operating system's random source once per thread.
std::uint64_t thread_hash_seed() noexcept;

// Owns token records, packed into large blocks so that a distinct token costs
// one copy and no allocation of its own. Records never move.
class RecordArena {
  public:
    const std::uint8_t* store(const std::uint8_t* bytes, std::size_t length) noexcept {
        VESK_CHECK(length <= kMaxRecordBytes);
        if (static_cast<std::size_t>(end_ - next_) < length + 1) [[unlikely]]
            new_block();
        std::uint8_t* record = next_;
        record[0] = static_cast<std::uint8_t>(length);
        copy_short(record + 1, bytes, length);
        next_ += length + 1;
        return record;
    }

  private:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kMaxRecordBytes = 0xFF;
    void new_block() noexcept;

    HeapVector<HeapArray<std::uint8_t>> blocks_;
    std::uint8_t* next_ = nullptr;  // room left in the last block: [next_, end_)
    std::uint8_t* end_ = nullptr;
};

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
// few hash bits and the length held in the slot, then the entry's end bytes,
// and the bytes between them only for a token of more than 16 bytes. The hash
// takes the same words, so a token of up to 16 bytes costs two loads and one
// wide multiply rather than a pass over its bytes. Each distinct token's bytes
// are copied once, at its first occurrence, into the table's arena.
//
// The entries sit densely in insertion order, so the frequent tokens, which
// come early, share cache lines; the probed slots hold only an entry number,
// the length and hash bits, which keeps the part read at random small.
class TokenCountTable {
  public:
    // `counted_bytes` sizes the table: about how much text will be counted.
    explicit TokenCountTable(std::size_t counted_bytes = 0) noexcept;
    // With a fixed hash seed, for tests.
    TokenCountTable(std::size_t counted_bytes, std::uint64_t seed) noexcept;

    std::size_t size() const noexcept { return entries_.size(); }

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
        return insert(found, ends, arena_.store(bytes, length));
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
    // for every distinct token, in entry order. The bytes stay valid as long
    // as the table does.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Entry& entry : entries_) {
            const TokenRecord record(entry.record);
            visit(record.bytes(), record.length(), entry.count);
        }
    }

  private:
    struct Entry {
        TokenEnds ends;
        const std::uint8_t* record;
        std::uint64_t count;
    };
    static constexpr std::size_t kAbsent = ~std::size_t{0};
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
    static constexpr std::size_t kInitialSlots = 256;

    // Length (7 bits) and 17 hash bits that the slot index does not use.
    static std::uint64_t check_of(std::uint64_t hash, std::size_t length) noexcept {
        return ((hash & 0x1FFFF) << 7) | length;
    }

    // Room for `entries` entries before the first rehash.
    void reserve(std::size_t entries) noexcept {
        entries_.reserve(entries);
        while (grow_at_ < entries) grow();
    }

    [[gnu::always_inline]] Probe probe(std::uint64_t hash, const TokenEnds& ends,
                                       const std::uint8_t* bytes,
                                       std::size_t length) const noexcept {
        const std::uint64_t check = check_of(hash, length);
        const std::size_t mask = slots_.size() - 1;
        for (auto i = static_cast<std::size_t>(hash >> shift_);; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return Probe{kAbsent, i, check};
            if ((slot >> kCheckShift) != check) continue;
            const std::size_t entry = (slot & kIndexMask) - 1;
            const Entry& candidate = entries_[entry];
            if (candidate.ends == ends && same_middle(candidate.record + 1, bytes, length)) {
                return Probe{entry, i, check};
            }
        }
    }

    [[gnu::noinline]] std::size_t insert(Probe found, const TokenEnds& ends,
                                         const std::uint8_t* record) noexcept {
        VESK_CHECK(entries_.size() < kIndexMask);
        entries_.push_back(Entry{ends, record, 1});
        slots_[found.slot] = (found.check << kCheckShift) | entries_.size();
        if (entries_.size() >= grow_at_) grow();
        return entries_.size() - 1;
    }

    void grow() noexcept {
        const std::size_t capacity = slots_.size() == 0 ? kInitialSlots : slots_.size() * 2;
        HeapArray<std::uint64_t> old = std::move(slots_);
        slots_ = HeapArray<std::uint64_t>::zeroed(capacity);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        grow_at_ = capacity / 2;
        const std::size_t mask = capacity - 1;
        // The hash is not kept: it is computed again from the record.
        for (std::size_t n = 0; n < entries_.size(); ++n) {
            const TokenRecord record(entries_[n].record);
            const std::uint64_t hash = hasher_(entries_[n].ends, record.bytes(), record.length());
            auto i = static_cast<std::size_t>(hash >> shift_);
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = (check_of(hash, record.length()) << kCheckShift) | (n + 1);
        }
    }

    TokenHasher hasher_;
    RecordArena arena_;
    HeapVector<Entry> entries_;
    HeapArray<std::uint64_t> slots_ = HeapArray<std::uint64_t>::zeroed(kInitialSlots);
    std::size_t grow_at_ = kInitialSlots / 2;
    unsigned shift_ = 64 - 8;
};

}  // namespace vesk::stx
