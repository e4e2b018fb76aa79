#include "stx/encode/windows.hpp"

#include "stx/format.hpp"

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

}  // namespace vesk::stx
