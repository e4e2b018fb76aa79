// One-shot and two-channel decoding of complete STX1 streams, and the split
// of a stream into its two channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stx/decode/body_count.hpp"
#include "stx/decode/body_kernels.hpp"
#include "vesk_native.h"

namespace vesk::stx {

// Pointer arguments are checked by the caller; these do the work. They run
// the kernels chosen for this CPU unless given others.
vesk_status decode_stream(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                          std::size_t output_len, const BodyKernel& kernel = body_kernel(),
                          const BodyCountKernel& counter = body_count_kernel()) noexcept;

vesk_status split_channels(const std::uint8_t* input, std::size_t input_len, std::uint8_t* main_out,
                           std::size_t main_cap, std::size_t* main_len, std::uint8_t* index_out,
                           std::size_t index_cap, std::size_t* index_len,
                           const BodyCountKernel& counter = body_count_kernel()) noexcept;

vesk_status decode_channels(const std::uint8_t* main_channel, std::size_t main_len,
                            const std::uint8_t* index_channel, std::size_t index_len,
                            std::uint8_t* output, std::size_t output_len,
                            const BodyKernel& kernel = body_kernel(),
                            const BodyCountKernel& counter = body_count_kernel()) noexcept;

}  // namespace vesk::stx
