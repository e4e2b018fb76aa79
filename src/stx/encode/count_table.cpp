#include "stx/encode/count_table.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace vesk::stx {

namespace {

std::uint64_t draw_seed() noexcept {
    std::uint64_t seed = 0;
    auto* out = reinterpret_cast<unsigned char*>(&seed);
    std::size_t filled = 0;
    while (filled < sizeof seed) {
        const ssize_t got = getrandom(out + filled, sizeof seed - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No random source: the seed only spreads keys over slots, so any
            // value keeps the output right; this one at least differs by thread.
            static thread_local unsigned char marker;
            return reinterpret_cast<std::uintptr_t>(&marker) * 0x9E3779B97F4A7C15ull;
        }
    }
    return seed;
}

}  // namespace

std::uint64_t thread_hash_seed() noexcept {
    static thread_local const std::uint64_t seed = draw_seed();
    return seed;
}

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Beyond this many expected entries the table grows as it fills instead: the
// estimate may reserve 24 MiB of entries and 16 MiB of records up front.
constexpr std::size_t kMostExpectedEntries = std::size_t{1} << 20;

// About how many distinct tokens `counted_bytes` of text hold, erring high: a
// MiB or less holds one in about every 40 to 60 bytes, more text fewer (8 MiB
// of code about 66,000, 64 MiB about 330,000).
std::size_t expected_entries(std::size_t counted_bytes) noexcept {
    if (counted_bytes <= kMiB) return counted_bytes / 40;
    const double estimate =
        static_cast<double>(kMiB / 40) * std::pow(static_cast<double>(counted_bytes) / kMiB, 0.7);
    return estimate >= kMostExpectedEntries ? kMostExpectedEntries
                                            : static_cast<std::size_t>(estimate);
}

}  // namespace

void TokenCountTable::reset(std::size_t counted_bytes) noexcept {
    const std::size_t expected = expected_entries(counted_bytes);
    size_ = 0;
    records_size_ = 0;
    // Entries and records are reserved for all the text is likely to hold,
    // which saves copying them as they grow. The slots start at about one per
    // expected entry and double when half full: slots are read at random, and
    // a small table that is rehashed once or twice is faster than a sparse one
    // that misses the caches more.
    entries_.reserve(expected);
    records_.reserve(expected * kExpectedRecordBytes);
    rehash(slots_for(expected));
}

std::size_t TokenCountTable::reset_bytes(std::size_t counted_bytes) noexcept {
    const std::size_t expected = expected_entries(counted_bytes);
    return slots_for(expected) * sizeof(std::uint64_t) +
           expected * (sizeof(Entry) + kExpectedRecordBytes);
}

void TokenCountTable::release_memory() noexcept {
    slots_.release();
    entries_.release();
    records_.release();
    slot_count_ = 0;
    size_ = 0;
    records_size_ = 0;
}

void TokenCountTable::rehash(std::size_t slots) noexcept {
    std::uint64_t* const table = slots_.reserve(slots);
    std::memset(table, 0, slots * sizeof *table);
    slot_count_ = slots;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    const std::size_t mask = slots - 1;
    // The hash is not kept: it is computed again from the entry and its record.
    const std::uint8_t* record = records_.data();
    for (std::size_t n = 0; n < size_; ++n) {
        const TokenRecord token(record);
        const std::size_t length = token.length();
        const Entry& entry = entries_[n];
        const TokenEnds ends{entry.first,
                             length <= 16 ? entry.rest : load_le64(token.bytes() + length - 8)};
        const std::uint64_t hash = hasher_(ends, token.bytes(), length);
        auto i = static_cast<std::size_t>(hash >> shift_);
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = (check_of(hash, length) << kCheckShift) | (n + 1);
        record += 1 + length;
    }
}

}  // namespace vesk::stx
