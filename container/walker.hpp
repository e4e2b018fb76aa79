// Walks a container in order: the header, each block header (the frame read
// into a buffer or skipped), then the index and the footer, checking every
// field on the way. Reads nothing it does not need.
#pragma once

#include <cstdint>
#include <span>

#include "buffer.hpp"
#include "format.hpp"
#include "hash.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// Refuses (limit) what would give more than `limit` bytes of text.
[[noreturn]] void over_output(std::uint64_t limit);

class Walker {
  public:
    explicit Walker(Source& source) : source_(source) {}

    // Blocks whose text would take the total past `limit` (0: none) are
    // refused before their frame is read.
    void limit_text(std::uint64_t limit) { text_limit_ = limit; }

    // Reads the header; returns the version (1 to kFormatVersion).
    int start();

    const FileHeader& file() const { return header_.file; }
    const V1Header& v1() const { return header_.v1; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t text_bytes() const { return text_; }

    // The next block's header, and its frame into `frame` (or skipped when
    // null); false once the index begins. With `in_place`, the frame is
    // borrowed from the source where it can lend it, `frame` untouched, and
    // `in_place` views the frame either way.
    bool next_block(BlockHeader& h, Buffer* frame,
                    std::span<const std::uint8_t>* in_place = nullptr);

    // The index after the last block (its tag read by next_block), the
    // footer, and the end of the source.
    void finish();

    // After the last byte of the container, the source must end.
    void expect_end(const char* after);

    // Reads and drops up to `length` bytes; returns how many there were.
    std::uint64_t skip(std::uint64_t length);

    Source& source() { return source_; }

  private:
    void reserve_frame(Buffer& frame, std::uint64_t length);

    Source& source_;
    std::uint64_t known_size_ = 0;  // the source's length plus 1 once asked; 1: unknown
    ContainerHeader header_;
    std::uint64_t offset_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t text_ = 0;
    std::uint64_t index_offset_ = 0;
    std::uint64_t text_limit_ = 0;
    RunningHash derived_;
};

}  // namespace vesk::container::detail
