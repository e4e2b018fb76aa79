// The one way out for conditions that have no status code: print one line on
// standard error and abort. Nothing unwinds, nothing returns to the host.
#pragma once

#include <cstddef>

namespace vesk {

// Working memory could not be obtained from the heap.
[[noreturn]] void fatal_allocation_failed(std::size_t size) noexcept;

// A length that would need a buffer of 2^63 bytes or more.
[[noreturn]] void fatal_length_too_large(std::size_t size) noexcept;

// An internal check that the surrounding code should already guarantee.
[[noreturn]] void fatal_check_failed(const char* check, const char* file, int line) noexcept;

}  // namespace vesk

#define VESK_CHECK(condition)           \
    ((condition) ? static_cast<void>(0) \
                 : ::vesk::fatal_check_failed(#condition, __FILE__, __LINE__))
