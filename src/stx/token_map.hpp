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

// A token stored as its length byte followed by its bytes, the way a
// dictionary entry is laid out in the stream.
class TokenRecord {
  public:
    explicit TokenRecord(const std::uint8_t* record) noexcept : record_(record) {}

    std::size_t length() const noexcept { return record_[0]; }
    const std::uint8_t* bytes() const noexcept { return record_ + 1; }
    const std::uint8_t* record() const noexcept { return record_; }
    bool equals(const std::uint8_t* bytes, std::size_t length) const noexcept {
        return record_[0] == length && std::memcmp(record_ + 1, bytes, length) == 0;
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
// bytes second; tokens that share a key occupy separate slots of one probe
// run, so the set of slots holding a key is that key's token list.
template <class Value>
class TokenMap {
  public:
    TokenMap() noexcept : seed_(thread_hash_seed()) {}

    std::size_t size() const noexcept { return size_; }

    Value* find(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept {
        if (size_ == 0) return nullptr;
        Slot& slot = probe(key, bytes, length);
        return slot.record == nullptr ? nullptr : &slot.value;
    }
    const Value* find(const TokenKey& key, const std::uint8_t* bytes,
                      std::size_t length) const noexcept {
        return const_cast<TokenMap*>(this)->find(key, bytes, length);
    }

    // The value of the token, or a new slot for it: then `make_record()` must
    // return a record of the token that outlives the map, and the value starts
    // as `initial`. `inserted` tells which happened.
    template <class MakeRecord>
    Value& find_or_insert(const TokenKey& key, const std::uint8_t* bytes, std::size_t length,
                          MakeRecord&& make_record, Value initial, bool& inserted) noexcept {
        if (size_ >= grow_at_) grow();
        Slot& slot = probe(key, bytes, length);
        inserted = slot.record == nullptr;
        if (inserted) {
            slot.key = key;
            slot.record = make_record();
            slot.value = initial;
            ++size_;
        }
        return slot.value;
    }

    // visit(TokenRecord, const Value&) for every token, in slot order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const Slot& slot = slots_[i];
            if (slot.record != nullptr) visit(TokenRecord(slot.record), slot.value);
        }
    }

  private:
    struct Slot {
        TokenKey key;
        const std::uint8_t* record;  // null: the slot is free
        Value value;
    };

    static constexpr std::size_t kInitialSlots = 256;

    std::size_t home(const TokenKey& key) const noexcept {
        const std::uint64_t mixed =
            ((key.primary ^ seed_) + std::rotl(key.secondary, 32)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> shift_);
    }

    // The slot holding the token, or the free slot that ends its probe run.
    Slot& probe(const TokenKey& key, const std::uint8_t* bytes, std::size_t length) noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.record == nullptr) return slot;
            if (slot.key == key && TokenRecord(slot.record).equals(bytes, length)) return slot;
        }
    }

    void grow() noexcept {
        const std::size_t capacity = slots_.size() == 0 ? kInitialSlots : slots_.size() * 2;
        HeapArray<Slot> old = std::move(slots_);
        slots_ = HeapArray<Slot>::zeroed(capacity);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        grow_at_ = capacity / 2;
        const std::size_t mask = capacity - 1;
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (old[i].record == nullptr) continue;
            std::size_t j = home(old[i].key);
            while (slots_[j].record != nullptr) j = (j + 1) & mask;
            slots_[j] = old[i];
        }
    }

    HeapArray<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t grow_at_ = 0;
    unsigned shift_ = 64;
    std::uint64_t seed_;
};

}  // namespace vesk::stx
