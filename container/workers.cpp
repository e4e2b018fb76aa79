// How many workers, and the memory they and their blocks take.
#include "workers.hpp"

#include <sched.h>
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "format.hpp"

namespace vesk::container {

using namespace detail;

namespace {

// What a worker holds besides its blocks: libzstd's context and stream
// buffers, the structured-text decoder's chunk and tables.
constexpr std::uint64_t kWorkerBytes = std::uint64_t{4} << 20;
// The caller's side: walker, index pieces, the pipeline's bookkeeping.
constexpr std::uint64_t kReaderBytes = std::uint64_t{1} << 20;
// libzstd refuses frames whose window is above 2^27 unless asked; its
// streaming decoder then holds the window and a block or two more.
constexpr std::uint64_t kLargestWindow = (std::uint64_t{1} << 27) + (std::uint64_t{1} << 20);

// What a worker holds besides the frame while it decodes a block: the
// window of the streaming decoder (text) or the planes (ints).
std::uint64_t decode_scratch(Mode mode, bool transformed, std::uint64_t stream_len) {
    std::uint64_t scratch = !transformed         ? 0
                            : mode == Mode::text ? std::min(stream_len, kLargestWindow)
                                                 : stream_len;
    return scratch + kWorkerBytes;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string size_text(std::uint64_t bytes) {
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string about_mib(std::uint64_t bytes) {
    return "about " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// `needing` names what needs the memory: "blocks of 128 MiB need".
[[noreturn]] void over_memory(const std::string& needing, std::uint64_t need, std::uint64_t limit) {
    fail(ErrorKind::limit,
         needing + " " + about_mib(need) + " to unpack; the memory limit is " + size_text(limit));
}

// The cores this process may run on.
unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxThreads);
}

}  // namespace

// Asked once: every call of a small input would otherwise pay the system
// call, and the cores a process may use seldom change while it runs.
unsigned default_threads() {
    static const unsigned threads = cores();
    return threads;
}

unsigned detail::resolve_threads(unsigned threads) {
    return threads == 0 ? default_threads() : threads;
}

std::uint64_t unpack_memory(Mode mode, std::uint64_t block_size, unsigned workers) {
    // A slot's text and frame for each worker, the block being handed on
    // among them.
    std::uint64_t w = std::max(workers, 1u);
    std::uint64_t stream = longest_stream(mode, true, block_size);
    return kReaderBytes + w * block_size +
           w * (ZSTD_compressBound(stream) + decode_scratch(mode, true, stream));
}

unsigned detail::unpack_workers(Mode mode, std::uint64_t block_size, const UnpackOptions& options) {
    std::uint64_t one = unpack_memory(mode, block_size, 1);
    if (one > options.memory_limit) {
        over_memory("blocks of " + size_text(block_size) + " need", one, options.memory_limit);
    }
    unsigned workers = std::min(resolve_threads(options.threads), default_threads());
    std::uint64_t each = unpack_memory(mode, block_size, 2) - one;
    std::uint64_t fit = 1 + (options.memory_limit - one) / each;
    return static_cast<unsigned>(std::min<std::uint64_t>(workers, fit));
}

void detail::check_v1_memory(const V1Header& h, bool frame_checked, const UnpackOptions& options) {
    std::uint64_t need = kReaderBytes + h.frame_len;
    if (frame_checked) need += h.text_len + decode_scratch(h.mode, h.transformed, h.stream_len);
    if (need > options.memory_limit) {
        over_memory("a version-1 container of " + size_text(h.text_len) + " needs", need,
                    options.memory_limit);
    }
}

}  // namespace vesk::container
