// A minimal host: a process that does nothing but call one function again and
// again on one size of the benchmark text.
//
//   host_bench FUNCTION SIZE_MIB ITERATIONS [INPUTS]
//   host_bench --prepare SIZE_MIB INPUTS [FUNCTION...]
//   host_bench --list
//
// FUNCTION is a name from bench/host_calls.hpp (decode, encode_sample_0,
// zstd_compress_1, ...; --list prints them); SIZE_MIB may be a fraction
// (0.0625 is 64 KiB). The calls' inputs (the stream, its channels, Zstandard
// frames) are made in a child process and handed over through a pipe, or read
// from the file INPUTS that --prepare wrote for the FUNCTIONs given (default:
// all), so that the calls meet a heap that nothing but the host's own buffers
// has touched: what glibc does with the library's working memory between calls
// is then the library's doing alone. Each call is timed on its own, with the
// page faults
// it took. Times are the process's CPU time (user and system, so the kernel's
// work on page faults counts), which other jobs on a shared machine disturb
// far less than the wall clock; the wall clock's median is printed too.
// Prints one JSON object; bench/run_host_bench.py runs the table.
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "host_calls.hpp"

namespace {

using vesk_bench::Bytes;
using vesk_bench::fail;

double clock_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The inputs as length-prefixed blobs, in the order of Inputs::all().
void write_inputs(std::FILE* out, vesk_bench::Inputs& inputs) {
    for (const Bytes* bytes : inputs.all()) {
        const std::uint64_t len = bytes->size();
        if (std::fwrite(&len, sizeof len, 1, out) != 1 ||
            std::fwrite(bytes->data(), 1, bytes->size(), out) != bytes->size()) {
            fail("cannot write the inputs");
        }
    }
}

// Only what `needs` asks for; the rest is passed over and left empty.
bool read_inputs(std::FILE* in, vesk_bench::Inputs& inputs, unsigned needs) {
    const std::vector<Bytes*> all = inputs.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
        Bytes* bytes = all[i];
        std::uint64_t len = 0;
        if (std::fread(&len, sizeof len, 1, in) != 1) return false;
        const unsigned need = vesk_bench::Inputs::kNeedOf[i];
        if (len != 0 && need != 0 && !(needs & need)) {
            if (std::fseek(in, static_cast<long>(len), SEEK_CUR) != 0) return false;
            continue;
        }
        bytes->resize(len);
        if (std::fread(bytes->data(), 1, bytes->size(), in) != bytes->size()) return false;
    }
    return true;
}

vesk_bench::Inputs inputs_from_child(std::size_t size, unsigned needs) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) fail("pipe failed");
    const pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        close(pipe_fds[0]);
        vesk_bench::Inputs made = vesk_bench::prepare(vesk_bench::read_text(size), needs);
        std::FILE* out = fdopen(pipe_fds[1], "wb");
        write_inputs(out, made);
        std::fclose(out);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::FILE* in = fdopen(pipe_fds[0], "rb");
    vesk_bench::Inputs inputs;
    const bool ok = read_inputs(in, inputs, ~0u);
    std::fclose(in);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("preparing the inputs failed");
    return inputs;
}

vesk_bench::Inputs inputs_from_file(const char* path, unsigned needs) {
    std::FILE* in = std::fopen(path, "rb");
    vesk_bench::Inputs inputs;
    if (in == nullptr || !read_inputs(in, inputs, needs)) {
        fail(std::string("cannot read ") + path + "; write it with host_bench --prepare");
    }
    std::fclose(in);
    return inputs;
}

