// A minimal host: a process that does nothing but call one function again and
// again on one size of the benchmark text.
//
//   host_bench FUNCTION SIZE_MIB ITERATIONS
//   host_bench --list            the function names, one a line
//
// FUNCTION is a name from bench/host_calls.hpp (decode, encode_sample_0,
// zstd_compress_1, ...); SIZE_MIB may be a fraction (0.0625 is 64 KiB). The
// inputs are made in a child process and handed over through a pipe, so the
// calls meet a heap that nothing but the host's own buffers has touched: what
// glibc does with the library's working memory between calls is then the
// library's doing alone. Each call is timed on its own, with the page faults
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

void write_all(int fd, const void* data, std::size_t len) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, at, len);
        if (n <= 0) _exit(1);
        at += n;
        len -= static_cast<std::size_t>(n);
    }
}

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

bool read_all(int fd, void* data, std::size_t len) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = read(fd, at, len);
        if (n <= 0) return false;
        at += n;
        len -= static_cast<std::size_t>(n);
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
        for (const Bytes* bytes : made.all()) {
            const std::uint64_t len = bytes->size();
            write_all(pipe_fds[1], &len, sizeof len);
            write_all(pipe_fds[1], bytes->data(), bytes->size());
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    vesk_bench::Inputs inputs;
    bool ok = true;
    for (Bytes* bytes : inputs.all()) {
        std::uint64_t len = 0;
        ok = ok && read_all(pipe_fds[0], &len, sizeof len);
        if (ok) bytes->resize(len);
        ok = ok && read_all(pipe_fds[0], bytes->data(), bytes->size());
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("preparing the inputs failed");
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const vesk_bench::Function& function : vesk_bench::functions()) {
            std::printf("%s\n", function.name);
        }
        return 0;
    }
    if (argc != 4) fail("usage: host_bench FUNCTION SIZE_MIB ITERATIONS");
    const vesk_bench::Function* function = vesk_bench::find_function(argv[1]);
    if (function == nullptr) fail(std::string("unknown function ") + argv[1]);
    const auto size =
        static_cast<std::size_t>(std::llround(std::atof(argv[2]) * double(vesk_bench::kMiB)));
    const int iterations = std::atoi(argv[3]);
    if (size == 0 || iterations < 2) fail("need a size and at least 2 iterations");

    const vesk_bench::Inputs inputs = inputs_from_child(size, function->needs);
    vesk_bench::Workload work = function->make(inputs);

    std::vector<double> seconds;
    std::vector<double> wall_seconds;
    std::vector<long> faults;
    for (int i = 0; i < iterations; ++i) {
        const long faults_before = vesk_bench::minor_faults();
        const double wall_start = clock_seconds(CLOCK_MONOTONIC);
        const double start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const bool ok = work.call();
        const double stop = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        wall_seconds.push_back(clock_seconds(CLOCK_MONOTONIC) - wall_start);
        seconds.push_back(stop - start);
        faults.push_back(vesk_bench::minor_faults() - faults_before);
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
