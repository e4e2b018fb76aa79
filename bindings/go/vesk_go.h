/* C glue for the Go package: the streaming calls with their positions
 * returned by value (Go memory passed to C must hold no Go pointers, and a
 * veskc_in holding a slice would), and the range reader's callback, which
 * calls back into Go through a cgo.Handle. */
#ifndef VESK_GO_H
#define VESK_GO_H

#include <stddef.h>
#include <stdint.h>

#include <veskc.h>

typedef struct vesk_go_step {
    int status;
    int done;
    size_t in_pos;
    size_t out_pos;
    size_t pending;
} vesk_go_step;

vesk_go_step vesk_go_pack(veskc_pack_ctx* ctx, const void* src, size_t src_size, void* dst,
                          size_t dst_size, int end);
vesk_go_step vesk_go_unpack(veskc_unpack_ctx* ctx, const void* src, size_t src_size, void* dst,
                            size_t dst_size, int end);
/* veskc_compress into C memory of the bound's size: most of it is never
 * touched, where a Go slice of that size would be zeroed. The caller copies
 * `size` bytes out and frees `data` (NULL unless status is VESKC_OK). */
typedef struct vesk_go_buffer {
    void* data;
    size_t size;
    int status;
} vesk_go_buffer;

vesk_go_buffer vesk_go_compress(const void* src, size_t src_size, const veskc_pack_options* options,
                                veskc_error* err);

veskc_range* vesk_go_range_open(uintptr_t handle, uint64_t size,
                                const veskc_unpack_options* options, veskc_error* err);

#endif
