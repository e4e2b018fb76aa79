/*
 * vesk_native.h - lossless pre-compression transforms with a plain C interface.
 *
 * Two transforms, meant to sit in front of (and behind) a general-purpose
 * compressor such as Zstandard:
 *
 *   - Structured text: recurring identifier-like tokens are gathered into a
 *     dictionary of at most 254 entries and replaced by two-byte references,
 *     giving an "STX1" stream. Four decoders read it back: one-shot,
 *     two-channel, a streaming handle, and one that drives the host's own
 *     Zstandard streaming decompressor in bounded memory.
 *   - Integer arrays: delta coding plus byte-plane transposition of
 *     little-endian 32-bit words, and the exact inverse.
 *
 * Conventions shared by every function:
 *
 *   - The host owns every buffer. The library never keeps a pointer to a host
 *     buffer after a call returns. Output buffers must not overlap inputs.
 *   - Every function that returns a status checks its pointer arguments first:
 *     a null pointer returns STATUS_INVALID_ARGUMENT before any input is read
 *     or any memory is taken, even when the matching length is 0.
 *   - A stated length of a result (output_len of the decoders, stx_len) is
 *     exact: more or fewer bytes is STATUS_MALFORMED_INPUT. A capacity
 *     (output_cap, main_cap, index_cap) bounds a result whose length the
 *     library determines.
 *   - Outputs and out-parameters are written only on STATUS_OK, except by the
 *     streaming decoder and the Zstandard-driven decoder, which write decoded
 *     text as they go.
 *   - Threads: every function may be called from any number of threads at
 *     once. Calls on one StructuredTextDecoder handle must not overlap.
 *   - The library reads no environment variable or file and writes no log.
 *     Two conditions have no status and end the process with one line on
 *     standard error: working memory that cannot be obtained ("memory
 *     allocation of N bytes failed"; only the encoder's working memory, a
 *     dictionary's entries, a streaming decoder handle and the Zstandard-
 *     driven decoder's scratch buffer are ever asked for), and a failed
 *     internal check (including a host decompressor that reports writing
 *     past the buffer it was given). No stated length ends the process, however
 *     large: one that the stream does not decode to is STATUS_MALFORMED_INPUT.
 *   - No C++ exception ever crosses this interface.
 *
 * Lengths are size_t, which the library requires to be 64 bits wide.
 */
#ifndef VESK_NATIVE_H
#define VESK_NATIVE_H

#include <stddef.h>
#include <stdint.h>

/* Library version. The shared library's SONAME carries the major version:
 * a new major version may change this interface, a new minor one only adds. */
#define VESK_NATIVE_VERSION_MAJOR 0
#define VESK_NATIVE_VERSION_MINOR 1
#define VESK_NATIVE_VERSION_PATCH 0

/* The longest STX1 stream that vesk_structured_text_encode can produce for
 * an input of n bytes: every 0xFF byte of the text takes two bytes, a
 * dictionary is only kept when it makes the stream shorter, and the header
 * takes 6. An output_cap of this size never gives STATUS_OUTPUT_TOO_SMALL.
 * Valid for n below 2^62. */
#define VESK_STRUCTURED_TEXT_ENCODE_BOUND(n) ((size_t)(n)*2u + 6u)

/* The most text bytes an STX1 stream yields per stream byte: a reference
 * takes two stream bytes and stands for at most 64 text bytes. (In the main
 * channel of vesk_structured_text_split_channels a reference takes one byte,
 * so there the bound is twice this.) A stated text length beyond it cannot
 * be right, and a host may refuse it before allocating the text's buffer. */
#define VESK_STRUCTURED_TEXT_MAX_EXPANSION 32u

#if defined(__GNUC__) || defined(__clang__)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

/* The result of every function except the decoder's create and free. Only the
 * six values below are ever returned. */
typedef int32_t vesk_status;

