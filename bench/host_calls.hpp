// The calls a host makes, into the library and into Zstandard, each with the
// buffers a long-running host keeps: made once, written through before the
// first call, reused by every call. The in-process benchmarks and the minimal
// host (host_bench) both time these, so their figures are of the same code.
// Only the public header is used.
#pragma once

#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesk_native.h"
#include "zstd_host.hpp"

namespace vesk_bench {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 64 * 1024;  // streaming pieces and Zstandard chunks
constexpr std::size_t kMaxEntries = 254;
constexpr std::size_t kSample = kMiB;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The corpus file of a size: text_64k.txt, text_1m.txt, ...
inline std::string corpus_path(std::size_t size) {
    const char* dir = std::getenv("VESK_BENCH_CORPUS");
    const std::string label =
        size % kMiB == 0 ? std::to_string(size / kMiB) + "m" : std::to_string(size / 1024) + "k";
    return std::string(dir != nullptr ? dir : VESK_BENCH_CORPUS_DIR) + "/text_" + label + ".txt";
}

inline Bytes read_text(std::size_t size) {
    const std::string path = corpus_path(size);
    std::ifstream file(path, std::ios::binary);
    Bytes text(size);
    file.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(file.gcount()) != size || file.peek() != EOF) {
        fail("cannot read " + std::to_string(size) + " bytes from " + path +
             "; build the vesk_bench_corpus target or set VESK_BENCH_CORPUS");
    }
    return text;
}

// What the calls read besides the text; each call needs only some of it.
enum Need : unsigned {
    kStream = 1,         // the text encoded, 254 entries, the whole text counted
    kSampledStream = 2,  // the same with a 1 MiB sample
    kChannels = 4,       // the stream's two channels
    kTextFrame1 = 8,     // the text at Zstandard level 1
    kTextFrame3 = 16,    // the text at Zstandard level 3
    kStreamFrame3 = 32,  // the stream at Zstandard level 3
};

struct Inputs {
    Bytes text;
    Bytes stream;
    Bytes sampled_stream;
    Bytes main_channel;
    Bytes index_channel;
    Bytes text_frame1;
    Bytes text_frame3;
    Bytes stream_frame3;

    // In a fixed order, for handing them from one process to another, with
    // what needs each (the text: always).
    static constexpr unsigned kNeedOf[] = {0,         kStream,     kSampledStream, kChannels,
                                           kChannels, kTextFrame1, kTextFrame3,    kStreamFrame3};
    std::vector<Bytes*> all() {
        return {&text,          &stream,      &sampled_stream, &main_channel,
                &index_channel, &text_frame1, &text_frame3,    &stream_frame3};
    }
};

inline Bytes zstd_compress(const Bytes& data, int level) {
    Bytes frame(ZSTD_compressBound(data.size()));
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) fail(std::string("ZSTD_compress: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

inline Bytes encode(const Bytes& text, std::size_t sample_bytes) {
    Bytes stream(VESK_STRUCTURED_TEXT_ENCODE_BOUND(text.size()));
    std::size_t len = 0;
    Bytes decoded(text.size());
    if (vesk_structured_text_encode(text.data(), text.size(), kMaxEntries, sample_bytes,
                                    stream.data(), stream.size(), &len) != STATUS_OK ||
        vesk_structured_text_decode(stream.data(), len, decoded.data(), decoded.size()) !=
            STATUS_OK ||
        decoded != text) {
        fail("the encoder's stream does not decode to the text");
    }
    stream.resize(len);
    return stream;
}

inline Inputs prepare(Bytes text, unsigned needs) {
    Inputs in;
    in.text = std::move(text);
    if (needs & (kStream | kChannels | kStreamFrame3)) in.stream = encode(in.text, 0);
    if (needs & kSampledStream) in.sampled_stream = encode(in.text, kSample);
    if (needs & kChannels) {
        in.main_channel.resize(in.stream.size());
        in.index_channel.resize(in.stream.size() / 2);
        std::size_t main_len = 0;
        std::size_t index_len = 0;
        if (vesk_structured_text_split_channels(in.stream.data(), in.stream.size(),
                                                in.main_channel.data(), in.main_channel.size(),
                                                &main_len, in.index_channel.data(),
                                                in.index_channel.size(), &index_len) != STATUS_OK) {
            fail("split_channels failed");
        }
        in.main_channel.resize(main_len);
        in.index_channel.resize(index_len);
    }
    if (needs & kTextFrame1) in.text_frame1 = zstd_compress(in.text, 1);
    if (needs & kTextFrame3) in.text_frame3 = zstd_compress(in.text, 3);
    if (needs & kStreamFrame3) in.stream_frame3 = zstd_compress(in.stream, 3);
    return in;
}

// A buffer the host owns and keeps. What the calls write is written through
// once beforehand, as a host's buffer is after its first use; the rest of the
// capacity is never touched.
struct HostBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
    std::uint8_t* data() { return bytes.get(); }
    std::size_t size() const { return capacity; }
};

inline std::shared_ptr<HostBuffer> host_buffer(std::size_t capacity, std::size_t written) {
    auto buffer = std::make_shared<HostBuffer>(
        HostBuffer{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), capacity});
    std::memset(buffer->data(), 0x5a, std::min(written, capacity));
    return buffer;
}

