// Streaming packing: the host pushes input and drains container bytes.
// The Writer takes pushed input already; its sink collects the bytes it
// writes until the host takes them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "streams.hpp"

using namespace veskc;

namespace {

// Input goes to the writer in pieces of at most this, so that a host
// giving a huge input with little room for output never has more than a
// few blocks' frames waiting.
constexpr std::size_t kPiece = std::size_t{4} << 20;

class QueueSink : public vc::Sink {
  public:
    void write(const std::uint8_t* data, std::size_t length) override {
        bytes_.insert(bytes_.end(), data, data + length);
    }
    std::size_t pending() const { return bytes_.size() - taken_; }
    void drain(veskc_out& out) {
        const std::size_t n = std::min(pending(), out.size - out.pos);
        if (n != 0)
            std::memcpy(static_cast<std::uint8_t*>(out.dst) + out.pos, bytes_.data() + taken_, n);
        out.pos += n;
        taken_ += n;
        if (taken_ == bytes_.size()) {
            bytes_.clear();
            taken_ = 0;
        }
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t taken_ = 0;
};

}  // namespace

struct veskc_pack_ctx {
    QueueSink sink;
    std::unique_ptr<vc::Writer> writer;
    Failed state;
    bool finished = false;
};

extern "C" {

veskc_pack_ctx* veskc_pack_create(const veskc_pack_options* options, veskc_error* err) {
    veskc_pack_ctx* ctx = nullptr;
    guarded(err, [&] {
        const vc::PackOptions o = pack_options(options);
        auto made = std::make_unique<veskc_pack_ctx>();
        made->writer = std::make_unique<vc::Writer>(made->sink, o);
        ctx = made.release();
    });
    return ctx;
}

void veskc_pack_free(veskc_pack_ctx* ctx) {
    delete ctx;
}

veskc_status veskc_pack_stream(veskc_pack_ctx* ctx, veskc_in* in, veskc_out* out, int end,
                               size_t* pending) {
    if (ctx == nullptr) return VESKC_INVALID_ARGUMENT;
    if (ctx->state.failed()) return ctx->state.error.status;
    const veskc_status status = guarded(&ctx->state.error, [&] {
        check_stream_args(in, out, end);
        if (ctx->finished && in->pos != in->size) invalid("input after the end");
        const auto* src = static_cast<const std::uint8_t*>(in->src);
        for (;;) {
            ctx->sink.drain(*out);
            if (ctx->sink.pending() != 0 || in->pos == in->size) break;
            const std::size_t n = std::min(in->size - in->pos, kPiece);
            ctx->writer->write({src + in->pos, n});
            in->pos += n;
        }
        if (end == VESKC_END && in->pos == in->size && !ctx->finished) {
            ctx->finished = true;
            ctx->writer->finish();
            ctx->sink.drain(*out);
        }
        if (pending != nullptr) *pending = ctx->sink.pending();
    });
    if (status != VESKC_OK) ctx->writer.reset();  // stops its threads; the context stays failed
    return status;
}

const char* veskc_pack_ctx_error(const veskc_pack_ctx* ctx) {
    return ctx == nullptr ? "" : ctx->state.error.message;
}

}  // extern "C"