enum {
    /* The operation succeeded; its outputs are written. */
    STATUS_OK = 0,
    /* A required pointer is null, or (vesk_structured_text_zstd_decode only)
     * chunk_size lies outside 1 to 16,777,216. Nothing was read or written. */
    STATUS_INVALID_ARGUMENT = 1,
    /* The input is not a valid STX1 stream or two-channel form, or it does not
     * decode to exactly the stated length; for the streaming decoder also a
     * text that would pass output_cap. */
    STATUS_MALFORMED_INPUT = 2,
    /* The result is valid but longer than the capacity the caller gave. */
    STATUS_OUTPUT_TOO_SMALL = 3,
    /* The host's create_fn returned null. */
    STATUS_DECOMPRESSOR_CREATE_FAILED = 4,
    /* The host's is_error_fn classed a result of init_fn, decompress_fn or
     * (after an otherwise successful decode) free_fn as an error. */
    STATUS_DECOMPRESSOR_FAILED = 5
};

/* ------------------------------------------------------------------------ */
/* Integer array filter                                                     */
/* ------------------------------------------------------------------------ */

/*
 * vesk_delta_transpose - delta-code little-endian 32-bit words and split the
 * differences into four byte planes.
 *
 * With n = len / 4 words w[0..n) read from input (any alignment), the
 * differences are d[0] = w[0] and d[i] = w[i] - w[i-1] (mod 2^32). output[i]
 * receives bits 0-7 of d[i], output[n+i] bits 8-15, output[2n+i] bits 16-23
 * and output[3n+i] bits 24-31. The len % 4 trailing bytes are copied
 * unchanged to the end. output must hold len bytes and must not overlap input.
 *
 * Returns STATUS_INVALID_ARGUMENT if input or output is null (len 0 included;
 * nothing written), otherwise writes exactly len bytes and returns STATUS_OK.
 */
VESK_API vesk_status vesk_delta_transpose(const uint8_t* input, size_t len, uint8_t* output);

/*
 * vesk_inverse_delta_transpose - the exact inverse of vesk_delta_transpose.
 *
 * Accepts any bytes of any length. Returns STATUS_INVALID_ARGUMENT if input or
 * output is null (nothing written), otherwise writes exactly len bytes and
 * returns STATUS_OK. output must not overlap input.
 */
VESK_API vesk_status vesk_inverse_delta_transpose(const uint8_t* input, size_t len,
                                                  uint8_t* output);

/* ------------------------------------------------------------------------ */
/* Structured text: encoder                                                 */
/* ------------------------------------------------------------------------ */

/*
 * vesk_structured_text_encode - encode any byte string as an STX1 stream.
 *
 * Tokens (3 to 64 bytes: a letter or underscore, then letters, digits or
 * underscores) are counted, those that save bytes are ranked, and at most
 * min(max_entries, 254) become the dictionary; every occurrence of a
 * dictionary token in the whole input is then written as a 2-byte reference,
 * and every byte 0xFF as 0xFF 0xFE.
 *
 * max_entries: 0 means no dictionary; values above 254 act as 254.
 * sample_bytes: 0, or any value not below input_len, counts the whole input;
 *   otherwise tokens are counted in three windows (head, middle, tail) holding
 *   about sample_bytes bytes, which bounds the counting cost on large inputs.
 *
 * The stream depends only on the input, max_entries and sample_bytes. For an
 * input without 0xFF bytes, output_cap = input_len + 6 always suffices; in
 * general input_len + 6 + (number of 0xFF bytes) does, and so does
 * VESK_STRUCTURED_TEXT_ENCODE_BOUND(input_len) without counting. The stream is built in
 * place in output; with output_cap below that, its length is found first (a
 * scan of the input outside the sample windows when sampling), and output is
 * written only if it fits.
 *
 * The working memory (token tables and a log of the counted tokens) grows with
 * the text and is kept by the calling thread for its next call, up to 64 MiB;
 * it is freed when the thread ends.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT  input, output or output_len is null; nothing written.
 *   STATUS_OUTPUT_TOO_SMALL  the stream is longer than output_cap; neither
 *                            output nor *output_len is written (the needed
 *                            length is not reported).
 *   STATUS_OK                the stream is in output[0 .. *output_len).
 */
VESK_API vesk_status vesk_structured_text_encode(const uint8_t* input, size_t input_len,
                                                 size_t max_entries, size_t sample_bytes,
                                                 uint8_t* output, size_t output_cap,
                                                 size_t* output_len);

/* ------------------------------------------------------------------------ */
/* Structured text: one-shot and two-channel decoders                       */
/* ------------------------------------------------------------------------ */

