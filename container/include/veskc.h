/*
 * veskc.h - the .vesk container as a C library (libveskc).
 *
 * Reads and writes the same .vesk containers as the vesk command and the
 * Python package, byte for byte for the same options. Three ways in, from
 * the simplest:
 *
 *   1. Whole buffers: veskc_compress, veskc_decompress, veskc_verify.
 *   2. Streaming, push style: the host gives input and takes output in pieces
 *      of any size (veskc_pack_stream, veskc_unpack_stream); no files, no
 *      callbacks, so sockets and async runtimes drive it directly.
 *   3. Random access: the original bytes at any offset of a container the
 *      host can read at any offset (veskc_range_*), decoding only the blocks
 *      a read touches; also the container's layout without decompressing.
 *
 * Conventions shared by every function:
 *
 *   - Plain C99. No C++ exception ever crosses this interface; every failure
 *     is a status (veskc_status) with a message naming what was wrong.
 *   - The host owns every buffer it passes. The library keeps no pointer to
 *     a host buffer after a call returns (the range reader keeps the host's
 *     read_at function and its user pointer, nothing else).
 *   - Out-parameters are written only on VESKC_OK, except where a function
 *     says otherwise (the streaming calls move their positions as they go).
 *   - Null pointers: a NULL where a pointer is needed gives
 *     VESKC_INVALID_ARGUMENT before anything is read. A data pointer with a
 *     size of 0 may be NULL (an empty slice of many languages is one).
 *     Options may always be NULL (the defaults); so may every veskc_error*.
 *   - Threads: every function may be called from any number of threads at
 *     once, except that calls on one context (veskc_pack_ctx,
 *     veskc_unpack_ctx, veskc_range) must not overlap. A context may be used
 *     by different threads one after another (a goroutine that moves between
 *     OS threads is fine). Inside, the library runs its own worker threads,
 *     capped by the `threads` options.
 *   - Memory that cannot be had is VESKC_NO_MEMORY; the library never ends
 *     the process for it.
 *
 * Messages. The simple calls and veskc_*_open/create take an optional
 * `veskc_error* err`: on failure its status and message are filled in (the
 * host's own memory, so the message is safe whatever thread the next call
 * runs on); on success it is left alone. Contexts keep their last message
 * (veskc_pack_ctx_error, ...), valid until the next call on the context.
 */
#ifndef VESKC_H
#define VESKC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESKC_VERSION_MAJOR 0
#define VESKC_VERSION_MINOR 1
#define VESKC_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH; the SONAME is libveskc.so.MAJOR. */
#define VESKC_VERSION_NUMBER \
    (VESKC_VERSION_MAJOR * 10000 + VESKC_VERSION_MINOR * 100 + VESKC_VERSION_PATCH)

/* ------------------------------------------------------------------------ */
/* Statuses and messages                                                    */
/* ------------------------------------------------------------------------ */

/* The values are fixed: new statuses are only ever added at the end. */
typedef enum {
    VESKC_OK = 0,
    VESKC_INVALID_ARGUMENT = 1, /* a NULL pointer, an option out of range, a call out of order */
    VESKC_NOT_CONTAINER = 2,    /* the data does not start like a .vesk container */
    VESKC_UNSUPPORTED = 3,      /* a container version (or width) this library does not read */
    VESKC_TRUNCATED = 4,        /* the data ends early */
    VESKC_CORRUPT = 5,          /* anything else wrong with the data, checksums included */
    VESKC_LIMIT = 6,            /* valid data needing more memory or output than allowed */
    VESKC_DST_TOO_SMALL = 7,    /* veskc_compress: the container does not fit dst_capacity */
    VESKC_WRONG_SIZE = 8,       /* veskc_decompress: the original is not dst_size bytes */
    VESKC_IO = 9,               /* the host's read_at failed, or reading a file descriptor */
    VESKC_NO_MEMORY = 10,       /* memory or a thread could not be had */
    VESKC_INTERNAL = 11,        /* a broken internal check; please report it */
    /* Never returned: makes any int a value of the type, as a binding may
     * pass one to veskc_status_name. */
    VESKC_STATUS_INT_RANGE_ = 0x7FFFFFFF
} veskc_status;

/* The status's name ("VESKC_CORRUPT"); static text, never NULL ("unknown
 * status" for a value not above). */
const char* veskc_status_name(veskc_status status);

#define VESKC_MESSAGE_SIZE 256

/* What a failed call says, in the host's memory. `message` is always
 * NUL-terminated, cut to VESKC_MESSAGE_SIZE - 1 bytes. */
typedef struct veskc_error {
    veskc_status status;
    char message[VESKC_MESSAGE_SIZE];
} veskc_error;

/* ------------------------------------------------------------------------ */
/* Versions                                                                 */
/* ------------------------------------------------------------------------ */

