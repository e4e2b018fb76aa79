// The Zstandard-driven decoder's heap stays within its scratch buffer and the
// dictionary, however long the text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "counting_heap.hpp"
#include "large_stream.hpp"
#include "vesk_native.h"
#include "zstd_host.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Measured {
    vesk_status status;
    vesk_test::HeapCount heap;
    bool text_matches;
};

Measured decode_counting(const vesk_test::LargeFrame& large) {
    std::vector<std::uint8_t> out(large.text_len);
    vesk_test::start_heap_count();
    const vesk_status status = vesk_test::zstd_host_decode(
        large.frame.data(), large.frame.size(), large.stx_len, out.data(), out.size(), kChunk);
    const vesk_test::HeapCount heap = vesk_test::stop_heap_count();
    return {status, heap, vesk_test::fnv1a(out.data(), out.size()) == large.text_hash};
}

// The larger text's size in MiB: 32, or VESK_MEMORY_TEST_MIB for a long run
// outside the test suite (e.g. 512).
std::size_t large_text_bytes() {
    const char* mib = std::getenv("VESK_MEMORY_TEST_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 32) << 20;
}

TEST(BoundedMemory, PeakHeapIsTheChunkAndTheDictionaryWhateverTheTextLength) {
    const vesk_test::LargeFrame small = vesk_test::make_large_frame(4u << 20, 1);
    const vesk_test::LargeFrame large = vesk_test::make_large_frame(large_text_bytes(), 1);
    ASSERT_EQ(small.dictionary_bytes, large.dictionary_bytes);
    ASSERT_GT(large.text_len, 7 * small.text_len);

    const Measured a = decode_counting(small);
    const Measured b = decode_counting(large);
    for (const Measured& m : {a, b}) {
        EXPECT_EQ(m.status, STATUS_OK);
        EXPECT_TRUE(m.text_matches);
        EXPECT_EQ(m.heap.live_bytes, 0u);  // all of it returned
    }
    // Scratch buffer, room for every declared entry at the longest length
    // and the entry table (two words per entry); nothing that grows with the
    // text.
    const std::size_t bound =
        kChunk + vesk::stx::kMaxEntryCount * (vesk::stx::kMaxTokenLength + 2 * sizeof(void*));
    EXPECT_LE(b.heap.peak_bytes, bound);
    EXPECT_EQ(a.heap.peak_bytes, b.heap.peak_bytes);
    EXPECT_EQ(a.heap.allocations, b.heap.allocations);
    // Proof that the counting sees the library at all.
    EXPECT_GE(b.heap.peak_bytes, kChunk + large.dictionary_bytes);
    std::printf("text %zu and %zu bytes: peak heap %zu and %zu bytes in %zu blocks (bound %zu)\n",
                small.text_len, large.text_len, a.heap.peak_bytes, b.heap.peak_bytes,
                b.heap.allocations, bound);
}

}  // namespace
