#include "prefault.hpp"

#include <sys/mman.h>

#include <system_error>

namespace vesk::container::detail {

namespace {

constexpr std::size_t kStep = std::size_t{2} << 20;
// Below this a thread costs more than the faults it would take over.
constexpr std::size_t kSmallest = std::size_t{8} << 20;

}  // namespace

void Prefault::start(std::uint8_t* data, std::size_t size) {
    stop();
    if (size < kSmallest) return;
    stopping_.store(false, std::memory_order_relaxed);
    try {
        thread_ = std::thread([this, data, size] {
            // Page-aligned pieces from the end down; MADV_POPULATE_WRITE maps
            // a page as a write would, without writing to it.
            auto base = reinterpret_cast<std::uintptr_t>(data);
            std::uintptr_t low = (base + 4095) / 4096 * 4096;
            std::uintptr_t end = (base + size) / 4096 * 4096;
            while (end > low && !stopping_.load(std::memory_order_relaxed)) {
                std::uintptr_t from = end - low > kStep ? (end - kStep) / kStep * kStep : low;
                if (from < low) from = low;
                if (::madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) !=
                    0) {
                    return;  // an older kernel, or no memory: the writer faults them itself
                }
                end = from;
            }
        });
    } catch (const std::system_error&) {
    }
}

void Prefault::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true, std::memory_order_relaxed);
    thread_.join();
}

}  // namespace vesk::container::detail