/* The library's version, as VESKC_VERSION_NUMBER and as "MAJOR.MINOR.PATCH"
 * (static text). A host compares them with the header's macros to find the
 * library it was built against. */
unsigned veskc_version_number(void);
const char* veskc_version_string(void);

/* The newest container format version this library writes (it writes 2 for
 * text and 4-byte ints, 3 for 2-byte ints, this for 8-byte ints) and reads:
 * it reads every version from 1 to this. */
int veskc_format_version(void);

/* ------------------------------------------------------------------------ */
/* Options                                                                  */
/* ------------------------------------------------------------------------ */

/* Options are plain structs whose first field is their own size, filled by
 * an _init function with the library's defaults. A struct is one call for a
 * host and one layout for a binding (no setter per field); `struct_size`
 * lets a later version add fields at the end: the library reads only the
 * first struct_size bytes and takes defaults for the rest, and refuses
 * (VESKC_INVALID_ARGUMENT) a larger struct whose unknown fields are not 0.
 * Every function that takes options accepts NULL for the defaults. */

/* transform */
#define VESKC_TRANSFORM_AUTO 0   /* per block, kept only when it makes the block smaller */
#define VESKC_TRANSFORM_ALWAYS 1 /* every block transformed */
#define VESKC_TRANSFORM_NEVER 2  /* Zstandard alone */

typedef struct veskc_pack_options {
    size_t struct_size; /* sizeof(veskc_pack_options), set by _init */
    int32_t level;      /* Zstandard level (default 3) */
    uint32_t transform; /* VESKC_TRANSFORM_* (default AUTO) */
    /* 0: text, through the structured-text transform (default); 2, 4 or 8:
     * little-endian integers of that many bytes through the delta filter. */
    uint32_t int_width;
    uint32_t threads;    /* workers; 0 (default): one per available core; at most 256 */
    uint64_t block_size; /* bytes per block, 1 MiB to 128 MiB (default 32 MiB); a
                            multiple of int_width for integers */
    /* Advanced, text only: the dictionary limit (default 254) and the bytes
     * of each block in which tokens are counted (default 4 MiB; 0: all). */
    uint64_t max_entries;
    uint64_t sample_bytes;
} veskc_pack_options;

typedef struct veskc_unpack_options {
    size_t struct_size; /* sizeof(veskc_unpack_options), set by _init */
    uint32_t threads;   /* workers; 0 (default): one per available core */
    uint32_t reserved;  /* 0 */
    /* Most memory a reader may take (default 768 MiB): workers are capped to
     * fit, and a container whose blocks need more for one worker is refused
     * with VESKC_LIMIT before any block is read. */
    uint64_t memory_limit;
    /* 0 (default): none. Otherwise a container holding more original bytes
     * is refused with VESKC_LIMIT before the block that would pass it is
     * decoded. */
    uint64_t max_output;
} veskc_unpack_options;

/* Fill `options` with the defaults (struct_size included). NULL is ignored. */
void veskc_pack_options_init(veskc_pack_options* options);
void veskc_unpack_options_init(veskc_unpack_options* options);

/* ------------------------------------------------------------------------ */
/* 1. Whole buffers                                                         */
/* ------------------------------------------------------------------------ */

/* The most bytes veskc_compress can write for `src_size` bytes of input with
 * these options (NULL: defaults), whatever the input. 0 when the options are
 * invalid (then `err` says why). */
uint64_t veskc_compress_bound(uint64_t src_size, const veskc_pack_options* options,
                              veskc_error* err);

/* Packs `src` into a container in `dst` and sets *written to its length.
 * Runs up to `threads` workers and returns when done; memory: about
 * block_size x (threads + 2) plus the container being built.
 * Statuses: OK, INVALID_ARGUMENT (NULLs, options: the message names the
 * option), DST_TOO_SMALL (dst_capacity below the container: nothing useful
 * in dst; veskc_compress_bound is always enough), NO_MEMORY, INTERNAL. */
veskc_status veskc_compress(void* dst, size_t dst_capacity, size_t* written, const void* src,
                            size_t src_size, const veskc_pack_options* options, veskc_error* err);

/* The original size of the container in `src`, from its header and index,
 * without decompressing (the index is checked against its checksum; the
 * blocks are not). Statuses: OK, INVALID_ARGUMENT, NOT_CONTAINER,
 * UNSUPPORTED, TRUNCATED, CORRUPT, NO_MEMORY. */
veskc_status veskc_decompressed_size(const void* src, size_t src_size, uint64_t* size,
                                     veskc_error* err);

/* Unpacks the container in `src` into `dst`, which must be exactly the
 * original size (veskc_decompressed_size). Every block's checksum, the
 * index and the footer are checked. On a failure dst may hold part of the
 * text. Statuses: OK, INVALID_ARGUMENT, WRONG_SIZE (the container holds
 * another size: nothing is decoded), NOT_CONTAINER, UNSUPPORTED, TRUNCATED,
 * CORRUPT, LIMIT, NO_MEMORY, INTERNAL. */
