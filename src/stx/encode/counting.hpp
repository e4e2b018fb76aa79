// The encoder's first stage: the tokens of the sample windows, counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stx/encode/count_table.hpp"
#include "stx/encode/token_log.hpp"
#include "stx/encode/windows.hpp"

namespace vesk::stx {

struct ScanKernel;

// Counts the tokens of the sample windows chosen from input_len and
// sample_bytes into `table`, which is reset for them first, with the loop of
// `kernel` (see scan_kernels.hpp). `log`, unless null, gets the windows and
// their tokens, in what the table leaves of `memory_budget` bytes. Returns the
// windows.
SampleWindows count_tokens(const std::uint8_t* input, std::size_t input_len,
                           std::size_t sample_bytes, TokenCountTable& table, TokenLog* log,
                           std::size_t memory_budget, const ScanKernel& kernel) noexcept;

// As above, into a table of its own, with the fastest loop and no log.
TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept;

}  // namespace vesk::stx
