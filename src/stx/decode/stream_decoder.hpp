// The streaming STX1 decoder: a state machine that takes the stream in pieces
// of any size and writes each decoded byte into the host's output as soon as
// the bytes that produce it have arrived. The decoder handle and the
// Zstandard-driven decoder both run it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/heap.hpp"
#include "stx/decode/body_kernels.hpp"
#include "stx/format.hpp"
#include "vesk_native.h"

namespace vesk::stx {

class StreamDecoder {
  public:
    // Runs the body kernel chosen for this CPU unless given another.
    explicit StreamDecoder(std::size_t expected_len,
                           const BodyKernel& kernel = body_kernel()) noexcept
        : expected_len_(expected_len), kernel_(&kernel) {}
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // Consumes one piece. `output` is the start of the whole text's buffer and
    // `output_cap` its capacity from that start. Returns false, and stays
    // failed for good, on the first broken rule or a write that would pass
    // the expected length or the capacity; earlier writes stay in `output`.
    bool feed(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
              std::size_t output_cap) noexcept;

    // STATUS_OK when what was fed is a complete stream that decoded to exactly
    // the expected length, else STATUS_MALFORMED_INPUT. Changes nothing.
    vesk_status check_finished() const noexcept;

    // Decoded bytes written so far: the offset of the next write.
    std::size_t decoded_length() const noexcept { return out_pos_; }

  private:
    // Where the stream stands. Every field below that is not about the body
    // matters in one phase only, named beside it.
    enum class Phase : std::uint8_t {
        kHeader,       // fewer than kHeaderSize header bytes held
        kEntryLength,  // dictionary: the next byte is an entry's length
        kEntryBytes,   // dictionary: an entry's bytes are arriving
        kLiteral,      // body: the next byte starts a unit
        kEscapeCode,   // body: an escape byte awaits its code
        kFailed,       // a check failed; never left
    };

    std::size_t take_header(const std::uint8_t* input, std::size_t input_len) noexcept;
    std::size_t take_entry_length(std::uint8_t length) noexcept;
    std::size_t take_entry_bytes(const std::uint8_t* input, std::size_t input_len) noexcept;
    // Checks the complete open entry against the token rule and the earlier
    // entries, keeps it and moves on to the next phase.
    void store_entry() noexcept;
    void decode_body(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                     std::size_t output_cap) noexcept;

    Phase phase_ = Phase::kHeader;
    std::uint8_t header_[kHeaderSize] = {};
    std::size_t header_held_ = 0;  // kHeader
    std::size_t declared_count_ = 0;
    // The entries' bytes, one after another in index order, in one block
    // with room for the declared count at the longest length; the open
    // entry's bytes arrive at the end of the stored ones.
    HeapArray<std::uint8_t> entry_store_;
    std::size_t store_used_ = 0;
    // Each stored entry, in index order: the form the fast path reads.
    HeapVector<EscapeTarget> entries_;
    EntryChains entry_chains_;
    std::size_t entry_len_ = 0;   // kEntryBytes
    std::size_t entry_held_ = 0;  // kEntryBytes
    std::size_t expected_len_;
    std::size_t out_pos_ = 0;
    const BodyKernel* kernel_;
};

}  // namespace vesk::stx

// The opaque handle of the public interface.
struct StructuredTextDecoder {
    explicit StructuredTextDecoder(std::size_t expected_len) noexcept : state(expected_len) {}
    vesk::stx::StreamDecoder state;
};
