// Vector fast paths for the decoders' body loop.
//
// A fast path decodes whole units for as long as it can do so without any
// check failing and far enough from both ends that whole vector blocks fit,
// then hands the rest to the decoder's exact unit loop: the tail near either
// end, and any unit that breaks a rule, which the exact loop then reports. A
// fast path therefore never fails, and no verdict or byte depends on which
// kernel runs. The portable kernel has no fast paths (they are null).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stx/format.hpp"

namespace vesk::stx {

// What an escape code decodes to: `length` bytes at `bytes`.
struct EscapeTarget {
    const std::uint8_t* bytes;
    std::size_t length;
};

// The vector block. Over-copying fast paths may write up to this many bytes
// past the end of the text decoded so far (never at or past out_end) and read
// this many bytes at every escape target.
inline constexpr std::size_t kFastBlock = 64;
// A fast path starts a unit only with at least this many input bytes left and
// this much room before out_end: a literal run or an escape target is never
// longer than one block, so no unit it starts can pass out_end.
inline constexpr std::size_t kFastMargin = 2 * kFastBlock;

namespace detail {
constexpr std::array<std::uint8_t, kFastBlock> make_escape_block() {
    std::array<std::uint8_t, kFastBlock> block{};
    for (std::uint8_t& byte : block) byte = kEscapeByte;
    return block;
}
}  // namespace detail

// The literal escape's byte, readable as a whole block.
alignas(kFastBlock) inline constexpr std::array<std::uint8_t, kFastBlock> kEscapeBlock =
    detail::make_escape_block();

// The dictionary as a fast path reads it: entry k, for k below count, is
// entries[k]. The literal-escape code is the one other code with a target;
// every other code names nothing, and a fast path stops at it.
struct EntryTargets {
    const EscapeTarget* entries;
    std::size_t count;
};

// Where a fast path starts and, when it returns, where it stopped: always at
// the start of a unit (a literal byte or an escape byte).
struct BodyCursor {
    const std::uint8_t* in;
    const std::uint8_t* in_end;
    std::uint8_t* out;          // the next decoded byte goes here
    std::uint8_t* out_end;      // no byte is written at or past it
    const std::uint8_t* codes;  // the index channel's next code (channel form only)
    const std::uint8_t* codes_end;
};

// Reads only [in, in_end), [codes, codes_end) and the escape targets. Never
// null in a vector kernel.
using FastPath = void (*)(BodyCursor& cursor, const EntryTargets& dictionary) noexcept;

struct BodyKernel {
    const char* name;
    bool supported;  // calling an unsupported kernel may fault
    // Escape codes inline in the body. Over-copies (see kFastBlock): for
    // decoders that know the body decodes to exactly the buffer's length.
    FastPath inline_overcopy;
    // Escape codes from the index channel; over-copies.
    FastPath channel_overcopy;
    // Escape codes inline; writes exactly the decoded bytes, nothing past
    // them even for a moment, and reads exactly `length` bytes of each
    // target: for decoders that write straight into the host's buffer. Like
    // the exact loop it never writes part of a literal run (up to the next
    // escape byte or the end of the input) that does not fit whole: it may
    // stop inside a run only where all the input left would fit the room.
    FastPath inline_exact;
};

// Every kernel built in, the portable one first, with support detected once
// for the running CPU.
std::span<const BodyKernel> body_kernels() noexcept;

// The fastest supported kernel, chosen once.
const BodyKernel& body_kernel() noexcept;

}  // namespace vesk::stx
