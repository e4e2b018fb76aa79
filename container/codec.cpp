// For ZSTD_createDCtx_advanced: the decoder's window in huge pages.
#define ZSTD_STATIC_LINKING_ONLY
#include "codec.hpp"

#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "format.hpp"
#include "options.hpp"

namespace vesk::container::detail {
namespace {

// The context the Zstandard-driven decoder works on, lent for one call: the
// decoder's create function takes no argument.
thread_local ZSTD_DCtx* t_lent_context = nullptr;
// libzstd's first error of the current call, for the message.
thread_local std::size_t t_zstd_error = 0;

void* lent_create() {
    return t_lent_context;
}

std::size_t lent_free(void*) {
    return 0;  // the context stays with its Decompressor
}

std::size_t lent_init(void* context) {
    return ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(context), ZSTD_reset_session_only);
}

std::size_t recording_decompress(void* context, vesk_out_buffer* output, vesk_in_buffer* input) {
    ZSTD_outBuffer out{output->dst, output->size, output->pos};
    ZSTD_inBuffer in{input->src, input->size, input->pos};
    std::size_t result = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(context), &out, &in);
    output->pos = out.pos;
    input->pos = in.pos;
    if (ZSTD_isError(result) && t_zstd_error == 0) t_zstd_error = result;
    return result;
}

std::uint32_t is_error(std::size_t result) {
    return ZSTD_isError(result);
}

// libzstd's memory for a decompression context. Its window is written
// once per block and a fresh 4 KiB page costs more than decoding it, so
// large pieces start on a huge-page boundary and ask for huge pages. The
// pointer malloc gave sits just before the piece.
constexpr std::size_t kPieceAlign = 64;

void* window_alloc(void*, std::size_t size) {
    bool huge = size >= kHugePage / 2;
    std::size_t align = huge ? kHugePage : kPieceAlign;
    if (huge) size = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* raw = std::malloc(size + align + sizeof(void*));
    if (raw == nullptr) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    auto piece = reinterpret_cast<void*>((start + align - 1) / align * align);
    static_cast<void**>(piece)[-1] = raw;
    if (huge) ::madvise(piece, size, MADV_HUGEPAGE);
    return piece;
}

void window_free(void*, void* piece) {
    if (piece != nullptr) std::free(static_cast<void**>(piece)[-1]);
}

ZSTD_DCtx* new_dctx() {
    return ZSTD_createDCtx_advanced(ZSTD_customMem{window_alloc, window_free, nullptr});
}

// The compressor's tables are probed at random: in huge pages, a probe
// seldom misses the TLB.
ZSTD_CCtx* new_cctx() {
    return ZSTD_createCCtx_advanced(ZSTD_customMem{window_alloc, window_free, nullptr});
}

// A context kept longer would hold a large block's tables or window.
constexpr std::size_t kKeptContextBytes = std::size_t{4} << 20;

// The contexts this thread keeps, freed with the thread.
struct KeptContexts {
    ZSTD_CCtx* cctx = nullptr;
    ZSTD_DCtx* dctx = nullptr;
    ~KeptContexts() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};
thread_local KeptContexts t_kept;

// The stream buffer of stx_decode_whole, kept with the thread; never above
// kWholeStream.
thread_local Buffer t_stream;

}  // namespace

void Compressor::Free::operator()(ZSTD_CCtx* c) const {
    if (t_kept.cctx == nullptr && ZSTD_sizeof_CCtx(c) <= kKeptContextBytes) {
        t_kept.cctx = c;
        return;
    }
    ZSTD_freeCCtx(c);
}

void Decompressor::Free::operator()(ZSTD_DCtx* d) const {
    if (t_kept.dctx == nullptr && ZSTD_sizeof_DCtx(d) <= kKeptContextBytes) {
        t_kept.dctx = d;
        return;
    }
    ZSTD_freeDCtx(d);
}

