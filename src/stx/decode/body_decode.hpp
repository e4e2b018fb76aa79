// The body walk shared by the one-shot and the two-channel decoders: a vector
// fast path where the kernel has one, then the exact unit loop, which finds
// literal runs with memchr and copies them as blocks. Each escape byte takes
// its code from a source that differs between the two forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fatal.hpp"
#include "stx/decode/body_kernels.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

// Escape codes that follow their escape byte in the stream itself.
struct InlineEscapeCodes {
    const std::uint8_t* stream;
    std::size_t stream_len;

    // Gives the code of the escape byte at `escape_position` and where the
    // next unit starts; false when the escape byte is the stream's last.
    bool take(std::size_t escape_position, std::uint8_t& code, std::size_t& next) noexcept {
        if (escape_position + 1 >= stream_len) return false;
        code = stream[escape_position + 1];
        next = escape_position + 2;
        return true;
    }

    static FastPath fast_path(const BodyKernel& kernel) noexcept { return kernel.inline_overcopy; }
    void enter(BodyCursor&) const noexcept {}
    void leave(const BodyCursor&) noexcept {}
};

// Escape codes held apart in an index channel, one per escape byte.
struct ChannelEscapeCodes {
    const std::uint8_t* index;
    std::size_t index_len;
    std::size_t used = 0;

    bool take(std::size_t escape_position, std::uint8_t& code, std::size_t& next) noexcept {
        if (used == index_len) return false;
        code = index[used++];
        next = escape_position + 1;
        return true;
    }

    static FastPath fast_path(const BodyKernel& kernel) noexcept { return kernel.channel_overcopy; }
    void enter(BodyCursor& cursor) const noexcept {
        cursor.codes = index + used;
        cursor.codes_end = index + index_len;
    }
    void leave(const BodyCursor& cursor) noexcept {
        used = static_cast<std::size_t>(cursor.codes - index);
    }
};

// Runs the kernel's over-copying fast path from the start of the body, if it
// can help: only with room for whole blocks at both ends. Advances `position`
// and `produced` to where it stopped.
template <class EscapeCodes>
void run_fast_path(const std::uint8_t* stream, std::size_t stream_len, const StreamHeader& header,
                   std::uint8_t* out, std::size_t out_len, EscapeCodes& codes,
                   const BodyKernel& kernel, std::size_t& position,
                   std::size_t& produced) noexcept {
    const FastPath fast = EscapeCodes::fast_path(kernel);
    const std::size_t n = header.entry_count;
    if (fast == nullptr || stream_len - position < kFastMargin ||
        out_len - produced < kFastMargin) {
        return;
    }
    // A block read at any entry stays inside the stream: the last entry ends
    // before the body, which has a margin of bytes left.
    VESK_CHECK(n == 0 || stream_len - header.entries[n - 1].position >= kFastBlock);
    std::array<EscapeTarget, kMaxEntryCount> entries;
    for (std::size_t k = 0; k < n; ++k) {
        entries[k] = {stream + header.entries[k].position, header.entries[k].length};
    }
    BodyCursor cursor{
        stream + position, stream + stream_len, out + produced, out + out_len, nullptr, nullptr};
    codes.enter(cursor);
    fast(cursor, EntryTargets{entries.data(), n});
    codes.leave(cursor);
    position = static_cast<std::size_t>(cursor.in - stream);
    produced = static_cast<std::size_t>(cursor.out - out);
}

// Decodes the body of `stream` (from header.body_offset to stream_len) into
// exactly out_len bytes of `out`. Returns false on any body rule broken or on
// a text of any other length; never writes past out[out_len), but may write
// any byte of `out` before it fails, and writes bytes past the text decoded
// so far that later units overwrite.
template <class EscapeCodes>
bool decode_body(const std::uint8_t* stream, std::size_t stream_len, const StreamHeader& header,
                 std::uint8_t* out, std::size_t out_len, EscapeCodes& codes,
                 const BodyKernel& kernel) noexcept {
    std::size_t position = header.body_offset;
    std::size_t produced = 0;
    run_fast_path(stream, stream_len, header, out, out_len, codes, kernel, position, produced);
    while (position < stream_len) {
        const void* found = std::memchr(stream + position, kEscapeByte, stream_len - position);
        const std::size_t run_end =
            found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - stream)
                  : stream_len;
        const std::size_t run = run_end - position;
        if (run > out_len - produced) return false;
        if (run != 0) std::memcpy(out + produced, stream + position, run);
        produced += run;
        if (found == nullptr) break;

        std::uint8_t code = 0;
        if (!codes.take(run_end, code, position)) return false;
        if (code == kLiteralEscapeCode) {
            if (produced == out_len) return false;
            out[produced++] = kEscapeByte;
        } else if (code < header.entry_count) {
            const EntryView& entry = header.entries[code];
            if (entry.length > out_len - produced) return false;
            std::memcpy(out + produced, stream + entry.position, entry.length);
            produced += entry.length;
        } else {
            return false;
        }
    }
    return produced == out_len;
}

}  // namespace vesk::stx
