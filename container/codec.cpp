// For ZSTD_createDCtx_advanced: the decoder's window in huge pages.
#define ZSTD_STATIC_LINKING_ONLY
#include "codec.hpp"

#include <sys/mman.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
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

// Returns the context that stx_decode lent on this thread; outside such a call the pointer is
// null.
void* lent_create() {
    return t_lent_context;
}

std::size_t lent_free(void*) {
    return 0;  // the context stays with its Decompressor
}

// Drops whatever an earlier, perhaps failed, stream left half read, and keeps the parameters and
// allocated buffers for the next frame.
std::size_t lent_init(void* context) {
    return ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(context), ZSTD_reset_session_only);
}

// libzstd moves the positions in its own buffer structs, so they are copied back; without that the
// driver would see no progress.
std::size_t recording_decompress(void* context, vesk_out_buffer* output, vesk_in_buffer* input) {
    ZSTD_outBuffer out{output->dst, output->size, output->pos};
    ZSTD_inBuffer in{input->src, input->size, input->pos};
    std::size_t result = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(context), &out, &in);
    output->pos = out.pos;
    input->pos = in.pos;
    // Keeps the first error, as a later one may only be its consequence; stx_decode builds its
    // message from this.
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

// Reserves room for the pointer slot and the worst alignment gap. With 8-byte pointers and a small
// piece, raw at 1008 makes start 1016 and the piece 1024, with raw stored at 1016. The piece
// begins at most 8 + 63 bytes after raw, so its size still fits behind it.
void* window_alloc(void*, std::size_t size) {
    bool huge = size >= kHugePage / 2;
    std::size_t align = huge ? kHugePage : kPieceAlign;
    // Whole huge pages, so that the range given to madvise ends on a huge-page boundary inside the
    // allocation.
    if (huge) size = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* raw = std::malloc(size + align + sizeof(void*));
    if (raw == nullptr) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    auto piece = reinterpret_cast<void*>((start + align - 1) / align * align);
    static_cast<void**>(piece)[-1] = raw;
    // Only advice, so the result is ignored: where the kernel refuses, the piece works with
    // ordinary pages.
    if (huge) ::madvise(piece, size, MADV_HUGEPAGE);
    return piece;
}

void window_free(void*, void* piece) {
    // The piece is not the address malloc returned, so it cannot be freed directly; the slot
    // before it holds the right one. Null has no slot.
    if (piece != nullptr) std::free(static_cast<void**>(piece)[-1]);
}

// Null when the allocation fails, which Decompressor's constructor turns into bad_alloc. The
// context remembers both functions, so ZSTD_freeDCtx later goes through window_free.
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
    // libzstd accepts null here, so a slot that was never filled, or whose context is out with an
    // owner, needs no test.
    ~KeptContexts() {
        ZSTD_freeCCtx(cctx);
        ZSTD_freeDCtx(dctx);
    }
};
// A constructor empties the slot as it takes the context, and the deleter fills it only when
// empty, so two live owners never share a context.
thread_local KeptContexts t_kept;

// The stream buffer of stx_decode_whole, kept with the thread; never above
// kWholeStream.
thread_local Buffer t_stream;

}  // namespace

// The size is taken now, after the work, since tables grow with level and input. Of two small
// contexts given back on one thread, the first fills the slot and the second is freed.
void Compressor::Free::operator()(ZSTD_CCtx* c) const {
    if (t_kept.cctx == nullptr && ZSTD_sizeof_CCtx(c) <= kKeptContextBytes) {
        t_kept.cctx = c;
        return;
    }
    ZSTD_freeCCtx(c);
}

// A context whose streaming window grew past the limit is freed; a smaller one goes to the thread
// that destroys its owner, if that thread's slot is empty.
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
    // A kept context still has its previous owner's level, so the parameters are reset along with
    // the session.
    ZSTD_CCtx_reset(cctx_.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level);
    // check_frame refuses a frame without this checksum.
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1);
}

// Makes room for the worst case, compresses in place and then trims. The whole input is known in
// one call, so libzstd writes its length in the frame header, where check_frame looks for it.
void Compressor::compress(std::span<const std::uint8_t> input, Buffer& out, std::size_t offset) {
    out.resize(offset + ZSTD_compressBound(input.size()));
    std::size_t n = ZSTD_compress2(cctx_.get(), out.data() + offset, out.size() - offset,
                                   non_null(input.data()), input.size());
    if (ZSTD_isError(n)) throw std::bad_alloc();  // the only failure with a bound-sized output
    // With an offset of 40 and a frame of 120 bytes, `out` ends at 160.
    out.resize(offset + n);
}

Decompressor::Decompressor()
    : dctx_(t_kept.dctx != nullptr ? std::exchange(t_kept.dctx, nullptr) : new_dctx()) {
    if (!dctx_) throw std::bad_alloc();
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
}