std::string zstd_complaint(std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_checksum_wrong) {
        return "Zstandard content checksum mismatch";
    }
    return std::string("damaged compressed data (zstd: ") + ZSTD_getErrorName(code) + ")";
}

Compressor::Compressor(int level)
    : cctx_(t_kept.cctx != nullptr ? std::exchange(t_kept.cctx, nullptr) : new_cctx()) {
    if (!cctx_) throw std::bad_alloc();
    ZSTD_CCtx_reset(cctx_.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1);
}

void Compressor::compress(std::span<const std::uint8_t> input, Buffer& out, std::size_t offset) {
    out.resize(offset + ZSTD_compressBound(input.size()));
    std::size_t n = ZSTD_compress2(cctx_.get(), out.data() + offset, out.size() - offset,
                                   non_null(input.data()), input.size());
    if (ZSTD_isError(n)) throw std::bad_alloc();  // the only failure with a bound-sized output
    out.resize(offset + n);
}

Decompressor::Decompressor()
    : dctx_(t_kept.dctx != nullptr ? std::exchange(t_kept.dctx, nullptr) : new_dctx()) {
    if (!dctx_) throw std::bad_alloc();
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
}

void Decompressor::decompress(std::span<const std::uint8_t> frame, std::uint8_t* out,
                              std::size_t length) {
    std::uint8_t none = 0;
    std::size_t n = ZSTD_decompressDCtx(dctx_.get(), out == nullptr ? &none : out, length,
                                        frame.data(), frame.size());
    if (ZSTD_isError(n)) corrupt(zstd_complaint(n));
    if (n != length)
        corrupt("the frame holds " + std::to_string(n) + " bytes, not " + std::to_string(length));
}

vesk_status Decompressor::stx_decode(std::span<const std::uint8_t> frame, std::uint64_t stx_len,
                                     std::uint8_t* out, std::uint64_t out_len,
                                     std::string& complaint, std::size_t chunk) {
    t_lent_context = dctx_.get();
    t_zstd_error = 0;
    std::uint8_t none = 0;
    vesk_status status = vesk_structured_text_zstd_decode(
        non_null(frame.data()), frame.size(), stx_len, out == nullptr ? &none : out, out_len, chunk,
        lent_create, lent_free, lent_init, recording_decompress, is_error);
    t_lent_context = nullptr;
    if (status != STATUS_OK && t_zstd_error != 0) complaint = zstd_complaint(t_zstd_error);
    return status;
}

vesk_status Decompressor::stx_decode_whole(std::span<const std::uint8_t> frame,
                                           std::uint64_t stx_len, std::uint8_t* out,
                                           std::uint64_t out_len) {
    t_stream.resize(stx_len);
    decompress(frame, t_stream.data(), stx_len);
    std::uint8_t none = 0;
    return vesk_structured_text_decode(non_null(t_stream.data()), stx_len,
                                       out == nullptr ? &none : out, out_len);
}

void check_frame(std::span<const std::uint8_t> frame, std::uint64_t content) {
    // RFC 8878: a frame starts with its magic number, then the frame header
    // descriptor, whose bit 2 is the content checksum flag.
    constexpr std::uint64_t kFrameMagic = 0xFD2FB528u;
    constexpr std::uint64_t kSkippableMagicMask = 0xFFFFFFF0u;
    constexpr std::uint64_t kSkippableMagic = 0x184D2A50u;
    if (frame.size() < 5) truncated("the frame ends inside its header");
    std::uint64_t magic = get_le(frame.data(), 4);
    if ((magic & kSkippableMagicMask) == kSkippableMagic) {
        corrupt("a skippable frame where the data belongs");
    }
    if (magic != kFrameMagic) corrupt("the payload is not a Zstandard frame");
    if ((frame[4] & 0x04) == 0) corrupt("the frame has no content checksum");
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) corrupt("the frame header is damaged");
    if (size != content) {
        corrupt("the frame holds " +
                (size == ZSTD_CONTENTSIZE_UNKNOWN ? std::string("an unstated number of")
                                                  : std::to_string(size)) +
                " bytes, the header says " + std::to_string(content));
    }
    std::size_t length = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(length)) {
        if (ZSTD_getErrorCode(length) == ZSTD_error_srcSize_wrong)
            truncated("the frame ends early");
        corrupt(zstd_complaint(length));
    }
    if (length != frame.size()) {
        corrupt(std::to_string(frame.size() - length) + " unexpected bytes after the frame");
    }
}

