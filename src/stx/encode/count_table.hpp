// How the encoder stores and finds tokens: the end-bytes view of a token, the
// record layout and arena that own token copies, and the hash map from a
// token's bytes to its count behind the token-count table. Nothing that the
// encoder writes depends on a map's seed or its slot order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"
#include "common/heap.hpp"

namespace vesk::stx {

// Drawn from the operating system's random source once per thread.
std::uint64_t thread_hash_seed() noexcept;

// The first and the last 8 bytes of a token (3 to 64 bytes), each cut to the
// token. Together with the length they are the whole token when it has at
// most 16 bytes, which most have; they cost two loads instead of a pass over
// the bytes.
struct TokenEnds {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend bool operator==(const TokenEnds&, const TokenEnds&) = default;
};

namespace detail {
// For each token length, the mask that keeps the token's bytes of a word
// loaded from its start, and where its last word starts.
struct EndsShape {
    std::uint64_t keep;
    std::uint8_t last_offset;
};
constexpr std::array<EndsShape, 65> make_ends_shapes() {
    std::array<EndsShape, 65> shapes{};
    for (std::size_t length = 0; length <= 64; ++length) {
        shapes[length].keep =
            length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
        shapes[length].last_offset = static_cast<std::uint8_t>(length >= 8 ? length - 8 : 0);
    }
    return shapes;
}
inline constexpr std::array<EndsShape, 65> kEndsShapes = make_ends_shapes();
}  // namespace detail

// `readable` bytes from `bytes` on may be read (at least `length`): reading
// past a short token is what keeps this free of branches on the length.
[[gnu::always_inline]] inline TokenEnds token_ends(const std::uint8_t* bytes, std::size_t length,
                                                   std::size_t readable) noexcept {
    if (readable < 8) {
        std::uint8_t padded[8] = {};
        std::memcpy(padded, bytes, length);
        const std::uint64_t word = load_le64(padded);
        return TokenEnds{word, word};
    }
    const detail::EndsShape shape = detail::kEndsShapes[length];
    return TokenEnds{load_le64(bytes) & shape.keep,
                     load_le64(bytes + shape.last_offset) & shape.keep};
}

// A hash of a token's ends and length, for tables that find tokens by them.
[[gnu::always_inline]] inline std::uint64_t ends_hash(const TokenEnds& ends,
                                                      std::size_t length) noexcept {
    return ((ends.first + std::rotl(ends.last, 21)) ^ length) * 0x9E3779B97F4A7C15ull;
}

// Two tokens of this length with equal ends are equal when the bytes between
// their first and last 8 are.
inline bool same_middle(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept {
    return length <= 16 || equal_short(a + 8, b + 8, length - 16);
}

// A token stored as its length byte followed by its bytes, the way a
// dictionary entry is laid out in the stream.
class TokenRecord {
  public:
    explicit TokenRecord(const std::uint8_t* record) noexcept : record_(record) {}

    std::size_t length() const noexcept { return record_[0]; }
    const std::uint8_t* bytes() const noexcept { return record_ + 1; }
    bool equals(const std::uint8_t* bytes, std::size_t length) const noexcept {
        return record_[0] == length && equal_short(record_ + 1, bytes, length);
    }

  private:
    const std::uint8_t* record_;
};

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

// Counts distinct tokens, found by their bytes: a probe compares a few hash
// bits and the length held in the slot, then the entry's end bytes, and the
// bytes between them only for a token of more than 16 bytes. No digest is
// computed on the way, which would cost a multiply chain per byte.
//
// The entries sit densely in insertion order, so the frequent tokens, which
// come early, share cache lines; the probed slots hold only an entry number,
// the length and hash bits, which keeps the part read at random small.
class TokenCounts {
  public:
    TokenCounts() noexcept = default;
    explicit TokenCounts(std::uint64_t seed) noexcept : hasher_(seed) {}

    std::size_t size() const noexcept { return entries_.size(); }

    // Room for `entries` entries before the first rehash.
    void reserve(std::size_t entries) noexcept {
        entries_.reserve(entries);
        while (grow_at_ < entries) grow();
    }

    std::uint64_t hash(const TokenEnds& ends, const std::uint8_t* bytes,
                       std::size_t length) const noexcept {
        return hasher_(ends, bytes, length);
    }

    // Starts loading the slot where a probe for `hash` begins, so that a
    // caller can look a token up a little before it counts it.
    [[gnu::always_inline]] void prefetch(std::uint64_t hash) const noexcept {
        __builtin_prefetch(slots_.data() + (hash >> shift_));
    }

    // Entries are numbered 0, 1, 2, ... in insertion order.
    static constexpr std::size_t kAbsent = ~std::size_t{0};

    // The token's entry, or kAbsent; `hash` is hash() of the token.
    std::size_t find(std::uint64_t hash, const TokenEnds& ends, const std::uint8_t* bytes,
                     std::size_t length) const noexcept {
        if (entries_.empty()) return kAbsent;
        return probe(hash, ends, bytes, length).entry;
    }

    // Counts one occurrence of the token and returns its entry; the first
    // occurrence makes a new entry from `make_record()`, a record of the
    // token that outlives the table.
    template <class MakeRecord>
    [[gnu::always_inline]] std::size_t add(std::uint64_t hash, const TokenEnds& ends,
                                           const std::uint8_t* bytes, std::size_t length,
                                           MakeRecord&& make_record) noexcept {
        const Probe found = probe(hash, ends, bytes, length);
        if (found.entry != kAbsent) [[likely]] {
            ++entries_[found.entry].count;
            return found.entry;
        }
        return insert(found, ends, make_record());
    }

    std::uint64_t count(std::size_t entry) const noexcept { return entries_[entry].count; }

    // visit(TokenRecord, std::uint64_t count) for every token, in insertion order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Entry& entry : entries_) visit(TokenRecord(entry.record), entry.count);
    }

  private:
    struct Entry {
        TokenEnds ends;
        const std::uint8_t* record;
        std::uint64_t count;
    };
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
    HeapVector<Entry> entries_;
    HeapArray<std::uint64_t> slots_ = HeapArray<std::uint64_t>::zeroed(kInitialSlots);
    std::size_t grow_at_ = kInitialSlots / 2;
    unsigned shift_ = 64 - 8;
};

}  // namespace vesk::stx