veskc_status veskc_decompress(void* dst, size_t dst_size, const void* src, size_t src_size,
                              const veskc_unpack_options* options, veskc_error* err);

/* Decodes the container in `src` and checks everything as veskc_decompress
 * does, writing nothing; memory is the reader's, not the original's.
 * Statuses: those of veskc_decompress but WRONG_SIZE. */
veskc_status veskc_verify(const void* src, size_t src_size, const veskc_unpack_options* options,
                          veskc_error* err);

/* ------------------------------------------------------------------------ */
/* 2. Streaming                                                             */
/* ------------------------------------------------------------------------ */

/* Input and output of a streaming call: the library reads src[pos..size)
 * and writes dst[pos..size), moving `pos` by what it took or gave. */
typedef struct veskc_in {
    const void* src;
    size_t size;
    size_t pos;
} veskc_in;

typedef struct veskc_out {
    void* dst;
    size_t size;
    size_t pos;
} veskc_out;

/* The `end` argument of the streaming calls. */
#define VESKC_CONTINUE 0 /* more input may follow */
#define VESKC_END 1      /* `in` holds the last of the input; from then on pass END */

/* --- Packing --- */

typedef struct veskc_pack_ctx veskc_pack_ctx;

/* A packing context with these options (NULL: defaults); NULL on failure
 * (INVALID_ARGUMENT for options, NO_MEMORY), with `err` filled. */
veskc_pack_ctx* veskc_pack_create(const veskc_pack_options* options, veskc_error* err);
/* Stops its threads and frees it; an unfinished container is dropped. NULL
 * is ignored. */
void veskc_pack_free(veskc_pack_ctx* ctx);

/* Takes input from `in` and gives container bytes into `out`. Returns when
 * all of `in` was taken and nothing more is ready, or when `out` is full.
 * With VESKC_END, once all of `in` was taken the container is finished (the
 * last block, the index, the footer). *pending (may be NULL) is set to the
 * container bytes ready and waiting for room in `out`: call again (with
 * more room) while it is not 0. Done when a call with VESKC_END returns
 * VESKC_OK, in->pos == in->size and *pending == 0; after that, calls with
 * no input return OK and give nothing.
 * Blocks are worked on by the context's workers; a call blocks while they
 * work on what it gave. Memory: about block_size x (threads + 2), and the
 * frames of at most a few blocks waiting for `out`.
 * Statuses: OK, INVALID_ARGUMENT (NULLs, positions past sizes, input after
 * the end), NO_MEMORY, INTERNAL. A failure ends the context: every later
 * call returns the same status. */
veskc_status veskc_pack_stream(veskc_pack_ctx* ctx, veskc_in* in, veskc_out* out, int end,
                               size_t* pending);

/* The message of the context's last failure ("" if none); owned by the
 * context, valid until the next call on it. NULL ctx gives "". */
const char* veskc_pack_ctx_error(const veskc_pack_ctx* ctx);

/* --- Unpacking --- */

typedef struct veskc_unpack_ctx veskc_unpack_ctx;

/* An unpacking context (NULL options: defaults); NULL on failure. It starts
 * one thread of its own, which reads the container from the host's pieces
 * and drives the decoding workers. */
veskc_unpack_ctx* veskc_unpack_create(const veskc_unpack_options* options, veskc_error* err);
/* Stops its threads and frees it. NULL is ignored. */
void veskc_unpack_free(veskc_unpack_ctx* ctx);

/* Takes container bytes from `in` and gives original bytes into `out`, each
 * block's only after its checksum matched. Returns when the context needs
 * more input than `in` holds, when `out` is full, at the end or on a
 * failure; it never waits for input the host has not given. *pending (may
 * be NULL) is set to the original bytes ready and waiting for room in
 * `out`. Pass VESKC_END with the last of the input: only then can the
 * library check that the container ends where its footer says (a container
 * cut short is VESKC_TRUNCATED, not a wait). Done when a call with
 * VESKC_END returns VESKC_OK with *pending == 0 (veskc_unpack_done then
 * says 1); after that, calls give nothing and return OK.
 * Memory: about block_size x (threads + 2), bounded by memory_limit.
 * Statuses: OK, INVALID_ARGUMENT, NOT_CONTAINER, UNSUPPORTED, TRUNCATED,
 * CORRUPT, LIMIT, NO_MEMORY, INTERNAL. The blocks checked before a failure
 * have all been given out; the failure ends the context: every later call
 * returns the same status. */
veskc_status veskc_unpack_stream(veskc_unpack_ctx* ctx, veskc_in* in, veskc_out* out, int end,
                                 size_t* pending);

