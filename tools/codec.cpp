/*
 * Wraps libzstd and the vesk C functions in calls that take byte views, return owned buffers and
 * mostly report trouble by throwing Failure. Plain frames go through zstd_compress and
 * zstd_decompress; structured text is encoded by stx_encode and decoded straight from its frame by
 * stx_zstd_decode, which hands libzstd's functions to the library as callbacks. When that decode
 * fails, stx_zstd_decode_checked runs zstd_problem over the same frame to find the better message.
 * Contexts are created per call, so these functions share no state.
 */
#include "codec.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

namespace vesk_cli {
namespace {

struct DStreamDeleter {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};
using DStream = std::unique_ptr<ZSTD_DStream, DStreamDeleter>;

DStream new_dstream() {
    DStream d(ZSTD_createDStream());
    // The null test comes first so that ZSTD_initDStream is never handed a null context. On a
    // throw the unique_ptr frees what was created.
    if (!d || ZSTD_isError(ZSTD_initDStream(d.get()))) {
        throw Failure("zstd: cannot create a decompression context");
    }
    return d;
}

// `result` must be a return value for which ZSTD_isError is true. A wrong checksum gets its own
// words, because there the frame decoded but its content differs from what was packed.
std::string zstd_error_text(std::size_t result) {
    if (ZSTD_getErrorCode(result) == ZSTD_error_checksum_wrong) {
        return "checksum mismatch: the content of the container is corrupt";
    }
    return std::string("corrupt container: damaged compressed data (zstd: ") +
           ZSTD_getErrorName(result) + ")";
}

// libzstd's functions have the shapes the library expects but name their
// context type; the detour through a generic function pointer says so.
template <class To, class From>
To host_fn(From* function) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

// Asks the linked libzstd for its bounds. The wide parameter lets a level beyond int arrive
// unchanged instead of wrapping into range.
void check_level(long long level) {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        throw Failure("level " + std::to_string(level) + " is outside " +
                      std::to_string(ZSTD_minCLevel()) + " to " + std::to_string(ZSTD_maxCLevel()));
    }
}

Bytes zstd_compress(ByteView input, int level) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw Failure("zstd: cannot create a compression context");
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    // Adds a checksum of the content to the frame; decoding verifies it, which is where the
    // mismatch message in zstd_error_text comes from.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // The worst-case size for this input, so the single ZSTD_compress2 call has room to finish the
    // frame; the buffer is cut to the real size afterwards.
    Bytes frame(ZSTD_compressBound(input.size()));
    std::size_t n =
        ZSTD_compress2(cctx.get(), frame.data(), frame.size(), input.data(), input.size());
    if (ZSTD_isError(n)) throw Failure(std::string("zstd: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    return frame;
}

Bytes zstd_decompress(ByteView frame, std::uint64_t expected) {
    DStream ds = new_dstream();
    Bytes out(static_cast<std::size_t>(expected));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer main{out.data(), out.size(), 0};
    std::uint8_t extra = 0;
    while (true) {
        // Once the buffer is full, one spare byte tells whether more would come.
        ZSTD_outBuffer spill{&extra, 1, 0};
        // With expected = 3 and a frame of 4 bytes, the first call fills `main` and the next puts
        // one byte into `spill`, which proves the excess. For expected = 0 the spare byte is the
        // target from the start.
        ZSTD_outBuffer* target = main.pos < main.size ? &main : &spill;
        std::size_t in_before = in.pos;
        std::size_t out_before = main.pos;
        std::size_t r = ZSTD_decompressStream(ds.get(), target, &in);
        if (ZSTD_isError(r)) throw Failure(zstd_error_text(r));
        // Must come before the test for r == 0: the call that ends the frame may be the one that
        // wrote the surplus byte.
        if (spill.pos != 0) {
            throw Failure("corrupt container: the frame holds more data than the header says");
        }
        if (r == 0) break;
        // Neither side moved and the frame is not finished, so the decoder wants input that is not
        // there. Without this test the loop would never end on a cut-off frame.
        if (in.pos == in_before && main.pos == out_before) {
            throw Failure("truncated container: the frame ends early");
        }
    }
    // Exactly one frame is expected; a second one behind it is refused like other trailing bytes.
    if (in.pos != in.size) throw Failure("corrupt container: data after the end of the frame");
    if (main.pos != main.size) {
        throw Failure("corrupt container: the frame holds less data than the header says");
    }
    return out;
}

// Decodes the whole frame into a scratch buffer that each round overwrites, only to see whether
// libzstd objects. An empty string means no objection; the decoded length is not compared with
// anything.
std::string zstd_problem(ByteView frame) {
    DStream ds = new_dstream();
    Bytes scratch(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    while (true) {
        ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
        std::size_t in_before = in.pos;
        std::size_t r = ZSTD_decompressStream(ds.get(), &out, &in);
        if (ZSTD_isError(r)) return zstd_error_text(r);
        if (r == 0) return in.pos == in.size ? "" : "corrupt container: data after the frame";
        if (in.pos == in_before && out.pos == 0) return "truncated container: the frame ends early";
    }
}

std::string status_text(vesk_status status) {
    switch (status) {
        case STATUS_OK:
            return "ok";
        case STATUS_INVALID_ARGUMENT:
            return "invalid argument";
        case STATUS_MALFORMED_INPUT:
            return "malformed input";
        case STATUS_OUTPUT_TOO_SMALL:
            return "output too small";
        case STATUS_DECOMPRESSOR_CREATE_FAILED:
            return "decompressor could not be created";
        case STATUS_DECOMPRESSOR_FAILED:
            return "decompressor failed";
        default:
            return "unknown status " + std::to_string(status);
    }
}

Bytes stx_encode(ByteView input, std::uint64_t max_entries, std::uint64_t sample_bytes) {
    // Enough for any input: only 0xFF bytes grow, by one byte each.
    auto escapes = static_cast<std::size_t>(std::count(input.begin(), input.end(), 0xFF));
    Bytes stream(input.size() + 6 + escapes);
    std::size_t len = 0;
    vesk_status s = vesk_structured_text_encode(non_null(input), input.size(), max_entries,
                                                sample_bytes, stream.data(), stream.size(), &len);
    if (s != STATUS_OK) throw Failure("the encoder reported " + status_text(s));
    stream.resize(len);
    return stream;
}

vesk_status stx_zstd_decode(ByteView frame, std::uint64_t stx_len, std::uint8_t* output,
                            std::uint64_t output_len, std::size_t chunk_size) {
    // Returns the status instead of throwing, so callers can choose their own message. host_fn
    // casts whatever it is given, so the compiler will not notice a function paired with the wrong
    // type name.
    return vesk_structured_text_zstd_decode(
        non_null(frame), frame.size(), stx_len, output, output_len, chunk_size,
        host_fn<vesk_decompressor_create_fn>(&ZSTD_createDStream),
        host_fn<vesk_decompressor_free_fn>(&ZSTD_freeDStream),
        host_fn<vesk_decompressor_init_fn>(&ZSTD_initDStream),
        host_fn<vesk_decompressor_decompress_fn>(&ZSTD_decompressStream),
        host_fn<vesk_decompressor_is_error_fn>(&ZSTD_isError));
}

Bytes stx_zstd_decode_checked(ByteView frame, std::uint64_t stx_len, std::uint64_t text_len) {
    // One spare byte keeps the pointer non-null for an empty text.
    Bytes text(static_cast<std::size_t>(text_len) + 1);
    // Passes text_len, not the buffer's size, so the spare byte is never offered as room for
    // output.
    vesk_status s = stx_zstd_decode(frame, stx_len, text.data(), text_len);
    if (s != STATUS_OK) {
        // libzstd's own complaint (a checksum mismatch, say) is the root cause
        // when there is one; otherwise the stream itself is at fault.
        std::string problem = zstd_problem(frame);
        if (!problem.empty()) throw Failure(problem);
        throw Failure("corrupt container: the frame does not decode to the recorded lengths (" +
                      status_text(s) + ")");
    }
    // Drops the spare byte, leaving exactly text_len bytes.
    text.pop_back();
    return text;
}

Bytes delta_transpose(ByteView words) {
    // The output is as long as the input. The extra byte gives an empty input a real output
    // pointer, and pop_back removes it again.
    Bytes out(words.size() + 1);
    vesk_delta_transpose(non_null(words), words.size(), out.data());
    out.pop_back();
    return out;
}

Bytes inverse_delta_transpose(ByteView planes) {
    // Same spare byte as in delta_transpose, for the way back.
    Bytes out(planes.size() + 1);
    vesk_inverse_delta_transpose(non_null(planes), planes.size(), out.data());
    out.pop_back();
    return out;
}

}  // namespace vesk_cli
