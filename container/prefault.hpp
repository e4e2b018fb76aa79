// A fresh buffer's pages faulted in on a second thread while the first one
// fills it from the front: on this kind of machine a fresh page costs about
// as much as decoding it, and a lone worker would otherwise pay both in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vesk::container::detail {

class Prefault {
  public:
    Prefault() = default;
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;
    ~Prefault() { stop(); }

    // Faults in [data, data + size) from the back, in huge-page steps, until
    // the whole range is mapped or stop(). The pages' contents are left
    // alone, so the owner may write to them meanwhile; it must call stop()
    // before it moves or frees them. Starts nothing for a small range or
    // where no thread can be had.
    void start(std::uint8_t* data, std::size_t size);
    void stop();

  private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vesk::container::detail
