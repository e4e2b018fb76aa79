// Streaming unpacking: the host pushes container bytes and drains the
// original. The Reader pulls from a Source, so it runs on a thread of the
// context whose source hands over the host's pieces: the host's call lends
// its input to that thread and waits until the thread has taken it all and
// asks for more, has a chunk the host's output cannot hold, or ends. The
// two never run at once, so nothing is copied but into the reader's own
// buffers, and nothing spins.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

    // The host's input while a call lends it, and whether it has ended.
    const std::uint8_t* in = nullptr;
    std::size_t in_left = 0;
    bool end = false;
    bool stop = false;

    // The reader's side: a chunk not yet given out, whether it waits for
    // input, and how it ended.
    std::span<const std::uint8_t> chunk;
    bool wants_input = false;
    bool done = false;
    Failed state;

    std::thread thread;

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
            chunk = next;
            changed.notify_all();
            changed.wait(lock, [&] { return chunk.empty() || stop; });
            if (stop) return;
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
    if (ctx->state.failed()) return ctx->state.error.status;
    veskc_error bad{VESKC_OK, ""};
    const veskc_status status = guarded(&bad, [&] {
        check_stream_args(in, out, end);
        if (ctx->end && end != VESKC_END) invalid("VESKC_CONTINUE after VESKC_END");
    });
    if (status != VESKC_OK) {
        // The reader may be waiting for input that will now never come.
        ctx->state.error = bad;
        ctx->stop = true;
        ctx->changed.notify_all();
        return status;
    }
    ctx->in = static_cast<const std::uint8_t*>(in->src) + in->pos;
    ctx->in_left = in->size - in->pos;
    if (end == VESKC_END) ctx->end = true;
    ctx->changed.notify_all();
    auto* dst = static_cast<std::uint8_t*>(out->dst);
    for (;;) {
        if (!ctx->chunk.empty() && out->pos < out->size) {
            const std::size_t n = std::min(ctx->chunk.size(), out->size - out->pos);
            std::memcpy(dst + out->pos, ctx->chunk.data(), n);
            out->pos += n;
            ctx->chunk = ctx->chunk.subspan(n);
            if (ctx->chunk.empty()) ctx->changed.notify_all();
            continue;
        }
        if (ctx->state.failed() || ctx->done || !ctx->chunk.empty()) break;
        if (ctx->wants_input && ctx->in_left == 0 && !ctx->end) break;
        ctx->changed.wait(lock);
    }
    // The input goes back to the host with the call.
    in->pos = in->size - ctx->in_left;
    ctx->in = nullptr;
    ctx->in_left = 0;
    if (pending != nullptr) *pending = ctx->chunk.size();
    return ctx->state.failed() ? ctx->state.error.status : VESKC_OK;
}

int veskc_unpack_done(const veskc_unpack_ctx* ctx) {
    if (ctx == nullptr) return 0;
    std::lock_guard lock(ctx->mutex);
    return ctx->done && ctx->chunk.empty() ? 1 : 0;
}

const char* veskc_unpack_ctx_error(const veskc_unpack_ctx* ctx) {
    if (ctx == nullptr) return "";
    std::lock_guard lock(ctx->mutex);
    return ctx->state.error.message;
}

}  // extern "C"
