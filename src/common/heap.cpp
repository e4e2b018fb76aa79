/*
 * Wraps the C heap so that callers need no null checks: an oversized or failed request aborts with
 * a message.
 */
#include "common/heap.hpp"

#include <cstdlib>

namespace vesk {

namespace {

void check_length(std::size_t size) noexcept {
    if (size > kLargestBufferBytes) fatal_length_too_large(size);
}

}  // namespace

void* heap_allocate(std::size_t size) noexcept {
    check_length(size);
    // malloc(0) may legitimately return null; ask for one byte instead.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) fatal_allocation_failed(size);
    return block;
}

void* heap_allocate_zeroed(std::size_t size) noexcept {
    check_length(size);
    // As with malloc, a zero-byte request asks for one byte, so null can only mean failure.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) fatal_allocation_failed(size);
    return block;
}

void heap_free(void* block) noexcept {
    // Null is fine here, as free ignores it; empty arrays rely on that.
    std::free(block);
}

}  // namespace vesk
