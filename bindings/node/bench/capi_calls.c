/* libveskc's whole-buffer calls timed as bench.js times the Node binding:
 * per call on a 100-byte input, and a large input packed and unpacked.
 *   capi_calls FILE SMALL_OFFSET RUNS
 * Prints one JSON object: medians in microseconds per small call and
 * seconds per large call. Like the binding, each large call writes into
 * memory it has just allocated, not into a buffer warmed by an earlier run. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "veskc.h"

#define SMALL 100
#define SMALL_CALLS 20000

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return v[n / 2];
}

static void check(veskc_status s, const veskc_error* err) {
    if (s != VESKC_OK) {
        fprintf(stderr, "capi_calls: %s\n", err->message);
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: capi_calls FILE SMALL_OFFSET RUNS\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) return 1;
    fseek(f, 0, SEEK_END);
    size_t n = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* in = malloc(n);
    if (in == NULL || fread(in, 1, n, f) != n) return 1;
    fclose(f);
    const size_t small_at = (size_t)atol(argv[2]);
    const int runs = atoi(argv[3]) > 15 ? 15 : atoi(argv[3]);

    veskc_error err;
    const size_t bound = (size_t)veskc_compress_bound(n, NULL, &err);
    unsigned char small_packed[4096], small_back[SMALL];
    size_t written = 0, small_written = 0;
    double pack_us[15], unpack_us[15], pack_s[15], unpack_s[15];

    for (int r = 0; r < runs; ++r) {
        double t = now();
        for (int i = 0; i < SMALL_CALLS; ++i)
            check(veskc_compress(small_packed, sizeof small_packed, &small_written, in + small_at,
                                 SMALL, NULL, &err),
                  &err);
        pack_us[r] = (now() - t) * 1e6 / SMALL_CALLS;
        t = now();
        for (int i = 0; i < SMALL_CALLS; ++i) {
            /* The binding asks for the size first; so does this. */
            uint64_t size = 0;
            check(veskc_decompressed_size(small_packed, small_written, &size, &err), &err);
            check(
                veskc_decompress(small_back, (size_t)size, small_packed, small_written, NULL, &err),
                &err);
        }
        unpack_us[r] = (now() - t) * 1e6 / SMALL_CALLS;

        t = now();
        unsigned char* packed = malloc(bound);
        check(veskc_compress(packed, bound, &written, in, n, NULL, &err), &err);
        pack_s[r] = now() - t;
        t = now();
        uint64_t size = 0;
        check(veskc_decompressed_size(packed, written, &size, &err), &err);
        unsigned char* back = malloc((size_t)size);
        check(veskc_decompress(back, (size_t)size, packed, written, NULL, &err), &err);
        unpack_s[r] = now() - t;
        if (memcmp(back, in, n) != 0) return 1;
        free(packed);
        free(back);
    }
    printf(
        "{\"smallPackUs\": %.3f, \"smallUnpackUs\": %.3f, \"packS\": %.4f, \"unpackS\": %.4f, "
        "\"packedBytes\": %zu}\n",
        median(pack_us, runs), median(unpack_us, runs), median(pack_s, runs),
        median(unpack_s, runs), written);
    free(in);
    return 0;
}