void Decompressor::decompress(std::span<const std::uint8_t> frame, std::uint8_t* out,
                              std::size_t length) {
    // Gives libzstd a real address when `out` is null, which is valid only with a length of 0.
    std::uint8_t none = 0;
    std::size_t n = ZSTD_decompressDCtx(dctx_.get(), out == nullptr ? &none : out, length,
                                        frame.data(), frame.size());
    if (ZSTD_isError(n)) corrupt(zstd_complaint(n));
    // Content longer than `length` has already failed as a libzstd error for want of room, so this
    // catches a shorter one.
    if (n != length)
        corrupt("the frame holds " + std::to_string(n) + " bytes, not " + std::to_string(length));
}

// The callbacks get no pointer to this object, so the context and the first error travel through
// thread-locals; the callbacks must run on the calling thread.
vesk_status Decompressor::stx_decode(std::span<const std::uint8_t> frame, std::uint64_t stx_len,
                                     std::uint8_t* out, std::uint64_t out_len,
                                     std::string& complaint, std::size_t chunk) {
    t_lent_context = dctx_.get();
    // Otherwise an error from an earlier call could be given as the reason for this one's failure.
    t_zstd_error = 0;
    std::uint8_t none = 0;
    vesk_status status = vesk_structured_text_zstd_decode(
        non_null(frame.data()), frame.size(), stx_len, out == nullptr ? &none : out, out_len, chunk,
        lent_create, lent_free, lent_init, recording_decompress, is_error);
    t_lent_context = nullptr;
    // Without a libzstd error the status stands alone, and `complaint` stays as it was.
    if (status != STATUS_OK && t_zstd_error != 0) complaint = zstd_complaint(t_zstd_error);
    return status;
}

vesk_status Decompressor::stx_decode_whole(std::span<const std::uint8_t> frame,
                                           std::uint64_t stx_len, std::uint8_t* out,
                                           std::uint64_t out_len) {
    t_stream.resize(stx_len);
    // Throws unless the frame gives exactly stx_len bytes, so the decoder below never reads what
    // an earlier call left in the kept buffer.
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
    // Four bytes of magic and the descriptor, which is read as frame[4] below.
    if (frame.size() < 5) truncated("the frame ends inside its header");
    std::uint64_t magic = get_le(frame.data(), 4);
    // Sixteen magic numbers, 0x184D2A50 to 0x184D2A5F, mark skippable frames, so the low four bits
    // are masked off.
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
    // Finds the frame's end by walking its block headers, without decoding the content. Running
    // out of input on the way counts as truncation, other errors as damage.
    std::size_t length = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(length)) {
        if (ZSTD_getErrorCode(length) == ZSTD_error_srcSize_wrong)
            truncated("the frame ends early");
        corrupt(zstd_complaint(length));
    }
    // The length found is never more than the input, so the subtraction cannot wrap: a 90-byte
    // frame in 100 bytes leaves 10 unexpected.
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
    // An ordinary answer, not an error. `out` then still has `limit` bytes, and its contents are
    // no stream.
    if (s == STATUS_OUTPUT_TOO_SMALL) return false;
    if (s != STATUS_OK) {
        fail(ErrorKind::invalid_argument, "the encoder reported " + status_text(s));
    }
    out.resize(length);
    return true;
}

}  // namespace vesk::container::detail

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
    // Refuses a bad level before a context is taken; the constructor does not look at what libzstd
    // says to it.
    detail::check_level(level);
    detail::Buffer frame;
    detail::Compressor(level).compress(input, frame, 0);
    return {frame.data(), frame.data() + frame.size()};
}

void zstd_decompress(std::span<const std::uint8_t> frame, std::uint8_t* out, std::size_t length) {
    // The temporary gives its context back at the end of the statement, so the next call on this
    // thread can reuse it.
    detail::Decompressor().decompress(frame, out, length);
}

std::vector<std::uint8_t> stx_encode(std::span<const std::uint8_t> input, std::uint64_t max_entries,
                                     std::uint64_t sample_bytes) {
    detail::Buffer stream;
    // The result can be ignored, because stx_room leaves space for the longest stream.
    detail::stx_encode(input, max_entries, sample_bytes, stream, detail::stx_room(input.size()));
    return {stream.data(), stream.data() + stream.size()};
}

vesk_status stx_zstd_decode(std::span<const std::uint8_t> frame, std::uint64_t stream_len,
                            std::uint8_t* out, std::uint64_t out_len, std::size_t chunk) {
    std::string complaint;
    return detail::Decompressor().stx_decode(frame, stream_len, out, out_len, complaint, chunk);
}

}  // namespace vesk::container::steps
