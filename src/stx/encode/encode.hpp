// The encoder's last stage: header, dictionary and body of an STX1 stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stx/encode/output_buffer.hpp"
#include "vesk_native.h"

namespace vesk::stx {

// How the body pass finds the tokens of the sample windows: by replaying what
// counting met there (when that record stayed small), or by scanning again.
// The stream is the same either way.
enum class BodyTokens { kReplayWhenCounted, kScan };

struct ScanKernel;

// The whole stream for `input`; it depends on nothing but the three arguments.
// `kernel` chooses the body loop's build (see scan_kernels()); null: the
// fastest one the CPU supports.
OutputBuffer encode_stream(const std::uint8_t* input, std::size_t input_len,
                           std::size_t max_entries, std::size_t sample_bytes,
                           BodyTokens tokens = BodyTokens::kReplayWhenCounted,
                           const ScanKernel* kernel = nullptr) noexcept;

// vesk_structured_text_encode after its argument checks: writes `output` and
// `output_len` only when the stream fits `output_cap`.
vesk_status encode(const std::uint8_t* input, std::size_t input_len, std::size_t max_entries,
                   std::size_t sample_bytes, std::uint8_t* output, std::size_t output_cap,
                   std::size_t* output_len) noexcept;

}  // namespace vesk::stx
