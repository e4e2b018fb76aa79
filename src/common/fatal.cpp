/*
 * Implements the fatal exits: each prints one line to standard error and aborts, so no caller
 * continues after a failed allocation, an impossible length or a broken check.
 */
#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vesk {

void fatal_allocation_failed(std::size_t size) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::abort();
}

void fatal_length_too_large(std::size_t size) noexcept {
    std::fprintf(stderr,
                 "vesk_native: a buffer of %zu bytes was requested; no buffer can hold 2^63 "
                 "bytes or more\n",
                 size);
    std::abort();
}

void fatal_check_failed(const char* check, const char* file, int line) noexcept {
    std::fprintf(stderr, "vesk_native: internal check failed: %s (%s:%d)\n", check, file, line);
    std::abort();
}

}  // namespace vesk
