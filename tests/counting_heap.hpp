// Counts what the code linked into this executable takes from the C heap,
// while counting is on. The executable is linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free, so only calls
// from objects in it (the library's among them) pass through here; shared
// libraries such as the host's decompressor keep their own heap untouched.
#pragma once

#include <cstddef>

namespace vesk_test {

struct HeapCount {
    std::size_t peak_bytes = 0;   // most bytes live at once since counting began
    std::size_t live_bytes = 0;   // bytes taken and not yet returned
    std::size_t allocations = 0;  // blocks taken
};

void start_heap_count() noexcept;
HeapCount stop_heap_count() noexcept;

}  // namespace vesk_test
