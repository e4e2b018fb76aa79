// Two or more builds of the library side by side in one process, for a change
// to the encoder: each build is loaded from its path and called in turn, so a
// shared machine's slow phases fall on every build alike.
//
//   vesk_encode_ab time FILE REPEATS SAMPLE_BYTES LIB...
//       encodes FILE (max_entries 254) REPEATS times with each build in turn,
//       after one call each to warm up; with PRE=FILE2 in the environment,
//       each build first encodes FILE2 whole, as a host that had a larger text
//       before. Prints each build's least, first-quartile and median time.
//   vesk_encode_ab streams LIB < LIST
//       for every file named in LIST (one path a line), in order, with
//       several max_entries/sample_bytes: the status, length and digest of
//       the stream into a buffer of the bound, into one of exactly its length
//       and into one a byte short. The lines of two builds are equal when
//       their streams are (compare them with cmp).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Encode = int (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::uint8_t*,
                       std::size_t, std::size_t*);

Encode load(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::cerr << dlerror() << '\n';
        std::exit(2);
    }
    return reinterpret_cast<Encode>(dlsym(library, "vesk_structured_text_encode"));
}

std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << '\n';
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t digest(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

std::size_t bound(std::size_t length) {
    return 2 * length + 6;
}

int time_builds(int argc, char** argv) {
    const std::vector<std::uint8_t> text = read_file(argv[2]);
    const int repeats = std::max(1, std::atoi(argv[3]));
    const std::size_t sample = std::strtoull(argv[4], nullptr, 10);
    std::vector<Encode> builds;
    for (int i = 5; i < argc; ++i) builds.push_back(load(argv[i]));
    std::vector<std::uint8_t> out(bound(text.size()));
    std::size_t written = 0;
    if (const char* pre = std::getenv("PRE")) {
        const std::vector<std::uint8_t> larger = read_file(pre);
        std::vector<std::uint8_t> larger_out(bound(larger.size()));
        for (Encode encode : builds) {
            encode(larger.data(), larger.size(), 254, 0, larger_out.data(), larger_out.size(),
                   &written);
        }
    }
    for (Encode encode : builds) {
        encode(text.data(), text.size(), 254, sample, out.data(), out.size(), &written);
    }
    std::vector<std::vector<double>> ms(builds.size());
    for (int round = 0; round < repeats; ++round) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
            const auto start = std::chrono::steady_clock::now();
            builds[b](text.data(), text.size(), 254, sample, out.data(), out.size(), &written);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            ms[b].push_back(took.count());
        }
    }
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::sort(ms[b].begin(), ms[b].end());
        std::printf("%s  least %.2f ms  q1 %.2f ms  median %.2f ms\n", argv[5 + b], ms[b][0],
                    ms[b][ms[b].size() / 4], ms[b][ms[b].size() / 2]);
    }
    return 0;
}

int print_streams(char** argv) {
    const Encode encode = load(argv[2]);
    struct Options {
        std::size_t max_entries, sample_bytes;
    };
    constexpr Options kOptions[] = {{254, 0},     {1, 0},     {17, 4096}, {254, 1 << 20},
                                    {254, 65536}, {300, 100}, {0, 0},     {2, 1 << 20}};
    std::string path;
    while (std::getline(std::cin, path)) {
        const std::vector<std::uint8_t> text = read_file(path.c_str());
        std::vector<std::uint8_t> out(bound(text.size()));
        for (const Options& options : kOptions) {
            std::size_t length = 0;
            const int status = encode(text.data(), text.size(), options.max_entries,
                                      options.sample_bytes, out.data(), out.size(), &length);
            std::printf("%s %zu %zu: %d %zu %016llx", path.c_str(), options.max_entries,
                        options.sample_bytes, status, length,
                        static_cast<unsigned long long>(digest(out.data(), length)));
            if (status == 0) {
                // Exactly the stream's length, then a byte short: a short buffer
                // and the length must stay as they were.
                for (const std::size_t cap : {length, length - 1}) {
                    std::vector<std::uint8_t> exact(length + 1, 0xA5);
                    std::size_t got = 12345;
                    const int fits = encode(text.data(), text.size(), options.max_entries,
                                            options.sample_bytes, exact.data(), cap, &got);
                    std::printf(
                        " | cap %zu: %d %zu %016llx", cap, fits, got,
                        static_cast<unsigned long long>(digest(exact.data(), exact.size())));
                }
            }
            std::printf("\n");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "time" && argc >= 6) return time_builds(argc, argv);
    if (mode == "streams" && argc == 3) return print_streams(argv);
    std::fprintf(stderr,
                 "usage: %s time FILE REPEATS SAMPLE_BYTES LIB...\n"
                 "       %s streams LIB < LIST\n",
                 argv[0], argv[0]);
    return 2;
}
