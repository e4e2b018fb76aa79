// Throughput of the delta-transpose filter next to memcpy of the same size.
// Every figure names its reference in its label ("ref=<benchmark>"), with the
// least acceptable ratio where there is one ("min=<ratio>"); bench/ratios.py
// turns a JSON run into that table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "delta/delta_transpose.hpp"
#include "vesk_native.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A slowly drifting series, the kind of data the filter is for. The kernels
// have no data-dependent branches, so the content does not change the speed.
Bytes drifting_words(std::size_t len) {
    std::mt19937 generator(42);
    Bytes bytes(len);
    std::uint32_t word = 1'000'000;
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
        word += static_cast<std::uint32_t>(generator() % 512) - 256;
        std::memcpy(&bytes[i], &word, 4);
    }
    return bytes;
}

// Naive scalar loops, as a caller might write them: the floor the kernels are
// meant to beat. Kept out of the compiler's vectoriser so they stay scalar.
#if defined(__clang__)
#define VESK_SCALAR_LOOP _Pragma("clang loop vectorize(disable) interleave(disable)")
#define VESK_SCALAR_FUNCTION
#else
#define VESK_SCALAR_LOOP
#define VESK_SCALAR_FUNCTION __attribute__((optimize("no-tree-vectorize")))
#endif

VESK_SCALAR_FUNCTION void scalar_forward(const std::uint8_t* input, std::size_t len,
                                         std::uint8_t* output) noexcept {
    const std::size_t n = len / 4;
    std::uint32_t previous = 0;
    VESK_SCALAR_LOOP
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t word;
        std::memcpy(&word, input + 4 * i, 4);
        const std::uint32_t difference = word - previous;
        previous = word;
        output[i] = static_cast<std::uint8_t>(difference);
        output[n + i] = static_cast<std::uint8_t>(difference >> 8);
        output[2 * n + i] = static_cast<std::uint8_t>(difference >> 16);
        output[3 * n + i] = static_cast<std::uint8_t>(difference >> 24);
    }
    std::memcpy(output + 4 * n, input + 4 * n, len - 4 * n);
}

VESK_SCALAR_FUNCTION void scalar_inverse(const std::uint8_t* input, std::size_t len,
                                         std::uint8_t* output) noexcept {
    const std::size_t n = len / 4;
    std::uint32_t sum = 0;
    VESK_SCALAR_LOOP
    for (std::size_t i = 0; i < n; ++i) {
        sum += std::uint32_t{input[i]} | std::uint32_t{input[n + i]} << 8 |
               std::uint32_t{input[2 * n + i]} << 16 | std::uint32_t{input[3 * n + i]} << 24;
        std::memcpy(output + 4 * i, &sum, 4);
    }
    std::memcpy(output + 4 * n, input + 4 * n, len - 4 * n);
}

void copy_bytes(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    std::memcpy(output, input, len);
}

// The filter's memory traffic without its arithmetic: whole 64-byte pieces
// copied between one contiguous stream and four plane streams. What these
// reach bounds what any kernel can reach on large inputs.
constexpr std::size_t kPiece = 64;

void copy_to_planes(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    const std::size_t n = len / 4;
    for (std::size_t i = 0; i + kPiece <= n; i += kPiece) {
        for (std::size_t plane = 0; plane < 4; ++plane) {
            std::memcpy(output + plane * n + i, input + 4 * i + plane * kPiece, kPiece);
        }
    }
}

void copy_from_planes(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    const std::size_t n = len / 4;
    for (std::size_t i = 0; i + kPiece <= n; i += kPiece) {
        for (std::size_t plane = 0; plane < 4; ++plane) {
            std::memcpy(output + 4 * i + plane * kPiece, input + plane * n + i, kPiece);
        }
    }
}

void export_forward(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    benchmark::DoNotOptimize(vesk_delta_transpose(input, len, output));
}

void export_inverse(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    benchmark::DoNotOptimize(vesk_inverse_delta_transpose(input, len, output));
}

using Transform = vesk::delta::Transform;

struct Target {
    const char* reference;  // benchmark name, without the size
    const char* min_ratio;  // empty: no target
};

// One pair of buffers per size, shared by every benchmark, so that all of
// them run on the same pages, already faulted in.
struct Buffers {
    Bytes input;
    Bytes output;
};

Buffers& buffers_for(std::size_t len) {
    static std::map<std::size_t, Buffers> by_size;
    auto found = by_size.find(len);
    if (found == by_size.end()) {
        found = by_size.emplace(len, Buffers{drifting_words(len), Bytes(len)}).first;
    }
    return found->second;
}

void run_transform(benchmark::State& state, Transform transform, Target target) {
    const auto len = static_cast<std::size_t>(state.range(0));
    Buffers& buffers = buffers_for(len);
    const Bytes& input = buffers.input;
    Bytes& output = buffers.output;
    // Warm the caches as far as the size allows.
    transform(input.data(), len, output.data());
    for (auto _ : state) {
        transform(input.data(), len, output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(len));
    if (target.reference != nullptr) {
        std::string label = std::string("ref=") + target.reference + "/" + std::to_string(len);
        if (*target.min_ratio != '\0') label += std::string(" min=") + target.min_ratio;
        state.SetLabel(label);
    }
}

constexpr std::int64_t kSizes[] = {64 << 10, 1 << 20, 64 << 20};

void add(const std::string& name, Transform transform, Target target) {
    auto* benchmark = benchmark::RegisterBenchmark(
        name.c_str(),
        [transform, target](benchmark::State& state) { run_transform(state, transform, target); });
    for (const std::int64_t size : kSizes) benchmark->Arg(size);
}

// The targets per size, as least ratios to memcpy.
const char* forward_min(std::int64_t size) {
    return size == kSizes[0] ? "0.30" : size == kSizes[1] ? "0.45" : "0.85";
}
const char* inverse_min(std::int64_t size) {
    return size == kSizes[0] ? "0.25" : size == kSizes[1] ? "0.45" : "0.80";
}

void add_export(const char* name, Transform transform, const char* (*min_for)(std::int64_t)) {
    for (const std::int64_t size : kSizes) {
        const Target target{"memcpy", min_for(size)};
        benchmark::RegisterBenchmark(name, [transform, target](benchmark::State& state) {
            run_transform(state, transform, target);
        })->Arg(size);
    }
}

void register_all() {
    add("memcpy", copy_bytes, {nullptr, ""});
    add_export("vesk_delta_transpose", export_forward, forward_min);
    add_export("vesk_inverse_delta_transpose", export_inverse, inverse_min);
    for (const vesk::delta::Kernel& kernel : vesk::delta::kernels()) {
        if (!kernel.supported) continue;
        add(std::string("kernel_forward/") + kernel.name, kernel.forward, {"memcpy", ""});
        add(std::string("kernel_inverse/") + kernel.name, kernel.inverse, {"memcpy", ""});
    }
    add("plane_copy_forward", copy_to_planes, {"memcpy", ""});
    add("plane_copy_inverse", copy_from_planes, {"memcpy", ""});
    add("scalar_floor_forward", scalar_forward, {"memcpy", ""});
    add("scalar_floor_inverse", scalar_inverse, {"memcpy", ""});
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
