// Heap use of the decoders that take a whole text at once, however long the
// text: the Zstandard-driven decoder's stays within its scratch buffer and
// the dictionary; the one-shot decoder's, the channel decoder's and the
// split's within the dictionary's entry views.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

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

// A text of 4 MiB and one of large_text_bytes(), with the same dictionary.
const vesk_test::LargeFrame& small_frame() {
    static const vesk_test::LargeFrame frame = vesk_test::make_large_frame(4u << 20, 1);
    return frame;
}
const vesk_test::LargeFrame& large_frame() {
    static const vesk_test::LargeFrame frame = vesk_test::make_large_frame(large_text_bytes(), 1);
    return frame;
}

TEST(BoundedMemory, PeakHeapIsTheChunkAndTheDictionaryWhateverTheTextLength) {
    const vesk_test::LargeFrame& small = small_frame();
    const vesk_test::LargeFrame& large = large_frame();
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

// The heap taken by each of the whole-buffer functions on one text; the
// stream is taken out of the frame before counting starts.
struct WholeBufferHeap {
    vesk_test::HeapCount split, one_shot, channels;
};

WholeBufferHeap whole_buffer_heap(const vesk_test::LargeFrame& large) {
    using vesk_test::Bytes;
    Bytes stream(large.stx_len);
    EXPECT_EQ(ZSTD_decompress(stream.data(), stream.size(), large.frame.data(), large.frame.size()),
              stream.size());
    Bytes main_channel(stream.size()), index_channel(stream.size()), text(large.text_len);
    std::size_t main_len = 0, index_len = 0;
    WholeBufferHeap heap;

    vesk_test::start_heap_count();
    EXPECT_EQ(vesk_structured_text_split_channels(
                  stream.data(), stream.size(), main_channel.data(), main_channel.size(), &main_len,
                  index_channel.data(), index_channel.size(), &index_len),
              STATUS_OK);
    heap.split = vesk_test::stop_heap_count();

    vesk_test::start_heap_count();
    EXPECT_EQ(vesk_structured_text_decode(stream.data(), stream.size(), text.data(), text.size()),
              STATUS_OK);
    heap.one_shot = vesk_test::stop_heap_count();
    EXPECT_EQ(vesk_test::fnv1a(text.data(), text.size()), large.text_hash);

    text.assign(text.size(), 0);
    vesk_test::start_heap_count();
    EXPECT_EQ(
        vesk_structured_text_decode_channels(main_channel.data(), main_len, index_channel.data(),
                                             index_len, text.data(), text.size()),
        STATUS_OK);
    heap.channels = vesk_test::stop_heap_count();
    EXPECT_EQ(vesk_test::fnv1a(text.data(), text.size()), large.text_hash);
    return heap;
}

TEST(BoundedMemory, WholeBufferFunctionsTakeOnlyTheEntryViewsWhateverTheTextLength) {
    const WholeBufferHeap small = whole_buffer_heap(small_frame());
    const WholeBufferHeap large = whole_buffer_heap(large_frame());
    // One (position, length) view per entry, nothing for the text.
    const std::size_t views = vesk::stx::kMaxEntryCount * sizeof(vesk::stx::EntryView);
    const std::pair<const char*, vesk_test::HeapCount WholeBufferHeap::*> functions[] = {
        {"split", &WholeBufferHeap::split},
        {"one-shot", &WholeBufferHeap::one_shot},
        {"channels", &WholeBufferHeap::channels},
    };
    for (const auto& [name, field] : functions) {
        SCOPED_TRACE(name);
        const vesk_test::HeapCount& a = small.*field;
        const vesk_test::HeapCount& b = large.*field;
        EXPECT_EQ(b.peak_bytes, views);  // the views, counted: the wrapping sees the library
        EXPECT_EQ(a.peak_bytes, b.peak_bytes);
        EXPECT_EQ(a.allocations, b.allocations);
        EXPECT_EQ(b.live_bytes, 0u);
        std::printf("%s: peak heap %zu bytes in %zu blocks at %zu and %zu text bytes\n", name,
                    b.peak_bytes, b.allocations, small_frame().text_len, large_frame().text_len);
    }
}

}  // namespace
