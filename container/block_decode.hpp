// One block's frame back to its text, as both readers do it: the sequential
// one on its workers and the random-access one on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "buffer.hpp"
#include "codec.hpp"
#include "format.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// What decoding needs besides the block's own buffers, kept from block to
// block; one per thread.
class BlockDecoder {
  public:
    // The frame of `h` into `text` (resized to the block's text) after
    // check_frame; with `checksum` (false only for version 1, which has none
    // of the original bytes) the text must match the header's hash. Throws
    // corrupt.
    void decode(const BlockHeader& h, const FileHeader& file, std::span<const std::uint8_t> frame,
                Buffer& text, bool checksum);
    // The same into `text`, which holds the block's text length.
    void decode(const BlockHeader& h, const FileHeader& file, std::span<const std::uint8_t> frame,
                std::uint8_t* text, bool checksum);

  private:
    std::unique_ptr<Decompressor> zstd_;  // made on first use
    Buffer planes_;                       // transformed ints before the inverse filter
};

}  // namespace vesk::container::detail
