// Decoding a Zstandard-compressed STX1 stream: the library's chunked decoder
// (64 KiB scratch buffer, text written straight into the output) against
// decompressing the whole frame with ZSTD_decompress and then running the
// one-shot decoder. Throughput counts bytes of decoded text.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "large_stream.hpp"
#include "stream_generator.hpp"
#include "zstd_host.hpp"

namespace {

using vesk_test::Bytes;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTextBytes = 64u << 20;

// Only the frame is kept; the stream and the text it was made from are dropped once their lengths
// are noted. Both benchmarks size their buffers from these lengths, so they have to describe
// exactly what the frame holds.
struct Input {
    Bytes frame;
    std::size_t stx_len = 0;
    std::size_t text_len = 0;
};

// C headers from /usr/include, in path order, up to kTextBytes.
Bytes system_headers() {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/usr/include", std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->is_regular_file() && it->path().extension() == ".h") paths.push_back(it->path());
    }
    // The directory walk promises no order, so sorting is what makes the joined text the same from
    // run to run on an unchanged machine. It has to come before the loop below, where the size
    // cutoff keeps only the first paths.
    std::sort(paths.begin(), paths.end());
    Bytes text;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        text.insert(text.end(), std::istreambuf_iterator<char>(file), {});
        if (text.size() >= kTextBytes) break;
    }
    // Whole files are appended, so the last one can overshoot: 63 MiB collected plus a 2 MiB
    // header gives 65 MiB, cut here to 64. With fewer headers installed the text just stays
    // shorter.
    text.resize(std::min(text.size(), kTextBytes));
    return text;
}

// Built on the first call and kept for the rest of the process, so the walk, the encoding and the
// level 3 compression happen once, although both header benchmarks ask for the result.
const Input& headers_input() {
    static const Input input = [] {
        const Bytes text = system_headers();
        const Bytes stream = vesk_test::simple_encode(text.data(), text.size());
        Bytes frame(ZSTD_compressBound(stream.size()));
        frame.resize(ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 3));
        std::fprintf(stderr, "headers: text %zu bytes, stream %zu, frame %zu\n", text.size(),
                     stream.size(), frame.size());
        return Input{frame, stream.size(), text.size()};
    }();
    return input;
}

const Input& generated_input() {
    static const Input input = [] {
        vesk_test::LargeFrame large = vesk_test::make_large_frame(kTextBytes);
        std::fprintf(stderr, "generated: text %zu bytes, stream %zu, frame %zu\n", large.text_len,
                     large.stx_len, large.frame.size());
        return Input{std::move(large.frame), large.stx_len, large.text_len};
    }();
    return input;
}

// Takes the input as a function, so that building it waits until the benchmark runs and ends
// before the timed loop. The output vector is zero-filled ahead of the loop too, which keeps its
// first page faults out of the figure.
void chunked_decoder(benchmark::State& state, const Input& (*make)()) {
    const Input& input = make();
    Bytes out(input.text_len);
    for (auto _ : state) {
        const vesk_status status = vesk_test::zstd_host_decode(
            input.frame.data(), input.frame.size(), input.stx_len, out.data(), out.size(), kChunk);
        if (status != STATUS_OK) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text_len));
}

// Both buffers are made before timing starts and reused by each iteration, so the loop measures
// the two passes and not allocation.
void decompress_then_one_shot(benchmark::State& state, const Input& (*make)()) {
    const Input& input = make();
    Bytes stream(input.stx_len);
    Bytes out(input.text_len);
    for (auto _ : state) {
        const std::size_t n =
            ZSTD_decompress(stream.data(), stream.size(), input.frame.data(), input.frame.size());
        // A frame that decompresses without an error but to another length counts as a failure
        // too.
        if (ZSTD_isError(n) || n != input.stx_len) state.SkipWithError("decompress failed");
        const vesk_status status =
            vesk_structured_text_decode(stream.data(), stream.size(), out.data(), out.size());
        if (status != STATUS_OK) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text_len));
}

BENCHMARK_CAPTURE(chunked_decoder, headers, headers_input)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decompress_then_one_shot, headers, headers_input)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(chunked_decoder, generated, generated_input)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decompress_then_one_shot, generated, generated_input)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
