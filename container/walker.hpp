// Walks a container in order: the header, each block header (the frame read
// into a buffer or skipped), then the index and the footer, checking every
// field on the way. Reads nothing it does not need. Containers written one
// after another are read as one, member by member, as Zstandard frames are.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "buffer.hpp"
#include "format.hpp"
#include "hash.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// Refuses (limit) what would give more than `limit` bytes of text.
[[noreturn]] void over_output(std::uint64_t limit);

// What is wrong with a frame length no frame of the block's stream can have
// (checked before the frame is read), or empty.
std::string frame_length_fault(const BlockHeader& h);

class Walker {
  public:
    explicit Walker(Source& source) : source_(source) {}

    // Blocks whose text would take the total past `limit` (0: none) are
    // refused before their frame is read.
    void limit_text(std::uint64_t limit) { text_limit_ = limit; }

    // Reads the first member's header; returns its version (1 to kFormatVersion).
    int start();

    // After a member's last byte: false where the source ends, else starts
    // the member that follows (its version returned in `version`). Anything
    // but a container there is refused as bytes after `after`.
    bool next_member(const char* after, int& version);

    const FileHeader& file() const { return header_.file; }
    const V1Header& v1() const { return header_.v1; }
    // Of the source as a whole.
    std::uint64_t offset() const { return member_start_ + offset_; }
    // Members before this one; its blocks are numbered from 0.
    std::uint64_t members() const { return members_; }
    std::uint64_t member_start() const { return member_start_; }
    std::uint64_t earlier_text() const { return earlier_text_; }
    // Of this member.
    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t text_bytes() const { return text_; }

    // The next block's header, and its frame into `frame` (or skipped when
    // null); false once the index begins. With `in_place`, the frame is
    // borrowed from the source where it can lend it, `frame` untouched, and
    // `in_place` views the frame either way.
    bool next_block(BlockHeader& h, Buffer* frame,
                    std::span<const std::uint8_t>* in_place = nullptr);

    // The index after the last block (its tag read by next_block) and the
    // footer; next_member() then tells what follows.
    void finish();

    // Reads and drops up to `length` bytes; returns how many there were.
    std::uint64_t skip(std::uint64_t length);

    // Appends up to `length` bytes to `frame` as they arrive (a version-1
    // frame); returns how many came.
    std::size_t read_frame(Buffer& frame, std::uint64_t length);

  private:
    void reserve_frame(Buffer& frame, std::uint64_t length);
    int read_header(std::size_t have);

    Source& source_;
    std::uint64_t known_size_ = 0;  // the source's length plus 1 once asked; 1: unknown
    ContainerHeader header_;
    std::uint8_t head_[kV1HeaderSize];  // the header being read
    std::uint64_t members_ = 0;
    std::uint64_t member_start_ = 0;
    std::uint64_t earlier_text_ = 0;  // of the members before this one
    std::uint64_t offset_ = 0;        // in this member
    std::uint64_t blocks_ = 0;
    std::uint64_t text_ = 0;
    std::uint64_t index_offset_ = 0;
    std::uint64_t text_limit_ = 0;
    RunningHash derived_;
};

}  // namespace vesk::container::detail
