// Workers for the pipelines: how many, and what memory unpacking takes
// (docs/container.md, "Memory").
#pragma once

#include <cstdint>

#include "format.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// `threads` of validated options as a count of workers: 0 is one per core.
unsigned resolve_threads(unsigned threads);

// Decode workers for blocks of `block_size`: those asked for, no more than
// the cores, and no more than the memory limit holds; throws limit when it
// does not hold one.
unsigned unpack_workers(Mode mode, std::uint64_t block_size, const UnpackOptions& options);

// A version-1 container is one frame of known lengths, decoded on the
// caller's thread: throws limit unless the limit holds the frame and, once
// the frame is checked (`frame_checked`), the frame, the text and the
// decoder together.
void check_v1_memory(const V1Header& h, bool frame_checked, const UnpackOptions& options);

}  // namespace vesk::container::detail
