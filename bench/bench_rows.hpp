// The host calls of host_calls.hpp as Google Benchmark rows, named
// "<function>/<text bytes>", with page faults per call as the counter
// "faults" and the targets in the label for bench/ratios.py. Every throughput
// counts bytes of text per second, whatever the call reads or writes.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <utility>

#include "host_calls.hpp"

namespace vesk_bench {

// What the registered functions read, made once per size on first use.
inline unsigned registered_needs = 0;

inline const Inputs& inputs_for(std::size_t size) {
    static std::map<std::size_t, Inputs> by_size;
    auto found = by_size.find(size);
    if (found == by_size.end()) {
        found = by_size.emplace(size, prepare(read_text(size), registered_needs)).first;
    }
    return found->second;
}

// Each function keeps its buffers for the whole run, as a host would.
inline Workload& workload_for(const Function& function, std::size_t size) {
    static std::map<std::pair<const Function*, std::size_t>, Workload> made;
    auto found = made.find({&function, size});
    if (found == made.end()) {
        found = made.emplace(std::pair{&function, size}, function.make(inputs_for(size))).first;
    }
    return found->second;
}

inline void run_row(benchmark::State& state, const Function* function) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Workload& work = workload_for(*function, size);
    // One untimed call first: it checks the result, and what a call takes only
    // the first time is not a cost per call.
    if (!work.call() || !work.correct()) {
        state.SkipWithError("wrong result");
        return;
    }
    const long faults_before = minor_faults();
    for (auto _ : state) {
        const bool ok = work.call();
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    const long faults = minor_faults() - faults_before;
    if (!work.correct()) state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetLabel(label_for(*function, size));
}

inline void add_rows(const char* name, const std::vector<std::size_t>& sizes) {
    const Function* function = find_function(name);
    if (function == nullptr) fail(std::string("no function ") + name);
    registered_needs |= function->needs;
    auto* rows = benchmark::RegisterBenchmark(name, run_row, function);
    for (const std::size_t size : sizes) rows->Arg(static_cast<std::int64_t>(size));
    rows->Unit(benchmark::kMillisecond);
}

inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vesk_bench
