// The Zstandard-driven decoder's heap stays within its scratch buffer and the
// dictionary, however long the text.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>

#include "counting_heap.hpp"
#include "large_stream.hpp"
#include "vesk_native.h"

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
    const vesk_status status = vesk_structured_text_zstd_decode(
        large.frame.data(), large.frame.size(), large.stx_len, out.data(), out.size(), kChunk,
        reinterpret_cast<vesk_decompressor_create_fn>(&ZSTD_createDStream),
        reinterpret_cast<vesk_decompressor_free_fn>(&ZSTD_freeDStream),
        reinterpret_cast<vesk_decompressor_init_fn>(&ZSTD_initDStream),
        reinterpret_cast<vesk_decompressor_decompress_fn>(&ZSTD_decompressStream),
        reinterpret_cast<vesk_decompressor_is_error_fn>(&ZSTD_isError));
    const vesk_test::HeapCount heap = vesk_test::stop_heap_count();
    return {status, heap, vesk_test::fnv1a(out.data(), out.size()) == large.text_hash};
}

TEST(BoundedMemory, PeakHeapIsTheChunkAndTheDictionaryWhateverTheTextLength) {
    const vesk_test::LargeFrame small = vesk_test::make_large_frame(4u << 20, 1);
    const vesk_test::LargeFrame large = vesk_test::make_large_frame(32u << 20, 1);
    ASSERT_EQ(small.dictionary_bytes, large.dictionary_bytes);
    ASSERT_GT(large.text_len, 7 * small.text_len);

    const Measured a = decode_counting(small);
    const Measured b = decode_counting(large);
    for (const Measured& m : {a, b}) {
        EXPECT_EQ(m.status, STATUS_OK);
        EXPECT_TRUE(m.text_matches);
        EXPECT_EQ(m.heap.live_bytes, 0u);  // all of it returned
    }
    // Scratch buffer, one private copy per entry and the entry table (two
    // words per entry); nothing that grows with the text.
    const std::size_t bound =
        kChunk + large.dictionary_bytes + vesk::stx::kMaxEntryCount * 2 * sizeof(void*);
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
