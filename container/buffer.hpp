// A byte buffer that is not zero-filled when it grows and never shrinks, so
// block buffers can be reused from block to block: fresh pages cost a fault
// each, and only the pages that data reaches are ever touched. Large buffers
// ask for transparent huge pages, one fault per 2 MiB instead of per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vesk::container::detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Memory of at least `size` bytes, uninitialised; huge-page backed where the
// system allows it for large sizes.
struct PageMemory {
    static std::uint8_t* take(std::size_t size);
    static void give_back(std::uint8_t* data, std::size_t size) noexcept;
    // Memory of `size` bytes whose first `keep` bytes are those of `data`
    // (of `old_size` bytes, given back). Large buffers are moved page by
    // page rather than copied, so growing never holds both.
    static std::uint8_t* grow(std::uint8_t* data, std::size_t old_size, std::size_t size,
                              std::size_t keep);
};

class Buffer {
  public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept { swap(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        swap(other);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (data_ != nullptr) PageMemory::give_back(data_, capacity_);
    }
    void swap(Buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }

    // Room for `n` bytes; the first size() bytes are kept.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        data_ =
            data_ == nullptr ? PageMemory::take(n) : PageMemory::grow(data_, capacity_, n, size_);
        capacity_ = n;
    }
    // Bytes past the old size are indeterminate until written.
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    void clear() { size_ = 0; }
    void append(const std::uint8_t* bytes, std::size_t n) {
        if (n > capacity_ - size_) reserve(grown_capacity(size_ + n));
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    // The next capacity when `needed` bytes must fit: doubling, so appends
    // cost amortised constant time.
    std::size_t grown_capacity(std::size_t needed) const {
        std::size_t doubled = capacity_ < 4096 ? 4096 : capacity_ * 2;
        return needed > doubled ? needed : doubled;
    }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vesk::container::detail
