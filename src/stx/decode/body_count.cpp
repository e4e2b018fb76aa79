// The portable counting kernels, and the choice of one kernel per process
// from what the CPU supports.
#include "stx/decode/body_count.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "stx/decode/x86/body_count_x86_kernels.hpp"

namespace vesk::stx {

CodeLengths code_lengths(const StreamHeader& header) noexcept {
    CodeLengths lengths;
    for (std::size_t k = 0; k < header.entry_count; ++k) {
        lengths.of[k] = static_cast<std::uint8_t>(header.entries[k].length);
    }
    lengths.of[kLiteralEscapeCode] = 1;
    return lengths;
}

BodyTally count_inline_portable(const std::uint8_t* body, std::size_t len,
                                const CodeLengths& lengths) noexcept {
    BodyTally tally;
    unsigned nameless = 0;
    const std::uint8_t* const end = body + len;
    for (const std::uint8_t* at = body;; at += 2) {
        at = static_cast<const std::uint8_t*>(
            std::memchr(at, kEscapeByte, static_cast<std::size_t>(end - at)));
        if (at == nullptr) break;
        if (at + 1 == end) {
            tally.broken = true;
            break;
        }
        const unsigned length = lengths.of[at[1]];
        nameless |= length == 0;
        tally.target_bytes += length;
        ++tally.escapes;
    }
    tally.broken |= nameless != 0;
    return tally;
}

BodyTally count_codes_portable(const std::uint8_t* index, std::size_t len,
                               const CodeLengths& lengths) noexcept {
    BodyTally tally;
    unsigned nameless = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned length = lengths.of[index[i]];
        nameless |= length == 0;
        tally.target_bytes += length;
    }
    tally.escapes = len;
    tally.broken = nameless != 0;
    return tally;
}

std::size_t count_escape_bytes_portable(const std::uint8_t* bytes, std::size_t len) noexcept {
    return static_cast<std::size_t>(std::count(bytes, bytes + len, kEscapeByte));
}

void split_portable(const std::uint8_t* body, std::size_t len, std::size_t, std::uint8_t* main,
                    std::uint8_t* index) noexcept {
    const std::uint8_t* const end = body + len;
    const std::uint8_t* at = body;
    while (at != end) {
        const void* found = std::memchr(at, kEscapeByte, static_cast<std::size_t>(end - at));
        // The escape byte stays in the main channel; a valid body has its code
        // after it.
        const std::uint8_t* const run_end =
            found != nullptr ? static_cast<const std::uint8_t*>(found) + 1 : end;
        const auto run = static_cast<std::size_t>(run_end - at);
        std::memcpy(main, at, run);
        main += run;
        if (found == nullptr) break;
        *index++ = *run_end;
        at = run_end + 1;
    }
}

namespace {

constexpr BodyCountKernel kPortableKernel = {
    "portable",    true, count_inline_portable, count_codes_portable, count_escape_bytes_portable,
    split_portable};

#if defined(VESK_X86_KERNELS)
enum KernelIndex : std::size_t { kPortable, kAvx2, kAvx512, kKernelCount };

std::array<BodyCountKernel, kKernelCount> detect_kernels() noexcept {
    return {{
        kPortableKernel,
        {"avx2", body_count_avx2_supported(), count_inline_avx2, count_codes_avx2,
         count_escape_bytes_avx2, split_avx2},
        {"avx512", body_count_avx512_supported(), count_inline_avx512, count_codes_avx512,
         count_escape_bytes_avx512, split_avx512},
    }};
}

// The fastest supported kernel, as measured by bench/decode_bench.cpp.
constexpr std::array<KernelIndex, 3> kPreference = {kAvx512, kAvx2, kPortable};
#else
enum KernelIndex : std::size_t { kPortable, kKernelCount };

std::array<BodyCountKernel, kKernelCount> detect_kernels() noexcept {
    return {{kPortableKernel}};
}

constexpr std::array<KernelIndex, 1> kPreference = {kPortable};
#endif

const BodyCountKernel& first_supported() noexcept {
    const std::span<const BodyCountKernel> all = body_count_kernels();
    for (const KernelIndex index : kPreference) {
        if (all[index].supported) return all[index];
    }
    return all[kPortable];
}

}  // namespace

std::span<const BodyCountKernel> body_count_kernels() noexcept {
    // Initialised once, safely under concurrent first calls.
    static const std::array<BodyCountKernel, kKernelCount> table = detect_kernels();
    return table;
}

const BodyCountKernel& body_count_kernel() noexcept {
    static const BodyCountKernel& chosen = first_supported();
    return chosen;
}

}  // namespace vesk::stx
