// What the container does with bytes: Zstandard through libzstd, with
// contexts kept from block to block, and the transforms through the public
// header of vesk_native only.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "buffer.hpp"
#include "vesk_container.hpp"
#include "vesk_native.h"

namespace vesk::container::detail {

using steps::kDecodeChunk;
using steps::status_text;

// The library rejects null pointers even for empty buffers.
inline const std::uint8_t* non_null(const std::uint8_t* p) {
    static const std::uint8_t kNone = 0;
    return p == nullptr ? &kNone : p;
}

// libzstd's complaint about an error code, as a user reads it.
std::string zstd_complaint(std::size_t code);

// One compression context at one level, kept for many frames. Contexts of
// both kinds outlive their owners: each thread keeps one of each that is not
// large for the next owner, so that many small calls do not each build one.
class Compressor {
  public:
    explicit Compressor(int level);
    // One frame of `input`, with its content size and a content checksum,
    // written to `out` from `offset` on; `out` ends with the frame.
    void compress(std::span<const std::uint8_t> input, Buffer& out, std::size_t offset);

  private:
    struct Free {
        void operator()(ZSTD_CCtx* c) const;
    };
    std::unique_ptr<ZSTD_CCtx, Free> cctx_;
};

// Streams this long or shorter decode whole: repeated calls on small inputs
// find the kept buffer warm, and a worker's blocks soon repay its first
// touch. A longer stream's fresh buffer costs about what streaming it does,
// and more memory (docs/PERFORMANCE.md).
inline constexpr std::size_t kWholeStream = std::size_t{8} << 20;

// One decompression context, kept for many frames; also lends its stream to
// the Zstandard-driven decoder.
class Decompressor {
  public:
    Decompressor();
    // Exactly one frame giving exactly `length` bytes; throws corrupt with
    // libzstd's complaint.
    void decompress(std::span<const std::uint8_t> frame, std::uint8_t* out, std::size_t length);
    // vesk_structured_text_zstd_decode over this context. On failure,
    // `complaint` receives libzstd's own, if it had one.
    vesk_status stx_decode(std::span<const std::uint8_t> frame, std::uint64_t stx_len,
                           std::uint8_t* out, std::uint64_t out_len, std::string& complaint,
                           std::size_t chunk = kDecodeChunk);

    // The same through one-shot Zstandard into a stream buffer that this
    // thread keeps from call to call, then the one-shot decoder: no window to
    // stream through and copy out of. Only for streams of at most
    // kWholeStream bytes, the most the kept buffer may hold. Throws corrupt
    // with libzstd's complaint; returns the decoder's status.
    vesk_status stx_decode_whole(std::span<const std::uint8_t> frame, std::uint64_t stx_len,
                                 std::uint8_t* out, std::uint64_t out_len);

  private:
    struct Free {
        void operator()(ZSTD_DCtx* d) const;
    };
    std::unique_ptr<ZSTD_DCtx, Free> dctx_;
};

// Throws corrupt unless `frame` is exactly one Zstandard frame (not a
// skippable one) with a content checksum and a content size of `content`.
void check_frame(std::span<const std::uint8_t> frame, std::uint64_t content);

// The STX1 stream of `input` into `out` (resized to it); false when it
// would not fit in `limit` bytes.
bool stx_encode(std::span<const std::uint8_t> input, std::uint64_t max_entries,
                std::uint64_t sample_bytes, Buffer& out, std::size_t limit);

// Room for the longest STX1 stream of any input of `length` bytes (every
// byte an 0xFF): with it the encoder needs no count of the escapes, a pass
// over the block of its own. Only the pages the stream reaches are touched.
std::size_t stx_room(std::size_t length);

}  // namespace vesk::container::detail
