// Runs one stream through all four decoders over guarded buffers and reports
// each verdict and text, so targets can hold them to one another.
#pragma once

#include <zstd.h>

#include <vector>

#include "fuzz_support.hpp"
#include "vesk_native.h"

namespace vesk_fuzz {

// A host that keeps one decompression context for the whole fuzzing run, as
// a server would: creating a context per call would dominate each run.
inline ZSTD_DStream* cached_dstream() {
    // Created on the first call and kept until the process ends, so every decode in the run shares
    // this one context.
    static ZSTD_DStream* stream = ZSTD_createDStream();
    return stream;
}
inline void* pooled_create() {
    return cached_dstream();
}
// Returning 0 reports success while leaving the context alive. Really freeing it would leave the
// static pointer in cached_dstream dangling for the next decode.
inline std::size_t pooled_free(void*) {
    return 0;
}
// Starts a new session on the shared context, so a frame abandoned halfway by an earlier decode
// leaves nothing behind for this one.
inline std::size_t pooled_init(void* context) {
    return ZSTD_initDStream(static_cast<ZSTD_DStream*>(context));
}
inline std::size_t pooled_decompress(void* context, vesk_out_buffer* output,
                                     vesk_in_buffer* input) {
    // The casts need both vesk buffer structs to have the layout of zstd's own, since zstd reads
    // the sizes and advances the positions through these pointers.
    return ZSTD_decompressStream(static_cast<ZSTD_DStream*>(context),
                                 reinterpret_cast<ZSTD_outBuffer*>(output),
                                 reinterpret_cast<ZSTD_inBuffer*>(input));
}
inline std::uint32_t pooled_is_error(std::size_t result) {
    return ZSTD_isError(result);
}

inline vesk_status pooled_zstd_decode(const std::uint8_t* frame, std::size_t frame_len,
                                      std::size_t stx_len, std::uint8_t* output,
                                      std::size_t output_len, std::size_t chunk_size) {
    return vesk_structured_text_zstd_decode(frame, frame_len, stx_len, output, output_len,
                                            chunk_size, pooled_create, pooled_free, pooled_init,
                                            pooled_decompress, pooled_is_error);
}

// One compression context for the whole run, for the same reason.
inline std::size_t compress_frame(const std::uint8_t* bytes, std::size_t length,
                                  std::vector<std::uint8_t>& frame) {
    static ZSTD_CCtx* context = ZSTD_createCCtx();
    // compressBound is the worst case for this length, so compression cannot fail for lack of
    // room. The vector keeps that size afterwards; only the returned count of bytes is the frame.
    frame.resize(ZSTD_compressBound(length));
    const std::size_t frame_len =
        ZSTD_compressCCtx(context, frame.data(), frame.size(), bytes, length, 1);
    // zstd returns errors as huge size_t values, so the result must be checked before it serves as
    // a length.
    VESK_FUZZ_ASSERT(!ZSTD_isError(frame_len));
    return frame_len;
}

struct DecoderVerdict {
    vesk_status status;
    std::vector<std::uint8_t> text;  // on STATUS_OK
};

struct AllVerdicts {
    DecoderVerdict one_shot, channels, streaming, compressed;
};

// Copies the text out because the guarded output ends with the caller's block. On failure the text
// stays empty, which lets same() compare failed verdicts by status alone.
inline DecoderVerdict keep(vesk_status status, GuardedBuffer& output) {
    DecoderVerdict verdict{status, {}};
    if (status == STATUS_OK) verdict.text.assign(output.data(), output.data() + output.size());
    return verdict;
}

// `piece_seed` picks the streaming decoder's piece sizes; `chunk_size` the
// compressed-stream decoder's scratch size.
inline AllVerdicts decode_all_ways(const std::uint8_t* stream_bytes, std::size_t stream_len,
                                   std::size_t output_len, std::uint64_t piece_seed,
                                   std::size_t chunk_size) {
    AllVerdicts all;
    GuardedBuffer stream(stream_bytes, stream_len);
    {
        GuardedBuffer output(output_len);
        all.one_shot =
            keep(vesk_structured_text_decode(stream.data(), stream_len, output.data(), output_len),
                 output);
    }
    {
        GuardedBuffer main_channel(stream_len), index_channel(stream_len);
        std::size_t main_len = 0, index_len = 0;
        vesk_status status = vesk_structured_text_split_channels(
            stream.data(), stream_len, main_channel.data(), stream_len, &main_len,
            index_channel.data(), stream_len, &index_len);
        GuardedBuffer output(output_len);
        // A failed split is itself the channel decoder's verdict, and the decode is skipped.
        if (status == STATUS_OK) {
            // The split's buffers have stream_len bytes each, usually more than the channel fills.
            // Copies of the exact length make a read past a channel's end leave its buffer instead
            // of landing in slack.
            GuardedBuffer main_exact(main_channel.data(), main_len);
            GuardedBuffer index_exact(index_channel.data(), index_len);
            status = vesk_structured_text_decode_channels(main_exact.data(), main_len,
                                                          index_exact.data(), index_len,
                                                          output.data(), output_len);
        }
        all.channels = keep(status, output);
    }
    {
        GuardedBuffer output(output_len);
        StructuredTextDecoder* decoder = vesk_structured_text_decoder_create(output_len);
        // Xorshift never leaves zero, so the low bit is forced on; seeds 6 and 7 thus give the
        // same pieces.
        std::uint64_t state = piece_seed | 1;
        std::size_t position = 0;
        vesk_status status = STATUS_OK;
        while (position < stream_len && status == STATUS_OK) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // A multiple of 5 gives an empty piece, anything else 1 to 97 bytes: if state >> 8 is
            // 200, the piece is 200 % 97 + 1 = 7. An empty piece leaves position alone, but state
            // still moves on.
            std::size_t piece = state % 5 == 0 ? 0 : 1 + (state >> 8) % 97;
            if (piece > stream_len - position) piece = stream_len - position;
            // Each piece lives in its own buffer for one update only, so the decoder has to carry
            // over whatever it still needs from earlier pieces.
            GuardedBuffer chunk(stream.data() + position, piece);
            status = vesk_structured_text_decoder_update(decoder, chunk.data(), piece,
                                                         output.data(), output_len);
            position += piece;
        }
        // Only finish can tell that the stream stopped too early. An empty stream skips the loop
        // and gets its verdict here alone.
        if (status == STATUS_OK) status = vesk_structured_text_decoder_finish(decoder);
        vesk_structured_text_decoder_free(decoder);
        all.streaming = keep(status, output);
    }
    {
        std::vector<std::uint8_t> frame;
        const std::size_t frame_len = compress_frame(stream.data(), stream_len, frame);
        GuardedBuffer input(frame.data(), frame_len);
        GuardedBuffer output(output_len);
        all.compressed = keep(pooled_zstd_decode(input.data(), frame_len, stream_len, output.data(),
                                                 output_len, chunk_size),
                              output);
    }
    return all;
}

inline bool same(const DecoderVerdict& a, const DecoderVerdict& b) {
    return a.status == b.status && a.text == b.text;
}

}  // namespace vesk_fuzz
