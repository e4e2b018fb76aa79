// The encoder keeps its working memory per thread: once a thread has encoded
// a text, encoding texts no larger takes nothing more from the heap, and the
// thread's memory goes when the thread ends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "counting_heap.hpp"
#include "stx/encode/workspace.hpp"
#include "test_bytes.hpp"
#include "vesk_native.h"

namespace {

using vesk_test::Bytes;

// Code-like text: a few thousand identifiers, some recurring often, spaced by
// punctuation, with a 0xFF now and then.
Bytes code_text(std::size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes text;
    while (text.size() < length) {
        const std::string word = "name_" + std::to_string(rng() % (rng() % 2 == 0 ? 50 : 5000));
        text.insert(text.end(), word.begin(), word.end());
        text.push_back(rng() % 97 == 0 ? 0xFF : static_cast<std::uint8_t>(" (;\n"[rng() % 4]));
    }
    text.resize(length);
    return text;
}

struct Call {
    const Bytes* text;
    std::size_t sample_bytes;
    bool exact_capacity;  // below the longest stream: measured before it is built
};

void encode(const Call& call) {
    const Bytes& text = *call.text;
    Bytes stream(text.size() * 2 + 6);
    std::size_t length = 0;
    ASSERT_EQ(vesk_structured_text_encode(text.data(), text.size(), 254, call.sample_bytes,
                                          stream.data(), stream.size(), &length),
              STATUS_OK);
    if (call.exact_capacity) {
        ASSERT_EQ(vesk_structured_text_encode(text.data(), text.size(), 254, call.sample_bytes,
                                              stream.data(), length, &length),
                  STATUS_OK);
        ASSERT_EQ(vesk_structured_text_encode(text.data(), text.size(), 254, call.sample_bytes,
                                              stream.data(), length - 1, &length),
                  STATUS_OUTPUT_TOO_SMALL);
    }
}

TEST(EncoderMemory, RepeatedCallsTakeNothingOnceTheLargestTextWasEncoded) {
    const Bytes large = code_text(3 << 20, 1);
    const Bytes small = code_text(100000, 2);
    const Call calls[] = {{&large, 0, false},     {&small, 0, true}, {&large, 1 << 20, true},
                          {&small, 30000, false}, {&large, 0, true}, {&small, 1, false}};
    vesk_test::HeapCount first;
    vesk_test::HeapCount again;
    // A thread of its own, so that nothing was kept before.
    std::thread([&] {
        vesk_test::start_heap_count();
        encode(calls[0]);
        first = vesk_test::stop_heap_count();
        vesk_test::start_heap_count();
        for (const Call& call : calls) encode(call);
        again = vesk_test::stop_heap_count();
    }).join();
    EXPECT_GT(first.allocations, 0u);  // the counting sees the encoder at all
    EXPECT_GT(first.live_bytes, 0u);   // and it keeps what it took
    EXPECT_EQ(again.allocations, 0u);
    EXPECT_EQ(again.peak_bytes, 0u);
}

TEST(EncoderMemory, AThreadsMemoryGoesWithTheThread) {
    const Bytes text = code_text(1 << 20, 3);
    vesk_test::start_heap_count();
    std::thread([&] { encode({&text, 0, true}); }).join();
    const vesk_test::HeapCount heap = vesk_test::stop_heap_count();
    EXPECT_GT(heap.peak_bytes, text.size() / 4);
    EXPECT_EQ(heap.live_bytes, 0u);
}

// A text of over a million distinct tokens needs tables larger than what a
// thread keeps: the call gets them, and gives back all beyond the bound.
TEST(EncoderMemory, KeepsNoMoreThanTheBound) {
    Bytes text;
    for (std::size_t i = 0; text.size() < (13u << 20); ++i) {
        const std::string token = "k" + std::to_string(i * 7919) + " ";
        text.insert(text.end(), token.begin(), token.end());
    }
    vesk_test::HeapCount heap;
    std::thread([&] {
        vesk_test::start_heap_count();
        encode({&text, 0, false});
        heap = vesk_test::stop_heap_count();
    }).join();
    EXPECT_GT(heap.peak_bytes, vesk::stx::kKeptWorkspaceBytes);
    EXPECT_LE(heap.live_bytes, vesk::stx::kKeptWorkspaceBytes + sizeof(vesk::stx::Workspace));
}

// An object of the host's that the thread destroys after the library freed
// the thread's workspace may still encode, in memory of the call's own.
TEST(EncoderMemory, EncodesFromADestructorAfterTheThreadsMemoryWent) {
    static const Bytes text = code_text(50000, 4);
    static Bytes expected;
    static Bytes late_stream;
    struct EncodesWhenDestroyed {
        ~EncodesWhenDestroyed() {
            late_stream.assign(text.size() + 6, 0);
            std::size_t length = 0;
            if (vesk_structured_text_encode(text.data(), text.size(), 254, 0, late_stream.data(),
                                            late_stream.size(), &length) != STATUS_OK) {
                length = 0;
            }
            late_stream.resize(length);
        }
    };
    vesk_test::start_heap_count();
    std::thread([] {
        // Made before the first encode, so destroyed after the workspace.
        static thread_local EncodesWhenDestroyed late;
        expected.assign(text.size() + 6, 0);
        std::size_t length = 0;
        ASSERT_EQ(vesk_structured_text_encode(text.data(), text.size(), 254, 0, expected.data(),
                                              expected.size(), &length),
                  STATUS_OK);
        expected.resize(length);
    }).join();
    const vesk_test::HeapCount heap = vesk_test::stop_heap_count();
    EXPECT_EQ(late_stream, expected);
    EXPECT_EQ(heap.live_bytes, 0u);
}

}  // namespace
