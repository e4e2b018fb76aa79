#include "stx/encode/count_table.hpp"

#include <sys/random.h>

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

void RecordArena::new_block() noexcept {
    blocks_.emplace_back(kBlockSize);
    next_ = blocks_.back().data();
    end_ = next_ + kBlockSize;
}

}  // namespace vesk::stx
