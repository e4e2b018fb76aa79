// What the two streaming contexts share: checking a call's arguments and
// keeping the first failure for every later call.
#pragma once

#include "boundary.hpp"

namespace veskc {

// A context's state of failure: once set, every call returns it.
struct Failed {
    veskc_error error{VESKC_OK, ""};
    bool failed() const noexcept { return error.status != VESKC_OK; }
};

// The host's positions must lie within their buffers.
inline void check_stream_args(const veskc_in* in, const veskc_out* out, int end) {
    if (in == nullptr || out == nullptr) invalid("in or out is NULL");
    if (in->pos > in->size || (in->src == nullptr && in->size != 0)) {
        invalid("in.pos is past in.size, or in.src is NULL");
    }
    if (out->pos > out->size || (out->dst == nullptr && out->size != 0)) {
        invalid("out.pos is past out.size, or out.dst is NULL");
    }
    if (end != VESKC_CONTINUE && end != VESKC_END)
        invalid("end is neither VESKC_CONTINUE nor VESKC_END");
}

}  // namespace veskc
