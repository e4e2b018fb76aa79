#include "stx/encode/count_table.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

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

// A MiB of text or less holds a distinct token in about every 40 to 60
// bytes, more text fewer; rehashing while counting costs more than the room,
// up to 65536 entries (2 MiB of entries, 1 MiB of slots).
std::size_t expected_entries(std::size_t counted_bytes) noexcept {
    return std::min<std::size_t>(counted_bytes / 40, 65536);
}

}  // namespace

TokenCountTable::TokenCountTable(std::size_t counted_bytes) noexcept {
    reserve(expected_entries(counted_bytes));
}

TokenCountTable::TokenCountTable(std::size_t counted_bytes, std::uint64_t seed) noexcept
    : hasher_(seed) {
    reserve(expected_entries(counted_bytes));
}

void RecordArena::new_block() noexcept {
    blocks_.emplace_back(kBlockSize);
    next_ = blocks_.back().data();
    end_ = next_ + kBlockSize;
}

}  // namespace vesk::stx
