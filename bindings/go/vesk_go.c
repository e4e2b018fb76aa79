/*
 * Wraps libveskc for Go, keeping the structs that hold buffer pointers on the C stack. Pack and
 * unpack each run one streaming step and report how far both buffers advanced. A range reader
 * carries the Go handle through the library's user pointer, and the read callback turns it back
 * into a number.
 */
#include "vesk_go.h"

#include <stdio.h>
#include <stdlib.h>

#include "_cgo_export.h"

vesk_go_step vesk_go_pack(veskc_pack_ctx* ctx, const void* src, size_t src_size, void* dst,
                          size_t dst_size, int end) {
    veskc_in in = {src, src_size, 0};
    veskc_out out = {dst, dst_size, 0};
    vesk_go_step step = {0, 0, 0, 0, 0};
    step.status = (int)veskc_pack_stream(ctx, &in, &out, end, &step.pending);
    step.in_pos = in.pos;
    step.out_pos = out.pos;
    return step;
}

vesk_go_step vesk_go_unpack(veskc_unpack_ctx* ctx, const void* src, size_t src_size, void* dst,
                            size_t dst_size, int end) {
    veskc_in in = {src, src_size, 0};
    veskc_out out = {dst, dst_size, 0};
    vesk_go_step step = {0, 0, 0, 0, 0};
    step.status = (int)veskc_unpack_stream(ctx, &in, &out, end, &step.pending);
    step.in_pos = in.pos;
    step.out_pos = out.pos;
    /* Asked after each step, whatever its status; packing leaves `done` at 0. */
    step.done = veskc_unpack_done(ctx);
    return step;
}

/* `user` is the cgo.Handle's value, never a Go pointer. */
static int vesk_go_read_at(void* user, uint64_t offset, void* dst, size_t len) {
    return goVeskReadAt((uintptr_t)user, offset, dst, len);
}

veskc_range* vesk_go_range_open(uintptr_t handle, uint64_t size,
                                const veskc_unpack_options* options, veskc_error* err) {
    return veskc_range_open(vesk_go_read_at, (void*)handle, size, options, err);
}

vesk_go_buffer vesk_go_compress(const void* src, size_t src_size, const veskc_pack_options* options,
                                veskc_error* err) {
    vesk_go_buffer out = {NULL, 0, VESKC_OK};
    uint64_t cap = veskc_compress_bound(src_size, options, err);
    if (cap == 0) {
        out.status = err->status;
        return out;
    }
    /* Where size_t has 32 bits the cast would cut a bound of 2^32 + 16 to 16, so such a bound
       takes the same path as a failed malloc. */
    out.data = cap <= SIZE_MAX ? malloc((size_t)cap) : NULL;
    if (out.data == NULL) {
        err->status = VESKC_NO_MEMORY;
        snprintf(err->message, sizeof err->message, "cannot allocate %llu bytes for the container",
                 (unsigned long long)cap);
        out.status = VESKC_NO_MEMORY;
        return out;
    }
    out.status = (int)veskc_compress(out.data, (size_t)cap, &out.size, src, src_size, options, err);
    /* Freed here because the caller only frees after success. */
    if (out.status != VESKC_OK) {
        free(out.data);
        out.data = NULL;
    }
    return out;
}
