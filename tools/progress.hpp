// One status line on standard error while long work runs, rewritten a few
// times per second and cleared at the end; only when standard error is a
// terminal, so logs and pipes never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk_cli {

class ProgressLine {
  public:
    explicit ProgressLine(bool wanted);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Shows `text` unless the last line is too recent.
    void show(const std::string& text);
    void clear();
    double seconds() const;

  private:
    using Clock = std::chrono::steady_clock;
    bool active_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
};

// "1.5 MiB", "12.0 GiB", "512 B".
std::string human_bytes(std::uint64_t bytes);

}  // namespace vesk_cli
