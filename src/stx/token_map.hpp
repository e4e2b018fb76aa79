// The hash map behind the encoder's two token tables: token key -> value,
// open addressing with linear probing. Nothing that the encoder writes depends
// on the map's seed or its slot order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/heap.hpp"

namespace vesk::stx {

// The two 64-bit digests of a token's bytes.
struct TokenKey {
    std::uint64_t primary = 0;
    std::uint64_t secondary = 0;

    friend bool operator==(const TokenKey&, const TokenKey&) = default;
};

// Drawn from the operating system's random source once per thread.
std::uint64_t thread_hash_seed() noexcept;

// Equality of two short byte strings (tokens are at most 64 bytes) with
// word-sized loads that stay inside both strings; cheaper inline than a call.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) noexcept {
    const auto load64 = [](const std::uint8_t* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load32 = [](const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (length >= 8) {
        for (std::size_t i = 0; i + 8 < length; i += 8) {
            if (load64(a + i) != load64(b + i)) return false;
        }
        return load64(a + length - 8) == load64(b + length - 8);
    }
    if (length >= 4) {
        return load32(a) == load32(b) && load32(a + length - 4) == load32(b + length - 4);
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// A token stored as its length byte followed by its bytes, the way a
// dictionary entry is laid out in the stream.
class TokenRecord {
  public:
    explicit TokenRecord(const std::uint8_t* record) noexcept : record_(record) {}

    std::size_t length() const noexcept { return record_[0]; }
    const std::uint8_t* bytes() const noexcept { return record_ + 1; }
    const std::uint8_t* record() const noexcept { return record_; }
    bool equals(const std::uint8_t* bytes, std::size_t length) const noexcept {
        return record_[0] == length && same_bytes(record_ + 1, bytes, length);
    }

  private:
    const std::uint8_t* record_;
};

// Owns token records, packed into large blocks so that a distinct token costs
// one copy and no allocation of its own. Records never move.
class RecordArena {
  public:
    const std::uint8_t* store(const std::uint8_t* bytes, std::size_t length) noexcept;

  private:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    HeapVector<HeapArray<std::uint8_t>> blocks_;
    std::size_t used_ = kBlockSize;  // in the last block; full until one exists
};

// Maps distinct tokens to values. A token is found by its key first and its
// bytes second; tokens that share a key are separate entries met along one
// probe run, so the entries holding a key are that key's token list.
//
// The entries sit densely in insertion order, so the frequent tokens, which
// come early, share cache lines; the probed slots hold only an entry number
// and a few hash bits, which keeps the part read at random small.
template <class Value>
class TokenMap {
  public:
    TokenMap() noexcept : seed_(thread_hash_seed()) {}

    std::size_t size() const noexcept { return entries_.size(); }

    Value* find(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept {
        if (entries_.empty()) return nullptr;
        const Probe found = probe(key, bytes, length);
        return found.entry == nullptr ? nullptr : &found.entry->value;
    }
    const Value* find(const TokenKey& key, const std::uint8_t* bytes,
                      std::size_t length) const noexcept {
        return const_cast<TokenMap*>(this)->find(key, bytes, length);
    }

    // The value of the token, or a new entry for it: then `make_record()` must
    // return a record of the token that outlives the map, and the value starts
    // as `initial`. `inserted` tells which happened.
    template <class MakeRecord>
    Value& find_or_insert(const TokenKey& key, const std::uint8_t* bytes, std::size_t length,
                          MakeRecord&& make_record, Value initial, bool& inserted) noexcept {
        if (entries_.size() >= grow_at_) grow();
        const Probe found = probe(key, bytes, length);
        inserted = found.entry == nullptr;
        if (!inserted) return found.entry->value;
        VESK_CHECK(entries_.size() < kIndexMask);
        entries_.push_back(Entry{key, make_record(), initial});
        slots_[found.slot] = (found.tag << kTagShift) | entries_.size();
        return entries_.back().value;
    }

    // visit(TokenRecord, const Value&) for every token, in insertion order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const Entry& entry : entries_) visit(TokenRecord(entry.record), entry.value);
    }

  private:
    struct Entry {
        TokenKey key;
        const std::uint8_t* record;
        Value value;
    };
    struct Probe {
        Entry* entry;      // null: not present
        std::size_t slot;  // where it is, or the free slot that ends its probe run
        std::uint64_t tag;
    };

    // A slot: 0 when free, else the entry's number + 1 in the low bits and
    // hash bits above them that rule out most other entries unread.
    static constexpr unsigned kTagShift = 48;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kTagShift) - 1;
    static constexpr std::size_t kInitialSlots = 256;

    std::uint64_t mix(const TokenKey& key) const noexcept {
        return ((key.primary ^ seed_) + std::rotl(key.secondary, 32)) * 0x9E3779B97F4A7C15ull;
    }

    Probe probe(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept {
        const std::uint64_t mixed = mix(key);
        const std::uint64_t tag = (mixed >> 16) & 0xFFFF;
        const std::size_t mask = slots_.size() - 1;
        for (auto i = static_cast<std::size_t>(mixed >> shift_);; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return Probe{nullptr, i, tag};
            if ((slot >> kTagShift) != tag) continue;
            Entry& entry = entries_[(slot & kIndexMask) - 1];
            if (entry.key == key && TokenRecord(entry.record).equals(bytes, length)) {
                return Probe{&entry, i, tag};
            }
        }
    }

    void grow() noexcept {
        const std::size_t capacity = slots_.size() == 0 ? kInitialSlots : slots_.size() * 2;
        slots_ = HeapArray<std::uint64_t>::zeroed(capacity);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        grow_at_ = capacity / 2;
        entries_.reserve(grow_at_);
        const std::size_t mask = capacity - 1;
        for (std::size_t n = 0; n < entries_.size(); ++n) {
            const std::uint64_t mixed = mix(entries_[n].key);
            auto i = static_cast<std::size_t>(mixed >> shift_);
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = (((mixed >> 16) & 0xFFFF) << kTagShift) | (n + 1);
        }
    }

    HeapVector<Entry> entries_;
    HeapArray<std::uint64_t> slots_;
    std::size_t grow_at_ = 0;
    unsigned shift_ = 64;
    std::uint64_t seed_;
};

}  // namespace vesk::stx
