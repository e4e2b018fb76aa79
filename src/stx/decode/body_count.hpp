// Kernels that read a body without decoding it: they count what it would
// decode to, so that a decoder knows the body is valid and of the stated
// length before it writes a byte of the host's buffer, and they cut a valid
// body into its two channels.
//
// Counting rests on one property of the format: a valid body has no escape
// code 0xFF, so its escape bytes are exactly its 0xFF bytes and each code is
// the byte after one. A body is therefore valid if and only if every 0xFF
// byte has a next byte and that byte names a target (0xFE or an entry); a
// kernel may test this for all 0xFF bytes at once, in any order. Every
// figure a kernel returns for a broken body is meaningless, only `broken`
// counts, so that no verdict depends on which kernel runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stx/format.hpp"

namespace vesk::stx {

// The length each escape code decodes to: an entry's length, 1 for the
// literal-escape code, 0 for a code that names nothing. Four vector
// registers' worth, aligned so that each loads whole.
struct alignas(64) CodeLengths {
    std::array<std::uint8_t, 256> of{};
};

// The table for a stream whose header read as `header`.
CodeLengths code_lengths(const StreamHeader& header) noexcept;

// What a body holds: `escapes` escape units whose targets total
// `target_bytes` bytes. Broken when a code names nothing or the last byte is
// an escape byte.
struct BodyTally {
    std::uint64_t escapes = 0;
    std::uint64_t target_bytes = 0;
    bool broken = false;
};

// The text a valid body of `body_len` bytes decodes to, in bytes: its
// literals and its targets.
inline std::uint64_t decoded_length(std::uint64_t body_len, const BodyTally& tally) noexcept {
    return body_len - 2 * tally.escapes + tally.target_bytes;
}

struct BodyCountKernel {
    const char* name;
    bool supported;  // calling an unsupported kernel may fault
    // A body with its codes inline.
    BodyTally (*inline_body)(const std::uint8_t* body, std::size_t len,
                             const CodeLengths& lengths) noexcept;
    // An index channel: every byte is a code. `escapes` is len.
    BodyTally (*codes)(const std::uint8_t* index, std::size_t len,
                       const CodeLengths& lengths) noexcept;
    // The 0xFF bytes among len bytes (a main channel's body).
    std::size_t (*escape_bytes)(const std::uint8_t* bytes, std::size_t len) noexcept;
    // Cuts a body that inline_body found valid, with `escapes` escapes, into
    // exactly len - escapes bytes at `main` (every byte but the codes) and
    // `escapes` codes at `index`, writing nothing else.
    void (*split)(const std::uint8_t* body, std::size_t len, std::size_t escapes,
                  std::uint8_t* main, std::uint8_t* index) noexcept;
};

// The portable kernel's parts; vector kernels finish their tails with them.
BodyTally count_inline_portable(const std::uint8_t* body, std::size_t len,
                                const CodeLengths& lengths) noexcept;
BodyTally count_codes_portable(const std::uint8_t* index, std::size_t len,
                               const CodeLengths& lengths) noexcept;
std::size_t count_escape_bytes_portable(const std::uint8_t* bytes, std::size_t len) noexcept;
void split_portable(const std::uint8_t* body, std::size_t len, std::size_t escapes,
                    std::uint8_t* main, std::uint8_t* index) noexcept;

// Every counting kernel built in, the portable one first, with support
// detected once for the running CPU.
std::span<const BodyCountKernel> body_count_kernels() noexcept;

// The fastest supported one, chosen once.
const BodyCountKernel& body_count_kernel() noexcept;

}  // namespace vesk::stx
