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

#include "stx/decode/body_kernels.hpp"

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
VESK_FAST_TARGET void fast_loop(BodyCursor& cursor, const EntryTargets& dictionary) noexcept {
    // Body bytes of an escape unit: the escape byte, and its code if inline.
    constexpr std::size_t kUnitBytes = kCodes == Codes::kInline ? 2 : 1;
    const std::uint8_t* const in_end = cursor.in_end;
    std::uint8_t* const out_end = cursor.out_end;
    if (in_end - cursor.in < std::ptrdiff_t{kFastMargin} ||
        out_end - cursor.out < std::ptrdiff_t{kFastMargin}) {
        return;
    }
    // A unit starts only at or before these (locals, so that stores through
    // `out` do not force them to be reloaded).
    const std::uint8_t* const in_last = in_end - kFastMargin;
    const std::uint8_t* const out_last = out_end - kFastMargin;
    const std::uint8_t* const codes_end = cursor.codes_end;
    const EscapeTarget* const entries = dictionary.entries;
    const std::size_t entry_count = dictionary.count;
    const std::uint8_t* in = cursor.in;  // the block
    const std::uint8_t* unit = in;       // where the next unit starts
    std::uint8_t* out = cursor.out;
    const std::uint8_t* codes = cursor.codes;
    // Whether all the input from `from` on would fit the room left after
    // `to` even if it were one literal run. While it does, a run may be
    // written in part, its rest following: it cannot turn out too long.
    const auto rest_fits = [in_end, out_end](const std::uint8_t* from, const std::uint8_t* to) {
        return in_end - from <= out_end - to;
    };

    while (in <= in_last && out <= out_last) {
        std::uint64_t escapes = Ops::escapes(in);
        if (escapes == 0) {
            if (kWrites == Writes::kOvercopy || rest_fits(in, out)) {
                Ops::copy_block(out, in);
                in += kFastBlock;
                out += kFastBlock;
            } else {
                // A long literal run is written whole or not at all, as the
                // exact loop writes it: only once its end is known and fits.
                const void* found =
                    std::memchr(in, kEscapeByte, static_cast<std::size_t>(in_end - in));
                if (found == nullptr) break;  // it runs to the end of the input
                const auto run =
                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - in);
                if (run > static_cast<std::size_t>(out_end - out)) break;
                std::memcpy(out, in, run);
                in += run;
                out += run;
            }
            unit = in;
            continue;
        }
        do {
            const std::uint8_t* const escape = in + __builtin_ctzll(escapes);
            const auto run = static_cast<std::size_t>(escape - unit);
            put<Ops, kWrites>(out, unit, run);
            out += run;
            unit = escape;
            std::uint8_t code;
            if constexpr (kCodes == Codes::kInline) {
                code = escape[1];  // the margin keeps it inside the input
            } else {
                if (codes == codes_end) goto stop;
                code = *codes;
            }
            EscapeTarget target;
            if (code < entry_count) {
                target = entries[code];
            } else if (code == kLiteralEscapeCode) {
                target = {kEscapeBlock.data(), 1};
            } else {
                goto stop;  // names nothing (0xFF among them): the exact loop reports it
            }
            put<Ops, kWrites>(out, target.bytes, target.length);
            out += target.length;
            if constexpr (kCodes == Codes::kChannel) ++codes;
            unit = escape + kUnitBytes;
            // Drops this escape byte. An inline code that was accepted is not
            // 0xFF, so it has no bit to drop.
            escapes &= escapes - 1;
            if (out > out_last) goto stop;
        } while (escapes != 0);
        // The literal bytes after the last escape unit of the block start a
        // run that may go on past it. They are written now unless that could
        // write part of a run that does not fit; then the next block starts
        // at them and sees the run whole. An inline code may have taken the
        // first byte of the next block.
        in += kFastBlock;
        if (unit < in && (kWrites == Writes::kOvercopy || rest_fits(unit, out))) {
            if constexpr (kWrites == Writes::kOvercopy) {
                Ops::copy_block(out, unit);
            } else {
                Ops::copy_exact(out, unit, static_cast<std::size_t>(in - unit));
            }
            out += in - unit;
            unit = in;
        }
        in = unit;
    }
stop:
    cursor.in = unit;
    cursor.out = out;
    cursor.codes = codes;
}

}  // namespace
}  // namespace vesk::stx