inline bool same(const std::uint8_t* data, std::size_t len, const Bytes& want) {
    return len == want.size() && std::memcmp(data, want.data(), len) == 0;
}

// One call as a host makes it, and a check of its last result. The check
// compares with what prepare() made and takes no memory, so it leaves the
// heap as the calls left it.
struct Workload {
    std::function<bool()> call;
    std::function<bool()> correct;
};

// A ratio this function's figure must reach against another function's
// figure of the same size; sizes empty: at every size.
struct Target {
    const char* reference;
    double least;
    std::vector<std::size_t> sizes;
};

struct Function {
    const char* name;
    unsigned needs;
    bool is_export;  // the library's: no page faults per call after the first
    std::vector<Target> targets;
    std::function<Workload(const Inputs&)> make;
};

// "ref=<reference>/<size> min=<least> ... faults=0" for bench/ratios.py, with
// `prefix` before every benchmark name.
inline std::string label_for(const Function& function, std::size_t size,
                             const std::string& prefix = "") {
    std::string label;
    for (const Target& target : function.targets) {
        label += "ref=" + prefix + target.reference + "/" + std::to_string(size) + " ";
        bool applies = target.sizes.empty();
        for (const std::size_t at : target.sizes) applies |= at == size;
        if (target.least > 0 && applies) {
            char least[32];
            std::snprintf(least, sizeof least, "%.2f", target.least);
            label += std::string("min=") + least + " ";
        }
    }
    if (function.is_export) label += "faults=0";
    if (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

// The text decoded into a host buffer by `decode(out)`.
inline Workload decoding(const Inputs& in, std::function<bool(std::uint8_t*)> decode) {
    auto out = host_buffer(in.text.size(), in.text.size());
    return {[out, decode] { return decode(out->data()); },
            [out, &in] { return same(out->data(), out->size(), in.text); }};
}

inline Workload encoding(const Inputs& in, std::size_t sample_bytes, const Bytes& want) {
    auto out = host_buffer(VESK_STRUCTURED_TEXT_ENCODE_BOUND(in.text.size()), want.size());
    auto len = std::make_shared<std::size_t>(0);
    return {[out, len, &in, sample_bytes] {
                return vesk_structured_text_encode(in.text.data(), in.text.size(), kMaxEntries,
                                                   sample_bytes, out->data(), out->size(),
                                                   len.get()) == STATUS_OK;
            },
            [out, len, &want] { return same(out->data(), *len, want); }};
}

inline const std::vector<Function>& functions() {
    using std::size_t;
    static const std::vector<size_t> kLarge = {8 * kMiB, 64 * kMiB};
    static const std::vector<Function> table = {
        {"memcpy",
         0,
         false,
         {},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 std::memcpy(out, in.text.data(), in.text.size());
                 return true;
             });
         }},
        {"zstd_decompress_3",
         kTextFrame3,
         false,
         {{"memcpy", 0, {}}},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 return ZSTD_decompress(out, in.text.size(), in.text_frame3.data(),
                                        in.text_frame3.size()) == in.text.size();
             });
         }},
        {"decode",
         kStream,
         true,
         {{"zstd_decompress_3", 2.5, {}}},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 return vesk_structured_text_decode(in.stream.data(), in.stream.size(), out,
                                                    in.text.size()) == STATUS_OK;
             });
         }},
        {"decode_channels",
         kChannels,
         true,
         {{"zstd_decompress_3", 2.5, {}}},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 return vesk_structured_text_decode_channels(
                            in.main_channel.data(), in.main_channel.size(), in.index_channel.data(),
                            in.index_channel.size(), out, in.text.size()) == STATUS_OK;
             });
         }},
        // Capacities a host can know beforehand: the bounds the header gives.
        {"split_channels",
         kStream | kChannels,
         true,
         {{"zstd_decompress_3", 2.5, {}}},
         [](const Inputs& in) {
             auto main = host_buffer(in.stream.size(), in.main_channel.size());
             auto index = host_buffer(in.stream.size() / 2, in.index_channel.size());
             auto lens = std::make_shared<std::pair<size_t, size_t>>();
             return Workload{[main, index, lens, &in] {
                                 return vesk_structured_text_split_channels(
                                            in.stream.data(), in.stream.size(), main->data(),
                                            main->size(), &lens->first, index->data(),
                                            index->size(), &lens->second) == STATUS_OK;
                             },
                             [main, index, lens, &in] {
                                 return same(main->data(), lens->first, in.main_channel) &&
                                        same(index->data(), lens->second, in.index_channel);
                             }};
         }},
        // Create, the stream in 64 KiB pieces, finish, free.
        {"decoder_update",
         kStream,
         true,
         {{"decode", 1.0, {}}, {"zstd_decompress_3", 2.5, {}}},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 StructuredTextDecoder* decoder =
                     vesk_structured_text_decoder_create(in.text.size());
                 bool ok = true;
                 for (size_t at = 0; ok && at < in.stream.size(); at += kPiece) {
                     ok = vesk_structured_text_decoder_update(
                              decoder, in.stream.data() + at,
                              std::min(kPiece, in.stream.size() - at), out,
                              in.text.size()) == STATUS_OK;
                 }
                 ok = ok && vesk_structured_text_decoder_finish(decoder) == STATUS_OK;
                 vesk_structured_text_decoder_free(decoder);
                 return ok;
             });
         }},
        // What a host does without the Zstandard-driven decoder: the whole
        // stream out of its frame into a buffer it keeps, then the one-shot
        // decoder.
        {"zstd_decompress_then_decode",
         kStream | kStreamFrame3,
         false,
         {{"zstd_decompress_3", 0, {}}},
         [](const Inputs& in) {
             auto scratch = host_buffer(in.stream.size(), in.stream.size());
             return decoding(in, [scratch, &in](std::uint8_t* out) {
                 const size_t n = ZSTD_decompress(scratch->data(), scratch->size(),
                                                  in.stream_frame3.data(), in.stream_frame3.size());
                 return n == in.stream.size() &&
                        vesk_structured_text_decode(scratch->data(), n, out, in.text.size()) ==
                            STATUS_OK;
             });
         }},
        {"zstd_decode",
         kStream | kStreamFrame3,
         true,
         {{"zstd_decompress_then_decode", 0.97, {}}},
         [](const Inputs& in) {
             return decoding(in, [&in](std::uint8_t* out) {
                 return vesk_test::zstd_host_decode(in.stream_frame3.data(),
                                                    in.stream_frame3.size(), in.stream.size(), out,
                                                    in.text.size(), kPiece) == STATUS_OK;
             });
         }},
        // One context kept across calls, as a host that compresses often does:
        // the strongest form of the reference.
        {"zstd_compress_1",
         kTextFrame1,
         false,
         {{"memcpy", 0, {}}},
         [](const Inputs& in) {
             auto frame = host_buffer(ZSTD_compressBound(in.text.size()), in.text_frame1.size());
             auto len = std::make_shared<size_t>(0);
             std::shared_ptr<ZSTD_CCtx> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
             return Workload{
                 [frame, len, context, &in] {
                     *len = ZSTD_compressCCtx(context.get(), frame->data(), frame->size(),
                                              in.text.data(), in.text.size(), 1);
                     return !ZSTD_isError(*len);
                 },
                 [frame, len, &in] { return same(frame->data(), *len, in.text_frame1); }};
         }},
        {"encode_sample_0",
         kStream,
         true,
         {{"zstd_compress_1", 1.8, kLarge}},
         [](const Inputs& in) { return encoding(in, 0, in.stream); }},
        {"encode_sample_1m",
         kSampledStream,
         true,
         {{"zstd_compress_1", 3.0, kLarge}},
         [](const Inputs& in) { return encoding(in, kSample, in.sampled_stream); }},
    };
    return table;
}

inline const Function* find_function(const std::string& name) {
    for (const Function& function : functions()) {
        if (name == function.name) return &function;
    }
    return nullptr;
}

}  // namespace vesk_bench
