#include "stx/encode/counting.hpp"

#include "stx/encode/scan_kernels.hpp"
#include "stx/encode/windows.hpp"

namespace vesk::stx {

namespace {

TokenCountTable count_windows(const std::uint8_t* input, std::size_t input_len,
                              std::size_t sample_bytes, TokenLog* log,
                              const ScanKernel& kernel) noexcept {
    const SampleWindows windows = sample_windows(input, input_len, sample_bytes);
    std::size_t counted_bytes = 0;
    for (const ScanRange& window : windows) counted_bytes += window.hi - window.lo;
    TokenCountTable table(counted_bytes);
    // Text this long would most likely fill the log before its end.
    constexpr std::size_t kLongestLoggedText = std::size_t{12} << 24;
    if (counted_bytes > kLongestLoggedText) log = nullptr;
    if (log != nullptr) log->start(counted_bytes);
    for (const ScanRange& window : windows) {
        if (log != nullptr) log->begin_window(window);
        kernel.count_window(input, input_len, window, table, log);
    }
    return table;
}

}  // namespace

TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept {
    return count_windows(input, input_len, sample_bytes, nullptr, scan_kernel());
}

TokenCountTable count_tokens(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes, TokenLog& log,
                             const ScanKernel& kernel) noexcept {
    return count_windows(input, input_len, sample_bytes, &log, kernel);
}

}  // namespace vesk::stx
