// The structured-text encoder as a host calls it, counting the whole text and
// a 1 MiB sample, next to Zstandard level-1 compression of the same text and
// memcpy, in one run: 64 KiB to 256 MiB of the benchmark text
// (bench/host_calls.hpp says what each row does). bench/ratios.py prints the
// ratios, targets and page faults per call.
#include "bench_rows.hpp"

int main(int argc, char** argv) {
    using vesk_bench::kMiB;
    std::vector<std::size_t> sizes = {64 * 1024, 256 * 1024};
    for (const std::size_t mib : {1, 4, 8, 16, 64, 256}) sizes.push_back(mib * kMiB);
    for (const char* name : {"memcpy", "zstd_compress_1", "encode_sample_0", "encode_sample_1m"}) {
        vesk_bench::add_rows(name, sizes);
    }
    return vesk_bench::run_benchmarks(argc, argv);
}