std::size_t stx_room(std::size_t length) {
    return VESK_STRUCTURED_TEXT_ENCODE_BOUND(length);
}

bool stx_encode(std::span<const std::uint8_t> input, std::uint64_t max_entries,
                std::uint64_t sample_bytes, Buffer& out, std::size_t limit) {
    out.resize(limit);
    std::size_t length = 0;
    vesk_status s = vesk_structured_text_encode(non_null(input.data()), input.size(), max_entries,
                                                sample_bytes, out.data(), limit, &length);
    if (s == STATUS_OUTPUT_TOO_SMALL) return false;
    if (s != STATUS_OK) {
        fail(ErrorKind::invalid_argument, "the encoder reported " + status_text(s));
    }
    out.resize(length);
    return true;
}

void delta_transpose(std::span<const std::uint8_t> words, std::uint8_t* out) {
    std::uint8_t none = 0;
    vesk_delta_transpose(non_null(words.data()), words.size(), out == nullptr ? &none : out);
}

void inverse_delta_transpose(std::span<const std::uint8_t> planes, std::uint8_t* out) {
    std::uint8_t none = 0;
    vesk_inverse_delta_transpose(non_null(planes.data()), planes.size(),
                                 out == nullptr ? &none : out);
}

namespace {

// 2- and 8-byte values: differences modulo 2^16 or 2^64 with byte k of each
// in plane k, here rather than through the 32-bit filter, whose words would
// pair unrelated values or lose the borrow between halves. SSE2 (in every
// x86-64) takes 16 values at a time; the scalar loops do the rest and other
// machines.

void delta_planes16(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint16_t prev = from == 0 ? 0 : static_cast<std::uint16_t>(get_le(p + 2 * from - 2, 2));
    for (std::size_t i = from; i < n; ++i) {
        auto v = static_cast<std::uint16_t>(get_le(p + 2 * i, 2));
        auto d = static_cast<std::uint16_t>(v - prev);
        prev = v;
        out[i] = static_cast<std::uint8_t>(d);
        out[n + i] = static_cast<std::uint8_t>(d >> 8);
    }
}

void sum_planes16(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint16_t value = from == 0 ? 0 : static_cast<std::uint16_t>(get_le(out + 2 * from - 2, 2));
    for (std::size_t i = from; i < n; ++i) {
        value = static_cast<std::uint16_t>(value + (p[i] | (p[n + i] << 8)));
        put_le(out + 2 * i, value, 2);
    }
}

void delta_planes64(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint64_t prev = from == 0 ? 0 : get_le(p + 8 * from - 8, 8);
    for (std::size_t i = from; i < n; ++i) {
        std::uint64_t v = get_le(p + 8 * i, 8);
        std::uint64_t d = v - prev;
        prev = v;
        for (std::size_t k = 0; k < 8; ++k)
            out[k * n + i] = static_cast<std::uint8_t>(d >> (8 * k));
    }
}

void sum_planes64(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t* out) {
    std::uint64_t value = from == 0 ? 0 : get_le(out + 8 * from - 8, 8);
    for (std::size_t i = from; i < n; ++i) {
        std::uint64_t d = 0;
        for (std::size_t k = 0; k < 8; ++k) d |= std::uint64_t{p[k * n + i]} << (8 * k);
        value += d;
        put_le(out + 8 * i, value, 8);
    }
}

#if defined(__SSE2__)

constexpr std::size_t kLanes = 16;  // values per step

__m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Byte interleaving of the register pairs that differ in bit `m` of their
// number: the top bit of the byte position becomes that bit, and the bit
// becomes the bottom of the byte position.
void interleave(__m128i (&r)[8], unsigned m) {
    for (unsigned j = 0; j < 8; ++j) {
        if ((j & (1u << m)) != 0) continue;
        __m128i x = r[j], y = r[j | (1u << m)];
        r[j] = _mm_unpacklo_epi8(x, y);
        r[j | (1u << m)] = _mm_unpackhi_epi8(x, y);
    }
}

std::size_t delta_planes16_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    const __m128i low = _mm_set1_epi16(0xFF);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const std::uint8_t* s = p + 2 * i;
        __m128i a = load(s), b = load(s + 16);
        __m128i before = i == 0 ? _mm_slli_si128(a, 2) : load(s - 2);
        __m128i d0 = _mm_sub_epi16(a, before), d1 = _mm_sub_epi16(b, load(s + 14));
        store(out + i, _mm_packus_epi16(_mm_and_si128(d0, low), _mm_and_si128(d1, low)));
        store(out + n + i, _mm_packus_epi16(_mm_srli_epi16(d0, 8), _mm_srli_epi16(d1, 8)));
    }
    return i;
}

