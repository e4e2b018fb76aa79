// The encoder's first stage: the tokens of the sample windows, counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stx/encode/count_table.hpp"
#include "stx/encode/token_log.hpp"

namespace vesk::stx {

// Counts the tokens of the sample windows chosen from input_len and sample_bytes.
TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept;

struct ScanKernel;
// As above, counting with the loop of `kernel` (see scan_kernels.hpp); `log`
// is started and gets the windows and their tokens.
TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes, TokenLog& log,
                             const ScanKernel& kernel) noexcept;

}  // namespace vesk::stx
