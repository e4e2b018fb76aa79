// The portable counting kernels, and the family's list and order.
#include "stx/decode/body_count.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/dispatch.hpp"
#include "common/x86/isa_levels.hpp"
#include "stx/decode/x86/body_count_x86_kernels.hpp"

namespace vesk::stx {

// Codes that no entry claims keep the 0 that CodeLengths starts with, and the counting kernels
// read that 0 as a code that names nothing.
CodeLengths code_lengths(const StreamHeader& header) noexcept {
    CodeLengths lengths;
    for (std::size_t k = 0; k < header.entry_count; ++k) {
        lengths.of[k] = static_cast<std::uint8_t>(header.entries[k].length);
    }
    lengths.of[kLiteralEscapeCode] = 1;
    return lengths;
}

// Hops from one 0xFF to the next with memchr, so literals cost only the search. With entry 0 five
// bytes long, the body 41 FF 00 42 gives escapes 1 and target_bytes 5, from which decoded_length
// gets 4 - 2 + 5 = 7.
BodyTally count_inline_portable(const std::uint8_t* body, std::size_t len,
                                const CodeLengths& lengths) noexcept {
    BodyTally tally;
    unsigned nameless = 0;
    const std::uint8_t* const end = body + len;
    // The step passes the escape byte and its code. It can land exactly on end, where memchr
    // searches zero bytes and ends the loop, but not beyond it, because an escape byte in last
    // place breaks out first.
    for (const std::uint8_t* at = body;; at += 2) {
        at = static_cast<const std::uint8_t*>(
            std::memchr(at, kEscapeByte, static_cast<std::size_t>(end - at)));
        if (at == nullptr) break;
        // Must come before at[1] is read, which would otherwise lie past the body.
        if (at + 1 == end) {
            tally.broken = true;
            break;
        }
        const unsigned length = lengths.of[at[1]];
        // Gathered without a branch; the walk goes on after a bad code, since the figures of a
        // broken body do not matter.
        nameless |= length == 0;
        tally.target_bytes += length;
        ++tally.escapes;
    }
    // Or-ed in, so that a missing last code found above stays recorded.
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

// Copies each run together with its closing escape byte, then moves the code after it to the
// index: 41 FF 00 42 becomes main 41 FF 42 and index 00. The escape count is not needed here, as
// the end of the body stops the loop. The body must already have been found valid, because the
// code is read without a bounds check.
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
// Positions in list(), by which kOrder refers to the kernels; the two must keep the same order.
enum Index : std::size_t { kPortable, kAvx2, kAvx512Vbmi };

std::array<BodyCountKernel, 3> list() noexcept {
    return {{
        kPortableKernel,
        {"avx2", x86::supports(x86::kAvx2), count_inline_avx2, count_codes_avx2,
         count_escape_bytes_avx2, split_avx2},
        {"avx512vbmi", x86::supports(x86::kAvx512Vbmi), count_inline_avx512vbmi,
         count_codes_avx512vbmi, count_escape_bytes_avx512vbmi, split_avx512vbmi},
    }};
}

// Fastest first, as measured by bench/decode_bench.cpp.
constexpr dispatch::Order<3> kOrder = {kAvx512Vbmi, kAvx2, kPortable};
#else
std::array<BodyCountKernel, 1> list() noexcept {
    return {kPortableKernel};
}

constexpr dispatch::Order<1> kOrder = {0};
#endif

using Kernels = dispatch::Family<list>;

}  // namespace

std::span<const BodyCountKernel> body_count_kernels() noexcept {
    return Kernels::all();
}

const BodyCountKernel& body_count_kernel() noexcept {
    return Kernels::chosen<kOrder>();
}

}  // namespace vesk::stx