std::size_t sum_planes16_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    __m128i carry = _mm_setzero_si128();  // the last value so far, in every lane
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        __m128i lo = load(p + i), hi = load(p + n + i);
        for (int half = 0; half < 2; ++half) {
            __m128i s = half == 0 ? _mm_unpacklo_epi8(lo, hi) : _mm_unpackhi_epi8(lo, hi);
            s = _mm_add_epi16(s, _mm_slli_si128(s, 2));
            s = _mm_add_epi16(s, _mm_slli_si128(s, 4));
            s = _mm_add_epi16(s, _mm_slli_si128(s, 8));
            store(out + 2 * i + 16 * half, _mm_add_epi16(s, carry));
            // Only this add waits for the previous registers.
            __m128i top = _mm_shufflehi_epi16(s, 0xFF);
            carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(top, top));
        }
    }
    return i;
}

// Register j holds values 2j and 2j+1; four interleavings leave byte k of
// the 16 values in register kPlaneRegister[k] (and three undo it).
constexpr unsigned kPlaneRegister[8] = {0, 4, 1, 5, 2, 6, 3, 7};

std::size_t delta_planes64_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const std::uint8_t* s = p + 8 * i;
        __m128i r[8];
        for (unsigned j = 0; j < 8; ++j) {
            __m128i v = load(s + 16 * j);
            __m128i before = i == 0 && j == 0 ? _mm_slli_si128(v, 8) : load(s + 16 * j - 8);
            r[j] = _mm_sub_epi64(v, before);
        }
        interleave(r, 2);
        interleave(r, 1);
        interleave(r, 0);
        interleave(r, 2);
        for (unsigned k = 0; k < 8; ++k) store(out + k * n + i, r[kPlaneRegister[k]]);
    }
    return i;
}

std::size_t sum_planes64_sse2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    __m128i carry = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        __m128i r[8];
        for (unsigned k = 0; k < 8; ++k) r[k] = load(p + k * n + i);
        interleave(r, 2);
        interleave(r, 1);
        interleave(r, 0);
        for (unsigned j = 0; j < 8; ++j) {
            __m128i s = _mm_add_epi64(r[j], _mm_slli_si128(r[j], 8));
            store(out + 8 * i + 16 * j, _mm_add_epi64(s, carry));
            carry = _mm_add_epi64(carry, _mm_unpackhi_epi64(s, s));
        }
    }
    return i;
}

#else

std::size_t delta_planes16_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t sum_planes16_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t delta_planes64_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}
std::size_t sum_planes64_sse2(const std::uint8_t*, std::size_t, std::uint8_t*) {
    return 0;
}

#endif

