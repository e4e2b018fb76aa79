#include "stx/encode/counting.hpp"

#include "stx/encode/scan_kernels.hpp"

namespace vesk::stx {

SampleWindows count_tokens(const std::uint8_t* input, std::size_t input_len,
                           std::size_t sample_bytes, TokenCountTable& table, TokenLog* log,
                           std::size_t memory_budget, const ScanKernel& kernel) noexcept {
    const SampleWindows windows = sample_windows(input, input_len, sample_bytes);
    std::size_t counted_bytes = 0;
    for (const ScanRange& window : windows) counted_bytes += window.hi - window.lo;
    if (log != nullptr) {
        // A table that kept the room of a larger text can leave the log too
        // little: the body pass would then scan the whole text again, which
        // costs far more than taking the table's memory afresh. The margin
        // keeps a table that only grew while counting text of this size.
        const std::size_t held = table.memory_bytes();
        const std::size_t log_most = TokenLog::most_tokens(counted_bytes) * sizeof(std::uint32_t);
        if (held / 3 * 2 > TokenCountTable::reset_bytes(counted_bytes) &&
            (memory_budget < held || memory_budget - held < log_most)) {
            table.release_memory();
        }
    }
    table.reset(counted_bytes);
    if (log != nullptr) {
        const std::size_t table_bytes = table.memory_bytes();
        const std::size_t log_room = memory_budget > table_bytes ? memory_budget - table_bytes : 0;
        // Text that holds a token in every 12 bytes, as code does, would most
        // likely fill the room before its end.
        if (counted_bytes / 12 <= log_room / sizeof(std::uint32_t)) {
            log->start(counted_bytes, log_room);
        } else {
            log->drop();
            log = nullptr;
        }
    }
    for (const ScanRange& window : windows) {
        if (log != nullptr) log->begin_window(window);
        kernel.count_window(input, input_len, window, table, log);
    }
    return windows;
}

TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept {
    TokenCountTable table;
    count_tokens(input, input_len, sample_bytes, table, nullptr, 0, scan_kernel());
    return table;
}

}  // namespace vesk::stx
