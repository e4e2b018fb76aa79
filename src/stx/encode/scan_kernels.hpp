// The encoder's two scanning loops, counting and the body pass, each built
// once per instruction set; one kernel is chosen per process.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/x86/cpu_features.hpp"
#include "stx/encode/body_writer.hpp"
#include "stx/encode/count_table.hpp"
#include "stx/encode/scanner.hpp"
#include "stx/encode/token_log.hpp"

namespace vesk::stx {

// Counts the tokens of one window, found by scanning it with blocks
// classified by `Classify`, and logs them when `log` is not null. The table
// is larger than the caches and a rare token's slot and entry are two
// dependent misses, so tokens go through a short pipeline: a token is scanned
// and hashed, and its slot prefetched, kCountAhead tokens before it is
// counted; halfway there the slot is read and the entry it names prefetched.
inline constexpr std::size_t kCountAhead = 32;

template <class Classify>
[[gnu::always_inline]] inline void count_window_with(const std::uint8_t* input,
                                                     std::size_t input_len, ScanRange window,
                                                     TokenCountTable& table,
                                                     TokenLog* log) noexcept {
    static_assert(std::has_single_bit(kCountAhead));
    struct Queued {
        Token token;
        TokenCountTable::Lookup lookup;
    };
    constexpr std::size_t kMask = kCountAhead - 1;
    constexpr std::size_t kHalf = kCountAhead / 2;
    Queued ring[kCountAhead];
    BasicTokenScanner<Classify> scanner(input, window);
    const auto count = [&](const Queued& queued) {
        const std::size_t entry = table.add(queued.lookup.hash, queued.lookup.ends,
                                            input + queued.token.position, queued.token.length);
        if (log != nullptr) log->record(queued.token, entry);
    };
    // Tokens [counted, scanned) are in the ring.
    std::size_t scanned = 0;
    std::size_t counted = 0;
    Token token;
    while (scanned < kCountAhead && scanner.next(token)) {
        ring[scanned++] = Queued{
            token, table.look_up(input + token.position, token.length, input_len - token.position)};
    }
    if (scanned == kCountAhead) {
        while (scanner.next(token)) {
            table.prefetch_entry(ring[(counted + kHalf) & kMask].lookup.hash);
            Queued& oldest = ring[counted & kMask];
            count(oldest);
            ++counted;
            oldest = Queued{token, table.look_up(input + token.position, token.length,
                                                 input_len - token.position)};
            ++scanned;
        }
    }
    for (; counted < scanned; ++counted) count(ring[counted & kMask]);
}

// One build of both loops; the portable one runs anywhere. Every kernel finds
// the same tokens, so the stream never depends on which one ran.
struct ScanKernel {
    const char* name;
    bool supported;  // calling an unsupported kernel may fault
    void (*count_window)(const std::uint8_t* input, std::size_t input_len, ScanRange window,
                         TokenCountTable& table, TokenLog* log) noexcept;
    void (*write_scanned)(const std::uint8_t* input, std::size_t input_len, ScanRange range,
                          EntryIndex::Finder entries, BodyWriter& writer) noexcept;
};

// Every kernel built in, the portable one first, with support detected once.
std::span<const ScanKernel> scan_kernels() noexcept;

// The fastest supported kernel, chosen once.
const ScanKernel& scan_kernel() noexcept;

#if defined(VESK_X86_KERNELS)
void count_window_avx512(const std::uint8_t* input, std::size_t input_len, ScanRange window,
                         TokenCountTable& table, TokenLog* log) noexcept;
void write_scanned_avx512(const std::uint8_t* input, std::size_t input_len, ScanRange range,
                          EntryIndex::Finder entries, BodyWriter& writer) noexcept;
#endif

}  // namespace vesk::stx
