/* libveskc's streaming calls against files, as a host with its own I/O uses
 * them: input read in pieces of random sizes, output drained into room of
 * random sizes. bench/capi_bench.sh times it against the vesk tool and runs
 * the 1 GiB check.
 *
 *   capi_stream pack IN OUT THREADS LEVEL BLOCK_SIZE
 *   capi_stream unpack IN OUT THREADS
 *   capi_stream ranges CONTAINER ORIGINAL COUNT
 *
 * Each prints its peak resident memory (getrusage) on standard error. */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "veskc.h"

#ifndef MAX_PIECE
/* It is both the size of each buffer and the largest value drawn for a piece, so a random size
   never exceeds the buffer it is used with. A build may set a smaller one to force more calls. */
#define MAX_PIECE (1u << 20)
#endif

/* The seed is fixed, so each run draws the same sequence of sizes. It must not be zero, since
   shifts and xors would keep a zero state at zero. */
static unsigned long long state = 0x9E3779B97F4A7C15ULL;

/* One xorshift step, then a remainder, which gives 1 to max inclusive; max must not be zero. The
   result is never 0, which matters in run(): a read of 0 bytes would look like the end of the
   file. */
static size_t random_size(size_t max) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return 1 + (size_t)(state % max);
}

static void die(const char* what, const char* message) {
    fprintf(stderr, "capi_stream: %s: %s\n", what, message);
    exit(1);
}

/* A write may take only part of the data, so this goes on from where the last one stopped. With n
   of 0, as after a step that put nothing out, it does nothing. */
static void write_all(int fd, const unsigned char* data, size_t n) {
    while (n != 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0) die("write", "failed");
        data += w;
        n -= (size_t)w;
    }
}

/* Linux gives ru_maxrss in KiB, hence the division. The peak is that of the whole process, this
   program's own buffers included. */
static void report_rss(const char* what) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    fprintf(stderr, "%s: peak RSS %ld MiB\n", what, usage.ru_maxrss / 1024);
}

/* Reads `in` to its end in random pieces, runs each through `step` and
 * writes what comes out; `step` is the pack or unpack call. */
typedef veskc_status (*step_fn)(void* ctx, veskc_in* in, veskc_out* out, int end, size_t* pending);

/* Wrappers give both calls the one step_fn type; calling through a cast pointer of another type
   would be undefined behaviour. */
static veskc_status pack_step(void* ctx, veskc_in* in, veskc_out* out, int end, size_t* pending) {
    return veskc_pack_stream(ctx, in, out, end, pending);
}

static veskc_status unpack_step(void* ctx, veskc_in* in, veskc_out* out, int end, size_t* pending) {
    return veskc_unpack_stream(ctx, in, out, end, pending);
}

static void run(void* ctx, step_fn step, const char* (*message)(void*), int in_fd, int out_fd) {
    unsigned char* in_buf = malloc(MAX_PIECE);
    unsigned char* out_buf = malloc(MAX_PIECE);
    int end = VESKC_CONTINUE;
    if (in_buf == NULL || out_buf == NULL) die("malloc", "no memory");
    while (end != VESKC_END) {
        ssize_t n = read(in_fd, in_buf, random_size(MAX_PIECE));
        veskc_in in;
        size_t pending;
        if (n < 0) die("read", "failed");
        /* The end is known only from an empty read, so the last pass hands over no input, just
           VESKC_END. An empty file gets that pass too. */
        if (n == 0) end = VESKC_END;
        in.src = in_buf;
        in.size = (size_t)n;
        in.pos = 0;
        /* The same `in` goes back with its pos kept, while each call gets fresh output room. Input
           used up is not enough to stop: pending must be 0 as well, or output still held would be
           lost when the next read begins or the loop ends. */
        do {
            veskc_out out;
            out.dst = out_buf;
            out.size = random_size(MAX_PIECE);
            out.pos = 0;
            if (step(ctx, &in, &out, end, &pending) != VESKC_OK) die("stream", message(ctx));
            write_all(out_fd, out_buf, out.pos);
        } while (in.pos < in.size || pending != 0);
    }
    free(in_buf);
    free(out_buf);
}

static const char* pack_message(void* ctx) {
    return veskc_pack_ctx_error(ctx);
}

static const char* unpack_message(void* ctx) {
    return veskc_unpack_ctx_error(ctx);
}

static int open_or_die(const char* path, int flags) {
    int fd = open(path, flags, 0644);
    if (fd < 0) die("open", path);
    return fd;
}

/* Returns 0 once all len bytes are in, and 1 on an error or if the file ends first. pread leaves
   the descriptor's own position alone. */
