// The four structured-text decoders on token-rich real text, next to memcpy and
// Zstandard level 1 and 3 on the same text, in one run. Every throughput
// counts bytes of decoded TEXT per second, whatever the row reads or writes.
// Each label names the row's reference ("ref=<benchmark>") and, where there is
// one, the least acceptable ratio ("min=<ratio>"); bench/ratios.py prints the
// table.
//
// The text is C headers from /usr/include and Python sources, one file of each
// in turn in path order, concatenated and cut to each size; nothing is read
// from or written to the source tree.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stx/decode/body_kernels.hpp"
#include "stx/decode/decode.hpp"
#include "stx/decode/stream_decoder.hpp"
#include "stx/format.hpp"
#include "vesk_native.h"
#include "zstd_host.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::int64_t kSizes[] = {64 << 10, 1 << 20, 64 << 20};
constexpr std::size_t kPiece = 64 * 1024;  // streaming pieces and zstd chunks

std::vector<fs::path> sorted_files(const char* root, const char* extension) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->is_regular_file(error) && it->path().extension() == extension) {
            paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The largest text; every size is a prefix of it.
const Bytes& whole_text() {
    static const Bytes text = [] {
        const std::size_t want = static_cast<std::size_t>(kSizes[std::size(kSizes) - 1]);
        const std::vector<fs::path> headers = sorted_files("/usr/include", ".h");
        std::vector<fs::path> python;
        for (const auto& dir : fs::directory_iterator("/usr/lib")) {
            if (dir.path().filename().string().rfind("python3", 0) == 0) {
                const auto found = sorted_files(dir.path().c_str(), ".py");
                python.insert(python.end(), found.begin(), found.end());
            }
        }
        Bytes out;
        out.reserve(want);
        const auto append = [&](const fs::path& path) {
            std::error_code error;
            const std::size_t size = fs::file_size(path, error);
            if (error) return;
            std::ifstream file(path, std::ios::binary);
            const std::size_t at = out.size();
            out.resize(at + size);
            file.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(size));
            out.resize(at + static_cast<std::size_t>(file.gcount()));
        };
        for (std::size_t i = 0; out.size() < want && i < std::max(headers.size(), python.size());
             ++i) {
            if (i < headers.size()) append(headers[i]);
            if (i < python.size()) append(python[i]);
        }
        if (out.size() < want) {
            std::fprintf(stderr, "only %zu of %zu bytes of text found\n", out.size(), want);
            std::exit(1);
        }
        out.resize(want);
        return out;
    }();
    return text;
}

