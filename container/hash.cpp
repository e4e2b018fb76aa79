/*
 * Computes XXH3-64 in one call or over pieces, with equal results for equal bytes.
 */
#include "hash.hpp"

#include <xxhash.h>

#include <new>

namespace vesk::container::detail {

std::uint64_t xxh3(std::span<const std::uint8_t> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

RunningHash::RunningHash() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    // A newly created state must be reset before its first update.
    XXH3_64bits_reset(state_);
}

RunningHash::~RunningHash() {
    XXH3_freeState(state_);
}

void RunningHash::add(const std::uint8_t* data, std::size_t n) {
    XXH3_64bits_update(state_, data, n);
}

void RunningHash::reset() {
    XXH3_64bits_reset(state_);
}

std::uint64_t RunningHash::digest() const {
    // Leaves the state unchanged, so add() can continue afterwards.
    return XXH3_64bits_digest(state_);
}

}  // namespace vesk::container::detail