static int pread_all(int fd, uint64_t offset, void* dst, size_t len) {
    unsigned char* out = dst;
    while (len != 0) {
        ssize_t n = pread(fd, out, len, (off_t)offset);
        if (n <= 0) return 1;
        out += n;
        len -= (size_t)n;
        offset += (uint64_t)n;
    }
    return 0;
}

/* `user` points to the descriptor, so that variable must outlive the range reader opened with it. */
static int read_at(void* user, uint64_t offset, void* dst, size_t len) {
    return pread_all(*(int*)user, offset, dst, len);
}

int main(int argc, char** argv) {
    veskc_error err;
    if (argc == 7 && strcmp(argv[1], "pack") == 0) {
        veskc_pack_options o;
        veskc_pack_ctx* ctx;
        int in_fd = open_or_die(argv[2], O_RDONLY);
        int out_fd = open_or_die(argv[3], O_WRONLY | O_CREAT | O_TRUNC);
        /* The defaults go in first, as the lines below replace only some of the fields. */
        veskc_pack_options_init(&o);
        o.threads = (uint32_t)atoi(argv[4]);
        o.level = atoi(argv[5]);
        o.block_size = strtoull(argv[6], NULL, 10);
        ctx = veskc_pack_create(&o, &err);
        if (ctx == NULL) die("veskc_pack_create", err.message);
        run(ctx, pack_step, pack_message, in_fd, out_fd);
        veskc_pack_free(ctx);
        report_rss("pack");
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "unpack") == 0) {
        veskc_unpack_options o;
        veskc_unpack_ctx* ctx;
        int in_fd = open_or_die(argv[2], O_RDONLY);
        int out_fd = open_or_die(argv[3], O_WRONLY | O_CREAT | O_TRUNC);
        veskc_unpack_options_init(&o);
        o.threads = (uint32_t)atoi(argv[4]);
        ctx = veskc_unpack_create(&o, &err);
        if (ctx == NULL) die("veskc_unpack_create", err.message);
        run(ctx, unpack_step, unpack_message, in_fd, out_fd);
        /* run() stops when the input does, which does not show that the container was complete, so
           the context is asked before it is freed. */
        if (!veskc_unpack_done(ctx)) die("unpack", "not done at the end of the input");
        veskc_unpack_free(ctx);
        report_rss("unpack");
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "ranges") == 0) {
        int container_fd = open_or_die(argv[2], O_RDONLY);
        int original_fd = open_or_die(argv[3], O_RDONLY);
        long count = atol(argv[4]);
        struct stat st;
        veskc_range* range;
        veskc_container_info info;
        unsigned char* got_buf = malloc(MAX_PIECE);
        unsigned char* want_buf = malloc(MAX_PIECE);
        long i;
        if (fstat(container_fd, &st) != 0 || got_buf == NULL || want_buf == NULL) {
            die("ranges", "setup");
        }
        range = veskc_range_open(read_at, &container_fd, (uint64_t)st.st_size, NULL, &err);
        if (range == NULL) die("veskc_range_open", err.message);
        info.struct_size = sizeof info;
        veskc_range_info(range, &info);
        for (i = 0; i < count; ++i) {
            /* Taking 1 off turns 1..original_bytes into an offset of 0..original_bytes - 1, so at
               least one byte follows it. */
            uint64_t offset = (uint64_t)random_size((size_t)info.original_bytes) - 1;
            size_t len = random_size(MAX_PIECE);
            size_t got = 0;
            /* A range may run past the end and is then cut: with 1000 original bytes, offset 900
               and len 300, want is 100. The read below still asks for the full len. */
            size_t want =
                info.original_bytes - offset < len ? (size_t)(info.original_bytes - offset) : len;
            if (veskc_range_read(range, offset, got_buf, len, &got) != VESKC_OK) {
                die("veskc_range_read", veskc_range_error(range));
            }
            /* The count is compared first, and want_buf is filled before memcmp looks at it. */
            if (got != want || pread_all(original_fd, offset, want_buf, want) != 0 ||
                memcmp(got_buf, want_buf, want) != 0) {
                die("ranges", "a range differs from the original");
            }
        }
        veskc_range_free(range);
        printf("%ld ranges equal the original\n", count);
        report_rss("ranges");
        return 0;
    }
    fputs(
        "usage: capi_stream pack IN OUT THREADS LEVEL BLOCK_SIZE | unpack IN OUT THREADS | "
        "ranges CONTAINER ORIGINAL COUNT\n",
        stderr);
    /* Reached when no mode matches with its exact argument count; 2 tells this apart from the 1 of
       die(). */
    return 2;
}