Bytes zstd_compress(const Bytes& data, int level) {
    Bytes frame(ZSTD_compressBound(data.size()));
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) {
        std::fprintf(stderr, "ZSTD_compress: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    frame.resize(n);
    return frame;
}

// Everything one size needs, made once and shared by every benchmark of that
// size; the output buffer is faulted in before any timing.
struct Corpus {
    Bytes text;
    Bytes stream;
    Bytes main_channel;
    Bytes index_channel;
    Bytes stream_frame;   // the stream at Zstandard level 3
    Bytes text_frame[2];  // the text at levels 1 and 3
    Bytes scratch;        // room for the stream, for decompress-then-decode
    Bytes output;
};

Corpus& corpus_for(std::size_t size) {
    static std::map<std::size_t, Corpus> by_size;
    auto found = by_size.find(size);
    if (found != by_size.end()) return found->second;

    Corpus c;
    const Bytes& whole = whole_text();
    c.text.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    // The library's encoder with its largest dictionary, counting the whole text.
    c.stream.resize(2 * size + vesk::stx::kMaxHeaderAndDictionarySize);
    std::size_t stream_len = 0;
    if (vesk_structured_text_encode(c.text.data(), size, vesk::stx::kMaxEntryCount, 0,
                                    c.stream.data(), c.stream.size(), &stream_len) != STATUS_OK) {
        std::fprintf(stderr, "encode failed\n");
        std::exit(1);
    }
    c.stream.resize(stream_len);
    c.main_channel.resize(c.stream.size());
    c.index_channel.resize(c.stream.size());
    std::size_t main_len = 0;
    std::size_t index_len = 0;
    if (vesk_structured_text_split_channels(
            c.stream.data(), c.stream.size(), c.main_channel.data(), c.main_channel.size(),
            &main_len, c.index_channel.data(), c.index_channel.size(), &index_len) != STATUS_OK) {
        std::fprintf(stderr, "split failed\n");
        std::exit(1);
    }
    c.main_channel.resize(main_len);
    c.index_channel.resize(index_len);
    c.stream_frame = zstd_compress(c.stream, 3);
    c.text_frame[0] = zstd_compress(c.text, 1);
    c.text_frame[1] = zstd_compress(c.text, 3);
    c.scratch.assign(c.stream.size(), 0);
    c.output.assign(size, 0);
    std::fprintf(stderr, "text %zu bytes: stream %zu (%zu references), frame %zu\n", size,
                 c.stream.size(), index_len, c.stream_frame.size());
    return by_size.emplace(size, std::move(c)).first->second;
}

// One decode of the text into `out`; STATUS_OK or the failure.
using DecodeOnce = std::function<vesk_status(Corpus& c, std::uint8_t* out)>;

vesk_status one_shot(Corpus& c, std::uint8_t* out) {
    return vesk_structured_text_decode(c.stream.data(), c.stream.size(), out, c.text.size());
}

vesk_status channels(Corpus& c, std::uint8_t* out) {
    return vesk_structured_text_decode_channels(c.main_channel.data(), c.main_channel.size(),
                                                c.index_channel.data(), c.index_channel.size(), out,
                                                c.text.size());
}

// The stream in 64 KiB pieces through `feed`, then `finish`.
template <class Feed, class Finish>
vesk_status in_pieces(const Corpus& c, Feed feed, Finish finish) {
    vesk_status status = STATUS_OK;
    for (std::size_t at = 0; at < c.stream.size() && status == STATUS_OK; at += kPiece) {
        status = feed(c.stream.data() + at, std::min(kPiece, c.stream.size() - at));
    }
    return status == STATUS_OK ? finish() : status;
}

vesk_status streaming(Corpus& c, std::uint8_t* out) {
    StructuredTextDecoder* decoder = vesk_structured_text_decoder_create(c.text.size());
    const vesk_status status = in_pieces(
        c,
        [&](const std::uint8_t* piece, std::size_t len) {
            return vesk_structured_text_decoder_update(decoder, piece, len, out, c.text.size());
        },
        [&] { return vesk_structured_text_decoder_finish(decoder); });
    vesk_structured_text_decoder_free(decoder);
    return status;
}

vesk_status zstd_driven(Corpus& c, std::uint8_t* out) {
    return vesk_test::zstd_host_decode(c.stream_frame.data(), c.stream_frame.size(),
                                       c.stream.size(), out, c.text.size(), kPiece);
}

// What a host does without the Zstandard-driven decoder: the whole stream out
// of the frame, then the one-shot decoder.
vesk_status decompress_then_decode(Corpus& c, std::uint8_t* out) {
    const std::size_t n = ZSTD_decompress(c.scratch.data(), c.scratch.size(), c.stream_frame.data(),
                                          c.stream_frame.size());
    if (ZSTD_isError(n) || n != c.stream.size()) return STATUS_DECOMPRESSOR_FAILED;
    return vesk_structured_text_decode(c.scratch.data(), n, out, c.text.size());
}

vesk_status copy_text(Corpus& c, std::uint8_t* out) {
    std::memcpy(out, c.text.data(), c.text.size());
    return STATUS_OK;
}

struct Target {
    std::string reference;  // benchmark name without the size; empty: none
    std::string min_ratio;  // empty: no target
};

void set_label(benchmark::State& state, const Target& target, std::size_t size) {
    if (target.reference.empty()) return;
    std::string label = "ref=" + target.reference + "/" + std::to_string(size);
    if (!target.min_ratio.empty()) label += " min=" + target.min_ratio;
    state.SetLabel(label);
}

void run_decoder(benchmark::State& state, DecodeOnce decode, const Target& target) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Corpus& c = corpus_for(size);
    std::uint8_t* out = c.output.data();
    // A timed loop means nothing if the text is wrong: check it once, warm.
    std::memset(out, 0, size);
    if (decode(c, out) != STATUS_OK || std::memcmp(out, c.text.data(), size) != 0) {
        state.SkipWithError("decoded text differs");
        return;
    }
    for (auto _ : state) {
        const vesk_status status = decode(c, out);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    set_label(state, target, size);
}

// The stream into its two channels, each into a buffer of the stream's
// size; throughput in bytes of text, like the decoders'.
void run_split(benchmark::State& state, int, const Target& target) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Corpus& c = corpus_for(size);
    Bytes main_out(c.stream.size());
    Bytes index_out(c.stream.size());
    const auto split = [&] {
        std::size_t main_len = 0;
        std::size_t index_len = 0;
        const vesk_status status = vesk_structured_text_split_channels(
            c.stream.data(), c.stream.size(), main_out.data(), main_out.size(), &main_len,
            index_out.data(), index_out.size(), &index_len);
        return status == STATUS_OK && main_len == c.main_channel.size() &&
               index_len == c.index_channel.size();
    };
    if (!split() || !std::equal(c.main_channel.begin(), c.main_channel.end(), main_out.begin()) ||
        !std::equal(c.index_channel.begin(), c.index_channel.end(), index_out.begin())) {
        state.SkipWithError("channels differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(split());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    set_label(state, target, size);
}

void run_zstd_compress(benchmark::State& state, int level, const Target& target) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Corpus& c = corpus_for(size);
    Bytes frame(ZSTD_compressBound(size));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    for (auto _ : state) {
        const std::size_t n =
            ZSTD_compressCCtx(context, frame.data(), frame.size(), c.text.data(), size, level);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    ZSTD_freeCCtx(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    set_label(state, target, size);
}

// Decompression with one reused context, as a host that decodes many frames
// would run it: the strongest form of the reference.
void run_zstd_decompress(benchmark::State& state, int level, const Target& target) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Corpus& c = corpus_for(size);
    const Bytes& frame = c.text_frame[level == 1 ? 0 : 1];
    std::uint8_t* out = c.output.data();
    ZSTD_DCtx* context = ZSTD_createDCtx();
    const std::size_t check = ZSTD_decompressDCtx(context, out, size, frame.data(), frame.size());
    if (check != size || std::memcmp(out, c.text.data(), size) != 0) {
        state.SkipWithError("decompressed text differs");
    }
    for (auto _ : state) {
        const std::size_t n = ZSTD_decompressDCtx(context, out, size, frame.data(), frame.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    set_label(state, target, size);
}

template <class Run, class Arg>
void add(const std::string& name, Run run, Arg arg, const Target& target) {
    auto* benchmark = benchmark::RegisterBenchmark(
        name.c_str(), [run, arg, target](benchmark::State& state) { run(state, arg, target); });
    for (const std::int64_t size : kSizes) benchmark->Arg(size);
    benchmark->Unit(benchmark::kMicrosecond);
}

// The decoders through the internal interface with each body kernel that
// this CPU supports, to compare the kernels.
void add_kernel_rows(const vesk::stx::BodyKernel& kernel, const Target& target) {
    const std::string suffix = std::string("/") + kernel.name;
    add("kernel_decode" + suffix, run_decoder, DecodeOnce([&kernel](Corpus& c, std::uint8_t* out) {
            return vesk::stx::decode_stream(c.stream.data(), c.stream.size(), out, c.text.size(),
                                            kernel);
        }),
        target);
    add("kernel_decode_channels" + suffix, run_decoder,
        DecodeOnce([&kernel](Corpus& c, std::uint8_t* out) {
            return vesk::stx::decode_channels(c.main_channel.data(), c.main_channel.size(),
                                              c.index_channel.data(), c.index_channel.size(), out,
                                              c.text.size(), kernel);
        }),
        target);
    add("kernel_decoder_update" + suffix, run_decoder,
        DecodeOnce([&kernel](Corpus& c, std::uint8_t* out) {
            vesk::stx::StreamDecoder decoder(c.text.size(), kernel);
            return in_pieces(
                c,
                [&](const std::uint8_t* piece, std::size_t len) {
                    return decoder.feed(piece, len, out, c.text.size()) ? STATUS_OK
                                                                        : STATUS_MALFORMED_INPUT;
                },
                [&] { return decoder.check_finished(); });
        }),
        target);
}

void register_all() {
    const Target memcpy_ref{"memcpy", ""};
    const Target twice_zstd3{"zstd_decompress_3", "2.0"};
    add("memcpy", run_decoder, copy_text, {});
    add("zstd_compress_1", run_zstd_compress, 1, memcpy_ref);
    add("zstd_compress_3", run_zstd_compress, 3, memcpy_ref);
    add("zstd_decompress_1", run_zstd_decompress, 1, memcpy_ref);
    add("zstd_decompress_3", run_zstd_decompress, 3, memcpy_ref);
    add("vesk_structured_text_decode", run_decoder, one_shot, twice_zstd3);
    add("vesk_structured_text_decode_channels", run_decoder, channels, twice_zstd3);
    add("vesk_structured_text_decoder_update", run_decoder, streaming, twice_zstd3);
    add("vesk_structured_text_split_channels", run_split, 0, Target{"zstd_decompress_3", "2.5"});
    add("zstd_decompress_then_decode", run_decoder, decompress_then_decode, memcpy_ref);
    add("vesk_structured_text_zstd_decode", run_decoder, zstd_driven,
        Target{"zstd_decompress_then_decode", "1.1"});
    for (const vesk::stx::BodyKernel& kernel : vesk::stx::body_kernels()) {
        if (kernel.supported) add_kernel_rows(kernel, Target{"zstd_decompress_3", ""});
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
