// Many threads at once: encoding, decoding with every decoder and driving
// separate decoder handles share nothing, so every thread gets the same
// bytes as a lone thread. Run under ThreadSanitizer by the test script.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include "test_bytes.hpp"
#include "zstd_host.hpp"

namespace {

using namespace vesk_test;

// Filled in before the threads start and only read by them afterwards, so it needs no lock.
struct Sample {
    Bytes text;
    std::size_t max_entries;
    std::size_t sample_bytes;
    Bytes stream;  // what a lone thread encodes
    Bytes frame;   // the stream, Zstandard-compressed
};

// Mixes words long enough to be tokens with "x" and "OK", which are too short, and a pair holding
// 0xFF, so that literal escapes occur in the stream too.
Bytes make_text(std::mt19937_64& rng, std::size_t words) {
    static const char* kWords[] = {"request_id", "timestamp", "status",   "value",   "x",
                                   "user_name",  "OK",        "_private", "count42", "\xFF\xFE"};
    Bytes text;
    for (std::size_t i = 0; i < words; ++i) {
        const std::string word = kWords[rng() % std::size(kWords)];
        text.insert(text.end(), word.begin(), word.end());
        text.push_back(rng() % 5 == 0 ? '\n' : ' ');
    }
    return text;
}

Bytes encode(const Bytes& text, std::size_t max_entries, std::size_t sample_bytes) {
    // A literal 0xFF becomes two bytes, hence twice the text; the constant leaves room for the
    // fixed 6-byte start of the stream even when the text is tiny.
    Bytes stream(text.size() * 2 + 16);
    std::size_t length = 0;
    EXPECT_EQ(vesk_structured_text_encode(ptr(text), text.size(), max_entries, sample_bytes,
                                          stream.data(), stream.size(), &length),
              STATUS_OK);
    stream.resize(length);
    return stream;
}

// Every decoder on one sample; returns how many gave back the text.
int decode_every_way(const Sample& sample, std::mt19937_64& rng) {
    const std::size_t n = sample.text.size();
    int agreed = 0;
    Bytes out(n + 1);

    // Each check adds 1 or 0, and the bytes are compared only after the call reports success.
    agreed += vesk_structured_text_decode(sample.stream.data(), sample.stream.size(), out.data(),
                                          n) == STATUS_OK &&
              std::equal(sample.text.begin(), sample.text.end(), out.begin());

    // If the split fails, this way adds nothing and the total falls short, so the failure still
    // shows in the caller's check.
    Bytes main_channel(sample.stream.size()), index_channel(sample.stream.size());
    std::size_t main_len = 0, index_len = 0;
    if (vesk_structured_text_split_channels(
            sample.stream.data(), sample.stream.size(), main_channel.data(), main_channel.size(),
            &main_len, index_channel.data(), index_channel.size(), &index_len) == STATUS_OK) {
        // Wipes the text left by the decoder before, which would otherwise let one that writes
        // nothing pass the comparison.
        std::fill(out.begin(), out.end(), 0);
        agreed += vesk_structured_text_decode_channels(main_channel.data(), main_len,
                                                       index_channel.data(), index_len, out.data(),
                                                       n) == STATUS_OK &&
                  std::equal(sample.text.begin(), sample.text.end(), out.begin());
    }

    std::fill(out.begin(), out.end(), 0);
    StructuredTextDecoder* decoder = vesk_structured_text_decoder_create(n);
    bool fed = true;
    // Pieces run from 0 to 96 bytes, so empty updates occur as well. Every update gets the same
    // output start and full length, not a moving pointer. The loop stops at the first failed
    // update.
    for (std::size_t at = 0; at < sample.stream.size() && fed;) {
        const std::size_t piece = std::min<std::size_t>(rng() % 97, sample.stream.size() - at);
        fed = vesk_structured_text_decoder_update(decoder, sample.stream.data() + at, piece,
                                                  out.data(), n) == STATUS_OK;
        at += piece;
    }
    // Finish is called only if every update succeeded, while the handle is freed either way.
    agreed += fed && vesk_structured_text_decoder_finish(decoder) == STATUS_OK &&
              std::equal(sample.text.begin(), sample.text.end(), out.begin());
    vesk_structured_text_decoder_free(decoder);

    std::fill(out.begin(), out.end(), 0);
    // Adding 1 keeps the chunk size from being zero; it ranges from 1 to 5000.
    agreed += zstd_host_decode(sample.frame.data(), sample.frame.size(), sample.stream.size(),
                               out.data(), n, 1 + rng() % 5000) == STATUS_OK &&
              std::equal(sample.text.begin(), sample.text.end(), out.begin());
    return agreed;
}

TEST(ThreadSafety, ConcurrentEncodersAndDecodersAgreeWithALoneThread) {
    std::mt19937_64 rng(99);
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < 6; ++i) {
        // Later samples are longer and allow more entries. Odd ones count the whole text and even
        // ones a sample: i = 2 has 1600 words, 100 entries and a sample of 600, while i = 0 allows
        // no entries at all.
        Sample sample{make_text(rng, 200 + 700 * i), i * 50, i % 2 ? 0 : 300 * i, {}, {}};
        sample.stream = encode(sample.text, sample.max_entries, sample.sample_bytes);
        sample.frame.resize(ZSTD_compressBound(sample.stream.size()));
        // Compresses into a buffer of the worst-case size, then cuts it to the size returned.
        sample.frame.resize(ZSTD_compress(sample.frame.data(), sample.frame.size(),
                                          sample.stream.data(), sample.stream.size(), 1));
        samples.push_back(std::move(sample));
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    // Each thread writes only the element at its own index, and these are read after the joins, so
    // plain ints are enough.
    std::vector<int> mismatches(kThreads, 0), decoded(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop changes t, so it is captured by value; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // A generator changes with each draw, so each thread has its own. The fixed seed makes
            // its piece and chunk sizes repeatable.
            std::mt19937_64 thread_rng(static_cast<std::uint64_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                // Starting points are staggered, and 12 rounds over 6 samples visit each one
                // twice. Threads 0 and 6 follow the same sequence, so one sample can be read by
                // two threads at once.
                const Sample& sample = samples[(t + round) % samples.size()];
                mismatches[t] +=
                    encode(sample.text, sample.max_entries, sample.sample_bytes) != sample.stream;
                decoded[t] += decode_every_way(sample, thread_rng);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        // Four decoders over 12 rounds must give 48 agreements; a lower number means that some
        // decoder failed or gave other bytes.
        EXPECT_EQ(decoded[t], 4 * kRounds) << "thread " << t;
    }
}

}  // namespace
