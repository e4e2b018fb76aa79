// XXH3-64, the hash of the format: of each block's text, of the index, and
// (its low 32 bits) of each header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct XXH3_state_s;

namespace vesk::container::detail {

std::uint64_t xxh3(std::span<const std::uint8_t> bytes);

// The XXH3-64 of bytes given piece by piece.
class RunningHash {
  public:
    RunningHash();
    ~RunningHash();
    RunningHash(const RunningHash&) = delete;
    RunningHash& operator=(const RunningHash&) = delete;
    void add(const std::uint8_t* data, std::size_t n);
    std::uint64_t digest() const;
    void reset();

  private:
    XXH3_state_s* state_;
};

}  // namespace vesk::container::detail
