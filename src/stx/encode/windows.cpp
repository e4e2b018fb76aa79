#include "stx/encode/scanner.hpp"

#include "stx/encode/scan_kernels.hpp"

namespace vesk::stx {

namespace {

// A boundary at b splits a run when the bytes on both sides are word bytes.
bool splits_run(const std::uint8_t* input, std::size_t input_len, std::size_t b) noexcept {
    return b > 0 && b < input_len && is_word_byte(input[b - 1]) && is_word_byte(input[b]);
}

// Moves a window end back to the first byte of the run that it splits.
std::size_t move_end_back(const std::uint8_t* input, std::size_t input_len, std::size_t b,
                          std::size_t floor) noexcept {
    if (!splits_run(input, input_len, b)) return b;
    while (b > floor && is_word_byte(input[b - 1])) --b;
    return b;
}

// Moves a window start forward past the run that it splits.
std::size_t move_start_forward(const std::uint8_t* input, std::size_t input_len,
                               std::size_t b) noexcept {
    if (!splits_run(input, input_len, b)) return b;
    while (b < input_len && is_word_byte(input[b])) ++b;
    return b;
}

}  // namespace

namespace detail {

LongRunStep long_run_step(const std::uint8_t* input, std::size_t position,
                          std::size_t hi) noexcept {
    while (position < hi && is_word_byte(input[position])) {
        if (!is_token_start_byte(input[position])) {
            ++position;  // a digit
            continue;
        }
        const std::size_t limit = std::min(hi - position, kMaxTokenLength);
        std::size_t length = 1;
        while (length < limit && is_word_byte(input[position + length])) ++length;
        if (length >= kMinTokenLength)
            return LongRunStep{true, Token{position, length}, position + length};
        position += length;
    }
    return LongRunStep{false, Token{}, position};
}

}  // namespace detail

SampleWindows sample_windows(const std::uint8_t* input, std::size_t input_len,
                             std::size_t sample_bytes) noexcept {
    SampleWindows windows;
    if (sample_bytes == 0 || sample_bytes >= input_len) {
        windows.ranges[0] = ScanRange{0, input_len};
        windows.count = 1;
        return windows;
    }
    const std::size_t n = input_len;
    const std::size_t window = sample_bytes / 3 == 0 ? 1 : sample_bytes / 3;
    const std::size_t tail = sample_bytes > 2 * window ? sample_bytes - 2 * window : 1;

    const std::size_t head_end = move_end_back(input, n, window, 0);

    ScanRange middle;
    const std::size_t middle_end = n / 2 - window / 2 + window;
    middle.lo = move_start_forward(input, n, n / 2 - window / 2);
    if (middle.lo >= middle_end) {
        middle.hi = middle.lo;  // empty, never scanned
    } else {
        middle.hi = move_end_back(input, n, middle_end, middle.lo);
    }

    const std::size_t tail_start = move_start_forward(input, n, n - tail);

    windows.ranges = {ScanRange{0, head_end}, middle, ScanRange{tail_start, n}};
    windows.count = 3;
    return windows;
}

namespace {

// A MiB of text or less holds a distinct token in about every 40 to 60
// bytes, more text fewer; rehashing while counting costs more than the room,
// up to 65536 entries (2 MiB of entries, 1 MiB of slots).
std::size_t expected_entries(std::size_t counted_bytes) noexcept {
    return std::min<std::size_t>(counted_bytes / 40, 65536);
}

}  // namespace

TokenCountTable::TokenCountTable(std::size_t counted_bytes) noexcept {
    counts_.reserve(expected_entries(counted_bytes));
}

TokenCountTable::TokenCountTable(std::size_t counted_bytes, std::uint64_t seed) noexcept
    : counts_(seed) {
    counts_.reserve(expected_entries(counted_bytes));
}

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
