// Shared pieces of the fuzz targets: guarded buffers (shared with the tests)
// and a reader that carves parameters out of fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "guarded_buffer.hpp"

namespace vesk_fuzz {

using vesk_test::GuardedBuffer;

// Takes parameters from the front of the fuzz input; what is left is data.
class FuzzReader {
  public:
    FuzzReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint64_t take_u64(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes && size_ != 0; ++i) {
            value = (value << 8) | *data_++;
            --size_;
        }
        return value;
    }
    bool take_bool() { return (take_u64(1) & 1) != 0; }
    const std::uint8_t* rest() const { return data_; }
    std::size_t rest_size() const { return size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace vesk_fuzz

#define VESK_FUZZ_ASSERT(condition)     \
    do {                                \
        if (!(condition)) std::abort(); \
    } while (0)
