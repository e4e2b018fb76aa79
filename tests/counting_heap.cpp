/*
 * Keeps a tally of heap blocks and bytes by standing between callers and malloc, calloc, realloc
 * and free. Each __wrap_ function passes the request to its __real_ counterpart, while remember
 * and forget keep the address table and the shared count in step. start_heap_count empties both
 * before it turns counting on; stop_heap_count ends recording and returns a copy.
 */
#include "counting_heap.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace vesk_test {
namespace {

// Blocks taken while counting, by address: a fixed open-addressing table, so
// that counting itself takes nothing from the heap.
constexpr std::size_t kSlots = std::size_t{1} << 16;
struct Slot {
    void* block;
    std::size_t size;
};
Slot slots[kSlots];
bool counting = false;
HeapCount count;

std::size_t slot_of(const void* block) {
    // The product wraps modulo 2^64 and the shift keeps its top 16 bits, so the result is 0 to
    // 65535, exactly the indexes of kSlots.
    return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ull >> 48;
}

void remember(void* block, std::size_t size) {
    if (!counting || block == nullptr) return;
    std::size_t i = slot_of(block);
    while (slots[i].block != nullptr) i = (i + 1) % kSlots;
    slots[i] = {block, size};
    count.live_bytes += size;
    ++count.allocations;
    if (count.live_bytes > count.peak_bytes) count.peak_bytes = count.live_bytes;
}

void forget(void* block) {
    if (block == nullptr) return;
    std::size_t i = slot_of(block);
    while (slots[i].block != nullptr && slots[i].block != block) i = (i + 1) % kSlots;
    // A block taken while counting was off is not in the table, and its release must not lower
    // live_bytes.
    if (slots[i].block == nullptr) return;
    count.live_bytes -= slots[i].size;
    // Re-insert the rest of the cluster so that lookups keep finding it.
    slots[i].block = nullptr;
    // If A and B both hash to slot 5, B sits in 6. Emptying 5 would end a search for B too early,
    // so B is lifted out and put back, landing in 5.
    for (std::size_t j = (i + 1) % kSlots; slots[j].block != nullptr; j = (j + 1) % kSlots) {
        const Slot moved = slots[j];
        slots[j].block = nullptr;
        std::size_t k = slot_of(moved.block);
        while (slots[k].block != nullptr) k = (k + 1) % kSlots;
        slots[k] = moved;
    }
}

}  // namespace

void start_heap_count() noexcept {
    // A null block alone marks a slot as free, so old sizes can stay.
    for (Slot& slot : slots) slot.block = nullptr;
    count = HeapCount{};
    counting = true;
}

HeapCount stop_heap_count() noexcept {
    counting = false;
    return count;
}

}  // namespace vesk_test

extern "C" {

void* __wrap_malloc(std::size_t size) {
    void* block = __real_malloc(size);
    vesk_test::remember(block, size);
    return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    void* block = __real_calloc(count, size);
    // On failure the block is null and remember drops it, so the product counts only for a
    // successful call.
    vesk_test::remember(block, count * size);
    return block;
}

void* __wrap_realloc(void* block, std::size_t size) {
    vesk_test::forget(block);
    void* moved = __real_realloc(block, size);
    vesk_test::remember(moved, size);
    return moved;
}

void __wrap_free(void* block) {
    vesk_test::forget(block);
    __real_free(block);
}

}  // extern "C"
