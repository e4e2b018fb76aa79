// One block's text to its frame, as the writer's workers do it: the
// transform and the automatic choice of kept frame, then Zstandard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "buffer.hpp"
#include "codec.hpp"
#include "format.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// A packing's threads at work: workers in a block and helpers making a
// block's second frame. A helper starts only while fewer than `threads` are.
struct Crew {
    explicit Crew(unsigned n) : threads(n) {}
    void enter();
    void leave();

    const unsigned threads;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned busy = 0;  // guarded by `mutex`
};

// What a worker needs only while it works on a block, kept from block to
// block; one per worker.
struct EncodeScratch {
    std::unique_ptr<Compressor> zstd;   // made on first use
    std::unique_ptr<Compressor> plain;  // the second frame's, when both are made at once
    std::unique_ptr<Compressor> probe;  // the ints estimate's, made on first use
    Buffer stream;                      // the transformed block
    Buffer other;                       // the frame not kept
    Buffer sample;                      // the ints estimate's pieces, plain and filtered
};

// The block `input` into `out` (its header, then its frame) and into `h`
// (every field but the number, which the caller set). `release_input` is
// called as soon as `input` is no longer read, which is before the stream is
// compressed when only the stream is; the caller calls it too at the end,
// for the other paths.
void encode_block(const PackOptions& options, std::span<const std::uint8_t> input, BlockHeader& h,
                  Buffer& out, EncodeScratch& w, Crew& crew,
                  const std::function<void()>& release_input);

}  // namespace vesk::container::detail