// The 8-byte filter of version-3 containers: the low words as one plane and
// the high words as another, each through the 32-bit filter, so no borrow
// between the halves. Read, never written. `planes` is overwritten.
void inverse_split_words(std::span<std::uint8_t> planes, std::uint8_t* out) {
    std::size_t n = planes.size() / 8;
    std::uint8_t* p = planes.data();
    std::memcpy(out + 8 * n, p + 8 * n, planes.size() % 8);
    // Low words into the back half of `out`, high words into the front of
    // `planes`, whose low plane is spent by then. Interleaving from the
    // front, value i is written over low words before i's, never after.
    inverse_delta_transpose({p, 4 * n}, out + 4 * n);
    inverse_delta_transpose({p + 4 * n, 4 * n}, p);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t value[8];
        std::memcpy(value, out + 4 * n + 4 * i, 4);
        std::memcpy(value + 4, p + 4 * i, 4);
        std::memcpy(out + 8 * i, value, 8);
    }
}

}  // namespace

bool int_width_known(unsigned width) {
    return width == 2 || width == 4 || width == 8;
}

void inverse_int_filter(unsigned width, bool split_words, std::span<std::uint8_t> planes,
                        std::uint8_t* out) {
    if (width == 4) return inverse_delta_transpose(planes, out);
    if (width == 8 && split_words) return inverse_split_words(planes, out);
    std::size_t n = planes.size() / width;
    const std::uint8_t* p = planes.data();
    if (width == 2) {
        sum_planes16(p, sum_planes16_sse2(p, n, out), n, out);
    } else {
        sum_planes64(p, sum_planes64_sse2(p, n, out), n, out);
    }
    if (planes.size() % width != 0) {
        std::memcpy(out + width * n, p + width * n, planes.size() % width);
    }
}

}  // namespace vesk::container::detail

namespace vesk::container {
namespace {

void check_width(unsigned width) {
    if (!detail::int_width_known(width)) {
        detail::fail(ErrorKind::invalid_argument,
                     "integers of " + std::to_string(width) + " bytes: 2, 4 or 8 are known");
    }
}

}  // namespace

void int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    check_width(width);
    if (width == 4) return detail::delta_transpose(in, out);
    std::size_t n = in.size() / width;
    const std::uint8_t* p = in.data();
    if (width == 2) {
        detail::delta_planes16(p, detail::delta_planes16_sse2(p, n, out), n, out);
    } else {
        detail::delta_planes64(p, detail::delta_planes64_sse2(p, n, out), n, out);
    }
    if (in.size() % width != 0) std::memcpy(out + width * n, p + width * n, in.size() % width);
}

void inverse_int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    check_width(width);
    // Without split words, the inverse does not write to its input.
    detail::inverse_int_filter(width, false, {const_cast<std::uint8_t*>(in.data()), in.size()},
                               out);
}

}  // namespace vesk::container

namespace vesk::container::steps {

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

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> input, int level) {
    detail::check_level(level);
    detail::Buffer frame;
    detail::Compressor(level).compress(input, frame, 0);
    return {frame.data(), frame.data() + frame.size()};
}

void zstd_decompress(std::span<const std::uint8_t> frame, std::uint8_t* out, std::size_t length) {
    detail::Decompressor().decompress(frame, out, length);
}

std::vector<std::uint8_t> stx_encode(std::span<const std::uint8_t> input, std::uint64_t max_entries,
                                     std::uint64_t sample_bytes) {
    detail::Buffer stream;
    detail::stx_encode(input, max_entries, sample_bytes, stream, detail::stx_room(input.size()));
    return {stream.data(), stream.data() + stream.size()};
}

vesk_status stx_zstd_decode(std::span<const std::uint8_t> frame, std::uint64_t stream_len,
                            std::uint8_t* out, std::uint64_t out_len, std::size_t chunk) {
    std::string complaint;
    return detail::Decompressor().stx_decode(frame, stream_len, out, out_len, complaint, chunk);
}

}  // namespace vesk::container::steps