/*
 * vesk_structured_text_decode - decode a complete STX1 stream held in one
 * buffer.
 *
 * output_len is the exact length of the text (store it beside the stream);
 * output must hold that many bytes. The whole stream is checked first, for
 * validity and for the length it decodes to, and only then decoded straight
 * into output; output is written only on success. Working memory is the
 * dictionary's entry views (at most about 4 KiB), whatever output_len.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT  input or output is null; nothing read or written.
 *   STATUS_MALFORMED_INPUT   not a valid STX1 stream, or it does not decode to
 *                            exactly output_len bytes; output untouched.
 *   STATUS_OK                output[0 .. output_len) holds the text.
 */
VESK_API vesk_status vesk_structured_text_decode(const uint8_t* input, size_t input_len,
                                                 uint8_t* output, size_t output_len);

/*
 * vesk_structured_text_split_channels - split a complete STX1 stream into a
 * main channel (header, dictionary, and the body without the code byte that
 * follows each 0xFF) and an index channel (those code bytes, in order).
 * main length + index length = input_len. Hosts may store or compress the two
 * channels separately. The stream is checked in full first, which gives both
 * lengths; then the channels are written straight into main_out and
 * index_out, with no working memory but the dictionary's entry views.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT  input, main_out, main_len, index_out or index_len
 *                            is null; nothing read or written.
 *   STATUS_MALFORMED_INPUT   not a valid STX1 stream (checked in full, before
 *                            any capacity); nothing written.
 *   STATUS_OUTPUT_TOO_SMALL  a channel is longer than its capacity; nothing
 *                            written, lengths included.
 *   STATUS_OK                both channels and both lengths written.
 * The main channel never exceeds input_len bytes and the index channel never
 * exceeds input_len / 2 bytes.
 */
VESK_API vesk_status vesk_structured_text_split_channels(const uint8_t* input, size_t input_len,
                                                         uint8_t* main_out, size_t main_cap,
                                                         size_t* main_len, uint8_t* index_out,
                                                         size_t index_cap, size_t* index_len);

/*
 * vesk_structured_text_decode_channels - decode the text straight from the
 * two channels made by vesk_structured_text_split_channels, with the exact
 * text length output_len. Gives the same bytes as vesk_structured_text_decode
 * on the unsplit stream.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT  main, index or output is null; nothing read or written.
 *   STATUS_MALFORMED_INPUT   invalid main channel, channels that disagree (an
 *                            escape without a code, codes left over, a code
 *                            that names no entry), or a text of a length other
 *                            than output_len; output untouched.
 *   STATUS_OK                output[0 .. output_len) holds the text.
 * As in vesk_structured_text_decode, the channels are checked in full before
 * output is written, and working memory is the dictionary's entry views.
 */
VESK_API vesk_status vesk_structured_text_decode_channels(const uint8_t* main, size_t main_len,
                                                          const uint8_t* index, size_t index_len,
                                                          uint8_t* output, size_t output_len);

/* ------------------------------------------------------------------------ */
/* Structured text: streaming decoder                                       */
/* ------------------------------------------------------------------------ */

/* Opaque streaming decoder state. Owned by the host between create and free. */
typedef struct StructuredTextDecoder StructuredTextDecoder;

/*
 * vesk_structured_text_decoder_create - a fresh decoder for a text of exactly
 * output_len bytes (0 included). Never returns null; the host must pass the
 * handle to vesk_structured_text_decoder_free exactly once.
 */
VESK_API StructuredTextDecoder* vesk_structured_text_decoder_create(size_t output_len);

/*
 * vesk_structured_text_decoder_update - feed the next piece of the stream
 * (any size, split anywhere).
 *
 * output is the start of the one buffer that receives the whole text and
 * output_cap its capacity counted from that start: pass the same buffer on
 * every call. Decoded bytes are written as soon as they are known, at their
 * final offsets, and stay there even after a later failure.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT  decoder, input or output is null; the decoder is
 *                            left exactly as it was.
 *   STATUS_MALFORMED_INPUT   the stream breaks a format rule, or the text would
 *                            pass output_len or output_cap. The decoder is now
 *                            failed and every later update and finish fails.
 *   STATUS_OK                the piece was consumed.
 */
VESK_API vesk_status vesk_structured_text_decoder_update(StructuredTextDecoder* decoder,
                                                         const uint8_t* input, size_t input_len,
                                                         uint8_t* output, size_t output_cap);

