// The structured-text decoders as a host calls them, on 1, 8 and 64 MiB of
// the benchmark text, next to Zstandard level-3 decompression of the same
// text and memcpy, in one run (bench/host_calls.hpp says what each row does).
// bench/ratios.py prints the ratios, targets and page faults per call.
#include "bench_rows.hpp"

int main(int argc, char** argv) {
    using vesk_bench::kMiB;
    const std::vector<std::size_t> sizes = {kMiB, 8 * kMiB, 64 * kMiB};
    for (const char* name :
         {"memcpy", "zstd_decompress_3", "decode", "decode_channels", "split_channels",
          "decoder_update", "zstd_decompress_then_decode", "zstd_decode"}) {
        vesk_bench::add_rows(name, sizes);
    }
    return vesk_bench::run_benchmarks(argc, argv);
}
