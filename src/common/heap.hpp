// Working memory. Every allocation of the library goes through here, so an
// exhausted heap or an impossible length takes the fatal path instead of
// throwing or returning null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/fatal.hpp"

namespace vesk {

// No real buffer reaches 2^63 bytes; a request that large is a caller error
// that no status covers.
inline constexpr std::size_t kLargestBufferBytes = (std::size_t{1} << 63) - 1;

// Never return null: they end the process when memory cannot be had.
void* heap_allocate(std::size_t size) noexcept;
void* heap_allocate_zeroed(std::size_t size) noexcept;
void heap_free(void* block) noexcept;

// Bytes of size count * element_size, or the fatal path on overflow.
inline std::size_t checked_array_bytes(std::size_t count, std::size_t element_size) noexcept {
    if (element_size != 0 && count > kLargestBufferBytes / element_size) {
        fatal_length_too_large(count > kLargestBufferBytes ? count : kLargestBufferBytes);
    }
    return count * element_size;
}

// A fixed-size owning array of trivially copyable elements, left uninitialised.
template <class T>
class HeapArray {
  public:
    HeapArray() noexcept = default;
    explicit HeapArray(std::size_t count) noexcept
        : data_(count == 0 ? nullptr
                           : static_cast<T*>(heap_allocate(checked_array_bytes(count, sizeof(T))))),
          size_(count) {}
    static HeapArray zeroed(std::size_t count) noexcept {
        HeapArray array;
        if (count != 0) {
            array.data_ =
                static_cast<T*>(heap_allocate_zeroed(checked_array_bytes(count, sizeof(T))));
            array.size_ = count;
        }
        return array;
    }
    HeapArray(HeapArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    HeapArray& operator=(HeapArray&& other) noexcept {
        if (this != &other) {
            heap_free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    ~HeapArray() { heap_free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// Working memory that a caller keeps from one call to the next: a buffer of
// trivially copyable elements that only grows, so that once it is large
// enough nothing is taken from the heap, whose pages the system may have
// reclaimed in between (a page fault each on first touch).
template <class T>
class ScratchArray {
  public:
    // Room for at least `count` elements, of which the first `keep` keep
    // their values; a larger buffer is exactly `count` long.
    T* reserve(std::size_t count, std::size_t keep = 0) noexcept {
        if (count > array_.size()) [[unlikely]]
            grow(count, keep);
        return array_.data();
    }
    void release() noexcept { array_ = HeapArray<T>(); }

    T* data() noexcept { return array_.data(); }
    const T* data() const noexcept { return array_.data(); }
    std::size_t capacity() const noexcept { return array_.size(); }
    std::size_t bytes() const noexcept { return array_.size() * sizeof(T); }
    T& operator[](std::size_t i) noexcept { return array_[i]; }
    const T& operator[](std::size_t i) const noexcept { return array_[i]; }

  private:
    [[gnu::noinline]] void grow(std::size_t count, std::size_t keep) noexcept {
        HeapArray<T> grown(count);
        if (keep != 0)
            std::memcpy(static_cast<void*>(grown.data()), array_.data(), keep * sizeof(T));
        array_ = std::move(grown);
    }

    HeapArray<T> array_;
};

// Allocator for standard containers, routed through the fatal-on-failure heap.
template <class T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() noexcept = default;
    template <class U>
    HeapAllocator(const HeapAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) noexcept {
        return static_cast<T*>(heap_allocate(checked_array_bytes(count, sizeof(T))));
    }
    void deallocate(T* block, std::size_t) noexcept { heap_free(block); }
    template <class U>
    bool operator==(const HeapAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using HeapVector = std::vector<T, HeapAllocator<T>>;

}  // namespace vesk
