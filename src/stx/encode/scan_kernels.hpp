// The encoder's two scanning loops, counting and the body pass, each built
// once per instruction set; one kernel is chosen per process.
#pragma once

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
// classified by `Classify`, and logs them when `log` is not null. Each token
// is looked up while the one before it is counted: the table is larger than
// the fastest caches, and a probe would otherwise wait for its memory.
template <class Classify>
[[gnu::always_inline]] inline void count_window_with(const std::uint8_t* input,
                                                     std::size_t input_len, ScanRange window,
                                                     TokenCountTable& table,
                                                     TokenLog* log) noexcept {
    BasicTokenScanner<Classify> scanner(input, window);
    Token token;
    if (!scanner.next(token)) return;
    TokenCountTable::Lookup lookup =
        table.look_up(input + token.position, token.length, input_len - token.position);
    for (;;) {
        Token next;
        const bool more = scanner.next(next);
        TokenCountTable::Lookup next_lookup{};
        if (more) {
            next_lookup =
                table.look_up(input + next.position, next.length, input_len - next.position);
        }
        const std::size_t entry =
            table.add(lookup.hash, lookup.ends, input + token.position, token.length);
        if (log != nullptr) log->record(token, entry);
        if (!more) return;
        token = next;
        lookup = next_lookup;
    }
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
