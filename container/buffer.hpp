// A byte buffer that is not zero-filled when it grows and never shrinks, so
// block buffers can be reused from block to block: fresh pages cost a fault
// each, and only the pages that data reaches are ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vesk::container::detail {

class Buffer {
  public:
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }

    // Room for `n` bytes; the first size() bytes are kept.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[n]);
        if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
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
        std::memcpy(data_.get() + size_, bytes, n);
        size_ += n;
    }
    // The next capacity when `needed` bytes must fit: doubling, so appends
    // cost amortised constant time.
    std::size_t grown_capacity(std::size_t needed) const {
        std::size_t doubled = capacity_ < 4096 ? 4096 : capacity_ * 2;
        return needed > doubled ? needed : doubled;
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vesk::container::detail
