/*
 * Hands out, grows and frees raw memory for block buffers: from the heap below 2 MiB, as anonymous
 * mappings from there up. Nothing records which kind a pointer is; the size alone decides, so
 * callers pass back the size they last asked for. Growth returns the same pointer while the
 * rounded mapping has room, remaps between two mapped sizes, and otherwise takes new memory,
 * copies and frees the old.
 */
#include "buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace vesk::container::detail {

namespace {

// Large buffers are mapped apart, at a huge-page boundary.
bool mapped(std::size_t size) {
    return size >= kHugePage;
}

std::size_t mapping_size(std::size_t size) {
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

std::uint8_t* PageMemory::take(std::size_t size) {
    if (!mapped(size)) return new std::uint8_t[size];
    std::size_t length = mapping_size(size);
    // Map one huge page more and trim, so the buffer starts on a boundary.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    // A 3 MiB request rounds to 4 MiB and maps 6; if that starts 1 MiB past a boundary, 1 MiB is
    // cut from the front and 1 MiB from the tail.
    std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned != start) ::munmap(raw, aligned - start);
    std::size_t tail = start + length + kHugePage - (aligned + length);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

// If this throws, `data` is still the caller's, at its old size.
std::uint8_t* PageMemory::grow(std::uint8_t* data, std::size_t old_size, std::size_t size,
                               std::size_t keep) {
    if (mapped(old_size) && mapping_size(old_size) == mapping_size(size)) return data;
    if (mapped(old_size) && mapped(size)) {
        void* moved =
            ::mremap(data, mapping_size(old_size), mapping_size(size), MREMAP_MAYMOVE, nullptr);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        ::madvise(moved, mapping_size(size), MADV_HUGEPAGE);
        return static_cast<std::uint8_t*>(moved);
    }
    std::uint8_t* grown = take(size);
    if (keep != 0) std::memcpy(grown, data, keep);
    give_back(data, old_size);
    return grown;
}

void PageMemory::give_back(std::uint8_t* data, std::size_t size) noexcept {
    if (!mapped(size)) {
        delete[] data;
        return;
    }
    ::munmap(data, mapping_size(size));
}

}  // namespace vesk::container::detail