/*
 * vesk_structured_text_decoder_finish - tell whether the stream fed so far is
 * complete and decoded to exactly output_len bytes. Changes nothing; may be
 * called any number of times, also between updates.
 *
 * Returns STATUS_INVALID_ARGUMENT for a null decoder, STATUS_MALFORMED_INPUT
 * for a failed decoder or an incomplete stream (header, dictionary or escape
 * pair cut short, or fewer than output_len bytes decoded), else STATUS_OK.
 */
VESK_API vesk_status vesk_structured_text_decoder_finish(const StructuredTextDecoder* decoder);

/* vesk_structured_text_decoder_free - release a decoder in any state. A null
 * decoder is ignored. */
VESK_API void vesk_structured_text_decoder_free(StructuredTextDecoder* decoder);

/* ------------------------------------------------------------------------ */
/* Structured text: decoder driving the host's Zstandard decompressor       */
/* ------------------------------------------------------------------------ */

/* Laid out like ZSTD_inBuffer. */
typedef struct vesk_in_buffer {
    const void* src; /* start of the compressed bytes */
    size_t size;     /* number of compressed bytes */
    size_t pos;      /* bytes consumed so far */
} vesk_in_buffer;

/* Laid out like ZSTD_outBuffer. */
typedef struct vesk_out_buffer {
    void* dst;   /* start of the scratch buffer */
    size_t size; /* its capacity */
    size_t pos;  /* bytes written by the latest call */
} vesk_out_buffer;

/* The five host functions, with the roles of ZSTD_createDStream,
 * ZSTD_freeDStream, ZSTD_initDStream, ZSTD_decompressStream and ZSTD_isError.
 * A host linking Zstandard passes those functions, cast to these types. */
typedef void* (*vesk_decompressor_create_fn)(void);
typedef size_t (*vesk_decompressor_free_fn)(void* context);
typedef size_t (*vesk_decompressor_init_fn)(void* context);
typedef size_t (*vesk_decompressor_decompress_fn)(void* context, vesk_out_buffer* output,
                                                  vesk_in_buffer* input);
typedef uint32_t (*vesk_decompressor_is_error_fn)(size_t result);

/*
 * vesk_structured_text_zstd_decode - decode a text straight from one
 * Zstandard frame whose content is an STX1 stream of exactly stx_len bytes
 * that decodes to exactly output_len bytes.
 *
 * The frame is decompressed chunk by chunk into a scratch buffer of
 * min(max(stx_len, 1), chunk_size) bytes, and every chunk is decoded at once
 * into output, so working memory is bounded by chunk_size plus the dictionary
 * (about 17 KiB), whatever the text's length.
 *
 * Host functions are called on the calling thread in this order: create_fn
 * once; init_fn once; decompress_fn one or more times, each followed by
 * is_error_fn on its result; free_fn exactly once and last (never after a
 * failed create_fn). Nothing is called on invalid arguments.
 *
 * Returns:
 *   STATUS_INVALID_ARGUMENT            input or output null, chunk_size outside
 *                                      1 to 16,777,216, or a null function.
 *   STATUS_DECOMPRESSOR_CREATE_FAILED  create_fn returned null.
 *   STATUS_DECOMPRESSOR_FAILED         is_error_fn classed the result of
 *                                      init_fn, decompress_fn, or (after an
 *                                      otherwise successful decode) free_fn as
 *                                      an error.
 *   STATUS_MALFORMED_INPUT             not exactly one frame, a content length
 *                                      other than stx_len, an invalid STX1
 *                                      stream, a text of a length other than
 *                                      output_len, or a stalled decompressor.
 *   STATUS_OK                          output[0 .. output_len) holds the text.
 * After a failure, a prefix of the text may stand in output; never more than
 * output_len bytes are written.
 */
VESK_API vesk_status vesk_structured_text_zstd_decode(
    const uint8_t* input, size_t input_len, size_t stx_len, uint8_t* output, size_t output_len,
    size_t chunk_size, vesk_decompressor_create_fn create_fn, vesk_decompressor_free_fn free_fn,
    vesk_decompressor_init_fn init_fn, vesk_decompressor_decompress_fn decompress_fn,
    vesk_decompressor_is_error_fn is_error_fn);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_NATIVE_H */