/* 1 once the whole container was read, checked and given out; else 0. */
int veskc_unpack_done(const veskc_unpack_ctx* ctx);

/* As veskc_pack_ctx_error. */
const char* veskc_unpack_ctx_error(const veskc_unpack_ctx* ctx);

/* ------------------------------------------------------------------------ */
/* 3. Random access and listing                                             */
/* ------------------------------------------------------------------------ */

/* Fills dst with exactly `len` bytes of the container from `offset`, and
 * returns 0; anything else is a failure (VESKC_IO). Called only from inside
 * calls on the range reader, on the calling thread, one call at a time. */
typedef int (*veskc_read_at_fn)(void* user, uint64_t offset, void* dst, size_t len);

typedef struct veskc_range veskc_range;

/* Opens a container of `size` bytes read through `read_at(user, ...)`: reads
 * and checks its header and index (as the listing does) and keeps the index,
 * 40 bytes a block. memory_limit must hold one block's decoding and the
 * index, and max_output the original size (else VESKC_LIMIT); threads are
 * not used. NULL on failure (INVALID_ARGUMENT, IO, NOT_CONTAINER,
 * UNSUPPORTED, TRUNCATED, CORRUPT, LIMIT, NO_MEMORY), with `err` filled. */
veskc_range* veskc_range_open(veskc_read_at_fn read_at, void* user, uint64_t size,
                              const veskc_unpack_options* options, veskc_error* err);
/* The same over a regular file's descriptor, read with pread (its size from
 * fstat; anything else is INVALID_ARGUMENT, a failing fstat IO). The
 * descriptor is not owned and must stay open until veskc_range_free. */
veskc_range* veskc_range_open_fd(int fd, const veskc_unpack_options* options, veskc_error* err);
/* The same over memory, which must outlive the reader. */
veskc_range* veskc_range_open_memory(const void* src, size_t size,
                                     const veskc_unpack_options* options, veskc_error* err);
/* NULL is ignored. */
void veskc_range_free(veskc_range* range);

typedef struct veskc_container_info {
    size_t struct_size;       /* set by the host: sizeof(veskc_container_info) */
    int32_t version;          /* format version, 1 to veskc_format_version() */
    uint32_t int_width;       /* 0: text; 2, 4 or 8: integers of that width */
    uint64_t block_size;      /* 0 for version 1 (one frame) */
    uint64_t blocks;          /* number of blocks */
    uint64_t transformed;     /* blocks stored transformed */
    uint64_t original_bytes;  /* the original size */
    uint64_t container_bytes; /* the container's size */
    /* Containers written one after another read as one; each is a member.
     * The fields above the totals are the first member's. */
    uint64_t members;
} veskc_container_info;

typedef struct veskc_block_info {
    size_t struct_size;       /* set by the host: sizeof(veskc_block_info) */
    uint64_t number;          /* 0, 1, ... in its member */
    uint64_t offset;          /* of its header in the container (or file of members) */
    uint64_t stored_bytes;    /* its header and frame */
    uint64_t original_offset; /* of its first byte in the original */
    uint64_t original_bytes;  /* its original bytes */
    uint32_t transformed;     /* 1: stored transformed */
    uint32_t reserved;
    uint64_t member; /* the member that holds it, from 0; `number` counts from 0 in each */
} veskc_block_info;

/* The container's layout from its header and index: no block is decoded.
 * `info->struct_size` must be set; the library fills that many bytes.
 * Statuses: OK, INVALID_ARGUMENT. */
veskc_status veskc_range_info(veskc_range* range, veskc_container_info* info);

/* Block `number` (0 to blocks - 1) from the index; the first call reads the
 * index once more to learn each block's place (40 bytes a block). Statuses:
 * OK, INVALID_ARGUMENT (NULLs, a number past the last block), IO, CORRUPT,
 * TRUNCATED, NO_MEMORY. */
veskc_status veskc_range_block(veskc_range* range, uint64_t number, veskc_block_info* info);

/* Copies up to `len` original bytes from `offset` into `dst`; *got (may be
 * NULL) is set to how many: `len`, fewer only where the original ends (0 at
 * or past it). Decodes only the blocks the range touches, on the calling
 * thread, each checked against its checksum before any byte is given out;
 * the last block decoded is kept for the next read. A failure names the
 * block and leaves the reader usable for other ranges. Statuses: OK,
 * INVALID_ARGUMENT, IO, TRUNCATED, CORRUPT, NO_MEMORY, INTERNAL. */
veskc_status veskc_range_read(veskc_range* range, uint64_t offset, void* dst, size_t len,
                              size_t* got);

/* The message of the reader's last failure ("" if none); owned by the
 * reader, valid until the next call on it. */
const char* veskc_range_error(const veskc_range* range);

#ifdef __cplusplus
}
#endif

#endif /* VESKC_H */
