#include "stx/token_map.hpp"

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

const std::uint8_t* RecordArena::store(const std::uint8_t* bytes, std::size_t length) noexcept {
    VESK_CHECK(length <= 0xFF);
    if (kBlockSize - used_ < length + 1) {
        blocks_.emplace_back(kBlockSize);
        used_ = 0;
    }
    std::uint8_t* record = blocks_.back().data() + used_;
    record[0] = static_cast<std::uint8_t>(length);
    std::memcpy(record + 1, bytes, length);
    used_ += length + 1;
    return record;
}

}  // namespace vesk::stx
