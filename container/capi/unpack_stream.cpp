// Streaming unpacking: the host pushes container bytes and drains the
// original. The Reader pulls from a Source, so it runs on a thread of the
// context whose source hands over the host's pieces: a call lends its input
// to that thread and sleeps until the thread has taken it all and asks for
// more, the host's output is full, or the container ends. Each chunk the
// reader gives is copied into one buffer of the context, which the host
// drains while the reader goes on to the next block: holding the reader's
// own chunk until the host took it would keep a worker's block from being
// decoded meanwhile. Nothing spins; the thread never touches the host's
// input after the call that lent it returned.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "streams.hpp"

using namespace veskc;

namespace {

// Thrown through the reader when the context is freed.
struct Stopped {};

}  // namespace

struct veskc_unpack_ctx {
    vc::UnpackOptions options;
    mutable std::mutex mutex;
    std::condition_variable changed;

    // The host's input while a call lends it. `end`: the input ends after
    // it (the host said VESKC_END and the call holds all that is left).
    const std::uint8_t* in = nullptr;
    std::size_t in_left = 0;
    bool end = false;
    bool end_given = false;
    bool stop = false;

    // Original bytes the host has not taken yet: staged[staged_at, size).
    std::vector<std::uint8_t> staged;
    std::size_t staged_at = 0;
    // The reader's side: whether it waits for input, and how it ended.
    bool wants_input = false;
    bool done = false;
    Failed state;

    std::thread thread;

    std::size_t pending() const { return staged.size() - staged_at; }
    void run() noexcept;
};

namespace {

class HandoffSource : public vc::Source {
  public:
    explicit HandoffSource(veskc_unpack_ctx& ctx) : ctx_(ctx) {}

    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        std::unique_lock lock(ctx_.mutex);
        while (ctx_.in_left == 0 && !ctx_.end && !ctx_.stop) {
            ctx_.wants_input = true;
            ctx_.changed.notify_all();
            ctx_.changed.wait(lock);
        }
        ctx_.wants_input = false;
        if (ctx_.stop) throw Stopped{};
        const std::size_t n = std::min(capacity, ctx_.in_left);
        if (n != 0) std::memcpy(out, ctx_.in, n);
        ctx_.in += n;
        ctx_.in_left -= n;
        return n;
    }

  private:
    veskc_unpack_ctx& ctx_;
};

}  // namespace

void veskc_unpack_ctx::run() noexcept {
    veskc_error error{VESKC_OK, ""};
    try {
        HandoffSource source(*this);
        vc::Reader reader(source, options);
        for (;;) {
            auto next = reader.next_chunk();
            std::unique_lock lock(mutex);
            if (next.empty()) {
                done = true;
                changed.notify_all();
                return;
            }
            changed.wait(lock, [&] { return pending() == 0 || stop; });
            if (stop) return;
            staged.assign(next.begin(), next.end());
            staged_at = 0;
            changed.notify_all();
        }
    } catch (const Stopped&) {
        return;
    } catch (...) {
        current_failure(&error);
    }
    std::lock_guard lock(mutex);
    if (!state.failed()) state.error = error;
    changed.notify_all();
}

extern "C" {

veskc_unpack_ctx* veskc_unpack_create(const veskc_unpack_options* options, veskc_error* err) {
    veskc_unpack_ctx* ctx = nullptr;
    guarded(err, [&] {
        auto made = std::make_unique<veskc_unpack_ctx>();
        made->options = unpack_options(options);
        made->thread = std::thread([c = made.get()] { c->run(); });
        ctx = made.release();
    });
    return ctx;
}

void veskc_unpack_free(veskc_unpack_ctx* ctx) {
    if (ctx == nullptr) return;
    {
        std::lock_guard lock(ctx->mutex);
        ctx->stop = true;
        ctx->changed.notify_all();
    }
    ctx->thread.join();
    delete ctx;
}

veskc_status veskc_unpack_stream(veskc_unpack_ctx* ctx, veskc_in* in, veskc_out* out, int end,
                                 size_t* pending) {
    if (ctx == nullptr) return VESKC_INVALID_ARGUMENT;
    std::unique_lock lock(ctx->mutex);
    // Bytes decoded before a failure are still given out; then it stands.
    if (ctx->state.failed() && ctx->pending() == 0) return ctx->state.error.status;
    veskc_error bad{VESKC_OK, ""};
    const veskc_status status = guarded(&bad, [&] {
        check_stream_args(in, out, end);
        if (ctx->end_given && end != VESKC_END) invalid("VESKC_CONTINUE after VESKC_END");
    });
    if (status != VESKC_OK) {
        // The reader may be waiting for input that will now never come.
        ctx->state.error = bad;
        ctx->staged_at = ctx->staged.size();
        ctx->stop = true;
        ctx->changed.notify_all();
        return status;
    }
    ctx->in = static_cast<const std::uint8_t*>(in->src) + in->pos;
    ctx->in_left = in->size - in->pos;
    if (end == VESKC_END) ctx->end_given = true;
    ctx->end = ctx->end_given;
    ctx->changed.notify_all();
    auto* dst = static_cast<std::uint8_t*>(out->dst);
    for (;;) {
        if (ctx->pending() != 0 && out->pos < out->size) {
            const std::size_t n = std::min(ctx->pending(), out->size - out->pos);
            std::memcpy(dst + out->pos, ctx->staged.data() + ctx->staged_at, n);
            out->pos += n;
            ctx->staged_at += n;
            if (ctx->pending() == 0) ctx->changed.notify_all();
            continue;
        }
        if (ctx->pending() != 0 || ctx->state.failed() || ctx->done) break;
        if (ctx->wants_input && ctx->in_left == 0 && !ctx->end) break;
        ctx->changed.wait(lock);
    }
    // The input goes back to the host with the call; what it did not give
    // yet is not the end.
    in->pos = in->size - ctx->in_left;
    if (ctx->in_left != 0) ctx->end = false;
    ctx->in = nullptr;
    ctx->in_left = 0;
    if (pending != nullptr) *pending = ctx->pending();
    return ctx->state.failed() && ctx->pending() == 0 ? ctx->state.error.status : VESKC_OK;
}

int veskc_unpack_done(const veskc_unpack_ctx* ctx) {
    if (ctx == nullptr) return 0;
    std::lock_guard lock(ctx->mutex);
    return ctx->done && ctx->pending() == 0 ? 1 : 0;
}

const char* veskc_unpack_ctx_error(const veskc_unpack_ctx* ctx) {
    if (ctx == nullptr) return "";
    std::lock_guard lock(ctx->mutex);
    return ctx->state.error.message;
}

}  // extern "C"
