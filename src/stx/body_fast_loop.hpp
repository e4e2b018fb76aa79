// The loop of every vector fast path (contract in body_kernels.hpp), written
// once over the instruction set's operations. Only kernel files include it;
// each first defines VESK_FAST_TARGET as its target attribute, and the
// templates stay local to the file (unnamed namespace), so no instance built
// for one instruction set can stand in for another's.
//
// Ops provides, all VESK_FAST_TARGET:
//   escapes(p):              bit i set where p[i] is 0xFF, i below kFastBlock
//   copy_block(out, src):    kFastBlock bytes
//   copy_exact(out, src, n): exactly n bytes, n up to kFastBlock, reading
//                            exactly [src, src + n)
#pragma once

#if !defined(VESK_FAST_TARGET)
#error "define VESK_FAST_TARGET before including body_fast_loop.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stx/body_kernels.hpp"

namespace vesk::stx {
namespace {

enum class Writes { kOvercopy, kExact };
enum class Codes { kInline, kChannel };

template <class Ops, Writes kWrites>
VESK_FAST_TARGET inline void put(std::uint8_t* out, const std::uint8_t* src,
                                 std::size_t n) noexcept {
    if constexpr (kWrites == Writes::kExact) {
        Ops::copy_exact(out, src, n);
    } else {
        Ops::copy_block(out, src);
    }
}

// Takes the input a block at a time and the units whose escape byte lies in
// the block one after another, straight from the block's escape mask, so the
// next unit's position never waits on a load.
template <class Ops, Writes kWrites, Codes kCodes>
VESK_FAST_TARGET void fast_loop(BodyCursor& cursor, const EscapeTable& table) noexcept {
    // Body bytes of an escape unit: the escape byte, and its code if inline.
    constexpr std::size_t kUnitBytes = kCodes == Codes::kInline ? 2 : 1;
    constexpr std::ptrdiff_t kMargin = kFastMargin;
    const std::uint8_t* in = cursor.in;
    std::uint8_t* out = cursor.out;
    const std::uint8_t* codes = cursor.codes;
    std::size_t start = 0;  // where the next unit starts, from `in`

    while (cursor.in_end - in >= kMargin && cursor.out_end - out >= kMargin) {
        std::uint64_t escapes = Ops::escapes(in);
        start = 0;
        if (escapes == 0) {
            if constexpr (kWrites == Writes::kExact) {
                // A long literal run is written whole or not at all, as the
                // exact loop writes it: only once its end is known and fits.
                const void* found =
                    std::memchr(in, kEscapeByte, static_cast<std::size_t>(cursor.in_end - in));
                if (found == nullptr) break;  // it runs to the end of the piece
                const auto run =
                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - in);
                if (run > static_cast<std::size_t>(cursor.out_end - out)) break;
                std::memcpy(out, in, run);
                in += run;
                out += run;
            } else {
                Ops::copy_block(out, in);
                in += kFastBlock;
                out += kFastBlock;
            }
            continue;
        }
        do {
            const std::size_t at = static_cast<std::size_t>(__builtin_ctzll(escapes));
            put<Ops, kWrites>(out, in + start, at - start);
            out += at - start;
            start = at;
            std::uint8_t code;
            if constexpr (kCodes == Codes::kInline) {
                code = in[at + 1];  // the margin keeps it inside the input
            } else {
                if (codes == cursor.codes_end) goto stop;
                code = *codes;
            }
            const EscapeTarget target = table[code];
            // A code that names nothing is the exact loop's to report.
            if (target.length > kFastBlock) goto stop;
            put<Ops, kWrites>(out, target.bytes, target.length);
            out += target.length;
            if constexpr (kCodes == Codes::kChannel) ++codes;
            start = at + kUnitBytes;
            // Drops this escape and, inline, its code, which may be 0xFF too;
            // the shift wraps to 0 when they end the block.
            escapes &= ~((std::uint64_t{1} << kUnitBytes << at) - 1);
            if (cursor.out_end - out < kMargin) goto stop;
        } while (escapes != 0);
        // The literal bytes after the last escape unit of the block start a
        // run that may go on past it. Over-copying, they are written now;
        // written exactly, the run is left for the next block to see whole,
        // so that it is never written in part. An inline code may have taken
        // the first byte of the next block.
        if constexpr (kWrites == Writes::kOvercopy) {
            if (start < kFastBlock) {
                Ops::copy_block(out, in + start);
                out += kFastBlock - start;
                start = kFastBlock;
            }
        }
        in += start;
        start = 0;
    }
stop:
    cursor.in = in + start;
    cursor.out = out;
    cursor.codes = codes;
}

}  // namespace
}  // namespace vesk::stx
