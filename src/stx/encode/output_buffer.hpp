// The buffer in which the encoder builds its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/fatal.hpp"
#include "common/heap.hpp"

namespace vesk::stx {

// Where the stream is built: a buffer of the call's own, made large enough for
// the longest stream the input can give, or the caller's buffer once the
// stream is sure to fit it. Either way it never grows, and the body's fast
// step needs no check of the room left.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::size_t capacity) noexcept
        : owned_(capacity), data_(owned_.data()), capacity_(capacity) {}
    OutputBuffer(std::uint8_t* external, std::size_t capacity) noexcept
        : data_(external), capacity_(capacity) {}
    OutputBuffer(OutputBuffer&& other) noexcept
        : owned_(std::move(other.owned_)),
          data_(std::exchange(other.data_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    OutputBuffer& operator=(OutputBuffer&&) = delete;

    void append(const std::uint8_t* bytes, std::size_t length) noexcept {
        reserve_more(length);
        if (length != 0) std::memcpy(data_ + size_, bytes, length);
        size_ += length;
    }
    void append_pair(std::uint8_t first, std::uint8_t second) noexcept {
        reserve_more(2);
        data_[size_] = first;
        data_[size_ + 1] = second;
        size_ += 2;
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // For writing in place: the bytes past the end, and a new size up to the
    // capacity.
    std::uint8_t* tail() noexcept { return data_ + size_; }
    void set_size(std::size_t size) noexcept { size_ = size; }

  private:
    void reserve_more(std::size_t length) noexcept { VESK_CHECK(length <= capacity_ - size_); }

    HeapArray<std::uint8_t> owned_;  // empty when building in the caller's buffer
    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

}  // namespace vesk::stx
