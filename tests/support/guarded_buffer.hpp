// Buffers that sit flush against an inaccessible page, so that touching one
// byte past the end crashes even without a sanitizer.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vesk_test {

// `size` usable bytes ending exactly where a PROT_NONE page begins. Guarded
// regions are mapped once and reused, as mapping per buffer would cost more
// than the code under test; buffers are taken and released in stack order,
// on one thread.
class GuardedBuffer {
  public:
    static constexpr std::size_t kSlotCount = 16;
    static constexpr std::size_t kSlotCapacity = std::size_t{1} << 22;

    explicit GuardedBuffer(std::size_t size) : size_(size) {
        if (size > kSlotCapacity || depth() == kSlotCount) std::abort();
        data_ = slot_end(depth()++) - size;
    }
    GuardedBuffer(const std::uint8_t* bytes, std::size_t size) : GuardedBuffer(size) {
        if (size != 0) std::memcpy(data_, bytes, size);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    ~GuardedBuffer() { --depth(); }

    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void fill(std::uint8_t value) {
        if (size_ != 0) std::memset(data_, value, size_);
    }

  private:
    static std::size_t& depth() {
        static std::size_t taken = 0;
        return taken;
    }
    static std::uint8_t* slot_end(std::size_t slot) {
        static std::uint8_t* ends[kSlotCount] = {};
        if (ends[slot] == nullptr) {
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            void* mapping = mmap(nullptr, kSlotCapacity + page, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapping == MAP_FAILED) std::abort();
            ends[slot] = static_cast<std::uint8_t*>(mapping) + kSlotCapacity;
            if (mprotect(ends[slot], page, PROT_NONE) != 0) std::abort();
        }
        return ends[slot];
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vesk_test
