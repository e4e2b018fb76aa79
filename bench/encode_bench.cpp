// Structured-text encoding against Zstandard level 1 compression of the same
// text, in one run so that the ratios hold on a noisy machine.
//
// The texts come from bench/make_text_corpus.sh (run by the build); set
// VESK_BENCH_CORPUS to read them from another directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vesk_native.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_corpus(const std::string& name) {
    const char* dir = std::getenv("VESK_BENCH_CORPUS");
    const std::string path = std::string(dir != nullptr ? dir : VESK_BENCH_CORPUS_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot read %s; run bench/make_text_corpus.sh\n", path.c_str());
        std::exit(1);
    }
    return bytes;
}

long page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A timed loop means nothing if the stream is wrong: decode it once first.
void check_round_trip(const Bytes& text, std::size_t max_entries, std::size_t sample_bytes) {
    Bytes stream(text.size() + 6);
    std::size_t stream_len = 0;
    Bytes decoded(text.size());
    if (vesk_structured_text_encode(text.data(), text.size(), max_entries, sample_bytes,
                                    stream.data(), stream.size(), &stream_len) != STATUS_OK ||
        vesk_structured_text_decode(stream.data(), stream_len, decoded.data(), decoded.size()) !=
            STATUS_OK ||
        decoded != text) {
        std::fprintf(stderr, "encoder round trip failed\n");
        std::exit(1);
    }
}

// `label` names the reference and the target ratio for bench/ratios.py.
void encode(benchmark::State& state, const Bytes* text, std::size_t sample_bytes,
            const char* label) {
    constexpr std::size_t kMaxEntries = 254;
    check_round_trip(*text, kMaxEntries, sample_bytes);
    Bytes stream(text->size() + 6);
    std::size_t stream_len = 0;
    // Warm up, as a long-running host is: the first calls take their working
    // memory fresh from the system, page by page.
    for (int i = 0; i < 2; ++i) {
        vesk_structured_text_encode(text->data(), text->size(), kMaxEntries, sample_bytes,
                                    stream.data(), stream.size(), &stream_len);
    }
    const long faults_before = page_faults();
    for (auto _ : state) {
        const vesk_status status =
            vesk_structured_text_encode(text->data(), text->size(), kMaxEntries, sample_bytes,
                                        stream.data(), stream.size(), &stream_len);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
    state.SetLabel(label);
    state.counters["ratio"] = static_cast<double>(stream_len) / static_cast<double>(text->size());
    // Fresh pages cost a fault each; on some virtual machines that is most
    // of the time, so show it.
    state.counters["faults"] = benchmark::Counter(
        static_cast<double>(page_faults() - faults_before), benchmark::Counter::kAvgIterations);
}

void zstd_level1(benchmark::State& state, const Bytes* text) {
    Bytes frame(ZSTD_compressBound(text->size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::size_t frame_len = 0;
    for (int i = 0; i < 2; ++i) {  // the same warm-up as the encoder's
        frame_len =
            ZSTD_compressCCtx(context, frame.data(), frame.size(), text->data(), text->size(), 1);
    }
    for (auto _ : state) {
        frame_len =
            ZSTD_compressCCtx(context, frame.data(), frame.size(), text->data(), text->size(), 1);
        benchmark::DoNotOptimize(frame_len);
        benchmark::ClobberMemory();
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(frame_len)) state.SkipWithError("ZSTD_compressCCtx failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
    state.counters["ratio"] = static_cast<double>(frame_len) / static_cast<double>(text->size());
}

}  // namespace

int main(int argc, char** argv) {
    static const Bytes text_4m = read_corpus("text_4m.txt");
    static const Bytes text_8m = read_corpus("text_8m.txt");
    constexpr std::size_t kOneMiB = 1024 * 1024;

    // With --benchmark_repetitions, "min" is the figure least disturbed by
    // other work on the machine.
    const auto least = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    for (benchmark::internal::Benchmark* b : {
             benchmark::RegisterBenchmark("encode/text_4m/sample_0", encode, &text_4m,
                                          std::size_t{0}, "ref=zstd_1/text_4m min=1"),
             benchmark::RegisterBenchmark("zstd_1/text_4m", zstd_level1, &text_4m),
             benchmark::RegisterBenchmark("encode/text_8m/sample_0", encode, &text_8m,
                                          std::size_t{0}, "ref=zstd_1/text_8m"),
             benchmark::RegisterBenchmark("encode/text_8m/sample_1MiB", encode, &text_8m, kOneMiB,
                                          "ref=zstd_1/text_8m min=2"),
             benchmark::RegisterBenchmark("zstd_1/text_8m", zstd_level1, &text_8m),
         }) {
        b->ComputeStatistics("min", least)->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
