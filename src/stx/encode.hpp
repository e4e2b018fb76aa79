// The encoder's last stage: header, dictionary and body of an STX1 stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/heap.hpp"
#include "stx/dictionary.hpp"
#include "vesk_native.h"

namespace vesk::stx {

// A byte buffer that starts at a fixed capacity and grows only when a write
// does not fit.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::size_t capacity) noexcept : bytes_(capacity) {}

    void append(const std::uint8_t* bytes, std::size_t length) noexcept {
        reserve_more(length);
        if (length != 0) std::memcpy(bytes_.data() + size_, bytes, length);
        size_ += length;
    }
    void append_pair(std::uint8_t first, std::uint8_t second) noexcept {
        reserve_more(2);
        bytes_[size_] = first;
        bytes_[size_ + 1] = second;
        size_ += 2;
    }

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return bytes_.size(); }

    // For writing in place: the bytes past the end, room() of them, and a new
    // size up to the capacity.
    std::uint8_t* tail() noexcept { return bytes_.data() + size_; }
    std::size_t room() const noexcept { return bytes_.size() - size_; }
    void set_size(std::size_t size) noexcept { size_ = size; }

  private:
    void reserve_more(std::size_t length) noexcept {
        if (length > bytes_.size() - size_) grow(length);
    }
    void grow(std::size_t length) noexcept;

    HeapArray<std::uint8_t> bytes_;
    std::size_t size_ = 0;
};

// How the body pass finds the tokens of the sample windows: by replaying what
// counting met there (when that record stayed small), or by scanning again.
// The stream is the same either way.
enum class BodyTokens { kReplayWhenCounted, kScan };

// The whole stream for `input`; it depends on nothing but the three arguments.
OutputBuffer encode_stream(const std::uint8_t* input, std::size_t input_len,
                           std::size_t max_entries, std::size_t sample_bytes,
                           BodyTokens tokens = BodyTokens::kReplayWhenCounted) noexcept;

// vesk_structured_text_encode after its argument checks: writes `output` and
// `output_len` only when the stream fits `output_cap`.
vesk_status encode(const std::uint8_t* input, std::size_t input_len, std::size_t max_entries,
                   std::size_t sample_bytes, std::uint8_t* output, std::size_t output_cap,
                   std::size_t* output_len) noexcept;

}  // namespace vesk::stx
