/*
 * Redraws one status line in place on a terminal, with show() and clear() sharing shown_ to know
 * whether text is on screen, and formats byte counts for display.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace vesk_cli {

ProgressLine::ProgressLine(bool wanted) : active_(wanted && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    clear();
}

void ProgressLine::show(const std::string& text) {
    if (!active_) return;
    auto now = Clock::now();
    // The first line waits half a second: short work shows none.
    if (now - start_ < std::chrono::milliseconds(500) ||
        (shown_ && now - last_ < std::chrono::milliseconds(250))) {
        return;
    }
    last_ = now;
    // No newline is written, so the next call can return to the line's start and erase this text.
    std::fprintf(stderr, "\r\x1b[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::clear() {
    // Once shown_ is reset, a repeated call, such as the destructor's, writes nothing.
    if (shown_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }
    shown_ = false;
}

double ProgressLine::seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

std::string human_bytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The bound of 4 keeps the index inside kUnits; 3145728 bytes start as 3072, then become 3.0
    // with unit 1, "3.0 MiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace vesk_cli