std::size_t size_of(const char* mib) {
    const auto size =
        static_cast<std::size_t>(std::llround(std::atof(mib) * double(vesk_bench::kMiB)));
    if (size == 0) fail(std::string("not a size: ") + mib);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const vesk_bench::Function& function : vesk_bench::functions()) {
            std::printf("%s\n", function.name);
        }
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "--prepare") {
        unsigned needs = 0;
        for (int i = 4; i < argc; ++i) {
            const vesk_bench::Function* function = vesk_bench::find_function(argv[i]);
            if (function == nullptr) fail(std::string("unknown function ") + argv[i]);
            needs |= function->needs;
        }
        if (argc == 4) {
            for (const vesk_bench::Function& function : vesk_bench::functions()) {
                needs |= function.needs;
            }
        }
        vesk_bench::Inputs made =
            vesk_bench::prepare(vesk_bench::read_text(size_of(argv[2])), needs);
        std::FILE* out = std::fopen(argv[3], "wb");
        if (out == nullptr) fail(std::string("cannot write ") + argv[3]);
        write_inputs(out, made);
        if (std::fclose(out) != 0) fail(std::string("cannot write ") + argv[3]);
        return 0;
    }
    if (argc != 4 && argc != 5) {
        fail(
            "usage: host_bench FUNCTION SIZE_MIB ITERATIONS [INPUTS] | --prepare SIZE_MIB INPUTS "
            "[FUNCTION...] | --list");
    }
    const vesk_bench::Function* function = vesk_bench::find_function(argv[1]);
    if (function == nullptr) fail(std::string("unknown function ") + argv[1]);
    const std::size_t size = size_of(argv[2]);
    const int iterations = std::atoi(argv[3]);
    if (iterations < 2) fail("need at least 2 iterations");

    const vesk_bench::Inputs inputs = argc == 5 ? inputs_from_file(argv[4], function->needs)
                                                : inputs_from_child(size, function->needs);
    if (inputs.text.size() != size) fail("the inputs are of another size");
    vesk_bench::Workload work = function->make(inputs);

    // Reserved, so that nothing but the call takes memory between two readings.
    std::vector<double> seconds;
    std::vector<double> wall_seconds;
    std::vector<long> faults;
    seconds.reserve(static_cast<std::size_t>(iterations));
    wall_seconds.reserve(static_cast<std::size_t>(iterations));
    faults.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        const long faults_before = vesk_bench::minor_faults();
        const double wall_start = clock_seconds(CLOCK_MONOTONIC);
        const double start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const bool ok = work.call();
        const double stop = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall_stop = clock_seconds(CLOCK_MONOTONIC);
        faults.push_back(vesk_bench::minor_faults() - faults_before);
        seconds.push_back(stop - start);
        wall_seconds.push_back(wall_stop - wall_start);
        if (!ok || (i == 0 && !work.correct())) fail(std::string(argv[1]) + " failed");
    }
    if (!work.correct()) fail(std::string(argv[1]) + " gave a wrong result");

    // Every figure but the first call's is over the calls after the first.
    const std::vector<double> later(seconds.begin() + 1, seconds.end());
    const std::size_t n = later.size();
    long later_faults = 0;
    long most_faults = 0;
    for (std::size_t i = 1; i < faults.size(); ++i) {
        later_faults += faults[i];
        most_faults = std::max(most_faults, faults[i]);
    }
    std::printf(
        "{\"function\": \"%s\", \"size\": %zu, \"iterations\": %d, \"first_seconds\": %.9f, "
        "\"first_faults\": %ld, \"median_seconds\": %.9f, \"min_seconds\": %.9f, "
        "\"max_seconds\": %.9f, \"wall_median_seconds\": %.9f, \"faults\": %.4f, "
        "\"max_faults\": %ld, \"label\": \"%s\"}\n",
        function->name, size, iterations, seconds[0], faults[0], median_of(later),
        *std::min_element(later.begin(), later.end()),
        *std::max_element(later.begin(), later.end()),
        median_of(std::vector<double>(wall_seconds.begin() + 1, wall_seconds.end())),
        static_cast<double>(later_faults) / static_cast<double>(n), most_faults,
        vesk_bench::label_for(*function, size, "host/").c_str());
    return 0;
}
