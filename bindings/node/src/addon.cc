// The Node-API side of the vesk package: thin calls into libveskc (and the
// transforms of libvesk_native). index.js checks options and shapes the API;
// here options arrive as a Float64Array in a fixed order, so a call costs a
// few N-API calls and no property lookups.
#include <fcntl.h>
#include <napi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk_native.h"
#include "veskc.h"

namespace {

// The order of the option arrays built by index.js.
enum PackSlot {
    // The positions are a contract with index.js: adding, removing or moving a slot here has to be
    // matched there. P_COUNT must stay last, because get_slots compares the array's length with
    // it.
    P_LEVEL,
    P_TRANSFORM,
    P_INT_WIDTH,
    P_THREADS,
    P_BLOCK_SIZE,
    P_MAX_ENTRIES,
    P_SAMPLE_BYTES,
    P_COUNT
};
enum UnpackSlot { U_THREADS, U_MEMORY_LIMIT, U_MAX_OUTPUT, U_COUNT };

// Outputs up to this size are built in a scratch buffer and copied into a
// Node Buffer: cheaper than an external buffer with a finalizer.
constexpr size_t kSmallOutput = 64 * 1024;
// The first room given to a streaming call; `pending` sizes the next ones.
constexpr size_t kStreamRoom = 64 * 1024;

// A view that owns nothing: the bytes belong to a JavaScript value, which has to stay reachable
// for as long as the view is used. The default, a null pointer with size 0, serves as the empty
// chunk in Stream::Write.
struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A failure carried from a worker thread back to the main one.
struct Failure {
    veskc_status status = VESKC_OK;
    std::string message;
    // Copies the text, so a message held in a temporary string, a local veskc_error or a context
    // that is freed later can be passed in.
    void set(veskc_status s, const char* m) {
        status = s;
        message = m;
    }
};

// The status name becomes the error's `code`, for scripts to test, and also its message when none
// was given. This only creates the error: synchronous calls throw it, and the workers reject their
// promise with it.
Napi::Error status_error(Napi::Env env, veskc_status status, const std::string& message) {
    const char* name = veskc_status_name(status);
    Napi::Error error = Napi::Error::New(env, message.empty() ? name : message);
    error.Set("code", Napi::String::New(env, name));
    return error;
}

Napi::Error status_error(Napi::Env env, const veskc_error& err) {
    return status_error(env, err.status, err.message);
}

// Marks the exception as pending in the JavaScript engine and then returns as usual, so C++
// control flow goes on. Callers therefore have to return straight away, and the undefined value
// given back lets them do it in one statement.
Napi::Value throw_error(Napi::Error error) {
    error.ThrowAsJavaScriptException();
    return error.Env().Undefined();
}

Napi::Value throw_type_error(Napi::Env env, const char* message) {
    Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
    return env.Undefined();
}

// Any TypedArray, DataView or ArrayBuffer, without copying.
bool get_bytes(napi_env env, napi_value value, Bytes* out) {
    bool is = false;
    void* data = nullptr;
    size_t length = 0;
    // A Node Buffer is a Uint8Array and is handled by this branch. The data pointer from Node-API
    // already includes the view's byte offset, so `offset` is received but not added.
    if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
        napi_typedarray_type type;
        size_t offset;
        napi_value buffer;
        if (napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset) !=
            napi_ok)
            return false;
        // Node-API reports a typed array's length in elements, so it is scaled by the element
        // width, looked up by type number: a Float64Array of 3 elements has type 8, width 8 and so
        // 24 bytes. The two other branches receive bytes and need no scaling.
        static constexpr size_t kWidth[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};
        length *= type < sizeof kWidth / sizeof kWidth[0] ? kWidth[type] : 1;
    } else if (napi_is_dataview(env, value, &is) == napi_ok && is) {
        napi_value buffer;
        size_t offset;
        if (napi_get_dataview_info(env, value, &length, &data, &buffer, &offset) != napi_ok)
            return false;
    } else if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
        if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return false;
    } else {
        return false;
    }
    out->data = static_cast<const uint8_t*>(data);
    out->size = length;
    return true;
}

// On false a TypeError is already pending, so the caller only has to return.
bool get_input(const Napi::CallbackInfo& info, size_t i, Bytes* out) {
    if (get_bytes(info.Env(), info[i], out)) return true;
    throw_type_error(info.Env(), "expected a Buffer, TypedArray, DataView or ArrayBuffer");
    return false;
}

// The Float64Array of options at info[i], or nullptr for undefined.
const double* get_slots(const Napi::CallbackInfo& info, size_t i, size_t count) {
    if (info.Length() <= i || info[i].IsUndefined()) return nullptr;
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    napi_value buffer;
    size_t offset;
    bool is = false;
    // The exact length test is what allows callers to index the result with their slot names
    // without further checks. The pointer leads into the array's own memory, so it is read at
    // once, on the calling thread, and not stored.
    if (napi_is_typedarray(info.Env(), info[i], &is) != napi_ok || !is ||
        napi_get_typedarray_info(info.Env(), info[i], &type, &length, &data, &buffer, &offset) !=
            napi_ok ||
        type != napi_float64_array || length != count)
        return nullptr;
    return static_cast<const double*>(data);
}

// Fills the caller's storage and returns a pointer to it, or nullptr when there are no slots,
// which is then handed to the library in place of options. As the result points at `o`, it is
// valid only while that storage lives.
const veskc_pack_options* pack_options(const Napi::CallbackInfo& info, size_t i,
                                       veskc_pack_options* o) {
    const double* s = get_slots(info, i, P_COUNT);
    if (s == nullptr) return nullptr;
    // The library's defaults go in first, so a field without a slot keeps a defined value.
    veskc_pack_options_init(o);
    o->level = static_cast<int32_t>(s[P_LEVEL]);
    o->transform = static_cast<uint32_t>(s[P_TRANSFORM]);
    o->int_width = static_cast<uint32_t>(s[P_INT_WIDTH]);
    o->threads = static_cast<uint32_t>(s[P_THREADS]);
    o->block_size = static_cast<uint64_t>(s[P_BLOCK_SIZE]);
    o->max_entries = static_cast<uint64_t>(s[P_MAX_ENTRIES]);
    o->sample_bytes = static_cast<uint64_t>(s[P_SAMPLE_BYTES]);
    return o;
}

const veskc_unpack_options* unpack_options(const Napi::CallbackInfo& info, size_t i,
                                           veskc_unpack_options* o) {
    const double* s = get_slots(info, i, U_COUNT);
    if (s == nullptr) return nullptr;
    veskc_unpack_options_init(o);
    o->threads = static_cast<uint32_t>(s[U_THREADS]);
    o->memory_limit = static_cast<uint64_t>(s[U_MEMORY_LIMIT]);
    o->max_output = static_cast<uint64_t>(s[U_MAX_OUTPUT]);
    return o;
}

// A malloc'd block handed to Node without a copy; freed by its finalizer.
Napi::Buffer<uint8_t> adopt(Napi::Env env, uint8_t* data, size_t size) {
    // With no bytes to show, the block is freed here and a plain empty Buffer is made. Otherwise
    // ownership passes to the Buffer, and the caller must drop its own pointer or the block would
    // be freed twice. The block has to come from malloc or realloc, because the finalizer calls
    // std::free.
    if (size == 0) {
        std::free(data);
        return Napi::Buffer<uint8_t>::New(env, 0);
    }
    return Napi::Buffer<uint8_t>::New(env, data, size, [](Napi::Env, uint8_t* p) { std::free(p); });
}

// Shrinks a malloc'd block to what was written (in place for large blocks).
uint8_t* shrink(uint8_t* data, size_t used) {
    // realloc with size 0 may free the block and leave the caller with a dangling pointer, so an
    // empty result keeps its block as it is, and adopt frees it.
    if (used == 0) return data;
    void* smaller = std::realloc(data, used);
    // A failed realloc leaves the old block valid; it is merely larger than needed.
    return smaller != nullptr ? static_cast<uint8_t*>(smaller) : data;
}

// ---------------------------------------------------------------- whole buffers

// Packs into a malloc'd block; on success *out holds it (the caller owns it).
bool pack_whole(Bytes in, const veskc_pack_options* o, uint8_t** out, size_t* written,
                Failure* failure) {
    veskc_error err;
    const uint64_t bound = veskc_compress_bound(in.size, o, &err);
    // A bound of 0 is the failure value, with the reason in err.
    if (bound == 0) {
        failure->set(err.status, err.message);
        return false;
    }
    auto* dst = static_cast<uint8_t*>(std::malloc(bound));
    if (dst == nullptr) {
        failure->set(VESKC_NO_MEMORY, "no memory for the container");
        return false;
    }
    // `*out` is assigned only after success. On failure the block is freed here and the caller's
    // pointer stays null, so PromiseWorker's destructor has nothing to free a second time.
    if (veskc_compress(dst, bound, written, in.data, in.size, o, &err) != VESKC_OK) {
        std::free(dst);
        failure->set(err.status, err.message);
        return false;
    }
    *out = shrink(dst, *written);
    return true;
}

// The original size, refused before any allocation when it passes max_output
// or what a Buffer can hold.
bool original_size(Bytes in, const veskc_unpack_options* o, uint64_t* size, Failure* failure) {
    veskc_error err;
    if (veskc_decompressed_size(in.data, in.size, size, &err) != VESKC_OK) {
        failure->set(err.status, err.message);
        return false;
    }
    // Missing options and a max_output of 0 both mean no limit. Otherwise the limit itself is
    // still allowed: with 1000, an original of 1000 bytes passes and one of 1001 is refused.
    const uint64_t max_output = o != nullptr ? o->max_output : 0;
    if (max_output != 0 && *size > max_output) {
        failure->set(VESKC_LIMIT, ("the original is " + std::to_string(*size) +
                                   " bytes, more than maxOutput " + std::to_string(max_output))
                                      .c_str());
        return false;
    }
    const uint64_t largest = static_cast<uint64_t>(1) << 32;  // Node 20's Buffer limit
    if (*size > largest) {
        failure->set(VESKC_LIMIT, ("the original is " + std::to_string(*size) +
                                   " bytes, more than a Buffer holds")
                                      .c_str());
        return false;
    }
    return true;
}

// The bound decides the route. Up to 64 KiB the container is built in the thread's scratch memory
// and the written bytes are copied out; past that, pack_whole allocates a block of its own, which
// adopt hands over without a copy. pack_whole works out the bound again, as the worker calls it
// without one.
Napi::Value CompressSync(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes in;
    if (!get_input(info, 0, &in)) return env.Undefined();
    veskc_pack_options storage;
    const veskc_pack_options* o = pack_options(info, 1, &storage);
    veskc_error err;
    const uint64_t bound = veskc_compress_bound(in.size, o, &err);
    if (bound == 0) return throw_error(status_error(env, err));
    if (bound <= kSmallOutput) {
        // One per thread: worker_threads each load the addon on their own thread.
        thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kSmallOutput]);
        size_t written = 0;
        // `bound` is at most kSmallOutput here, so the capacity given never passes the end of
        // scratch. The result has to be copied before the next call on this thread reuses the
        // memory.
        if (veskc_compress(scratch.get(), bound, &written, in.data, in.size, o, &err) != VESKC_OK)
            return throw_error(status_error(env, err));
        return Napi::Buffer<uint8_t>::Copy(env, scratch.get(), written);
    }
    uint8_t* out = nullptr;
    size_t written = 0;
    Failure failure;
    if (!pack_whole(in, o, &out, &written, &failure))
        return throw_error(status_error(env, failure.status, failure.message));
    return adopt(env, out, written);
}

// Learns the size first, so that the library can write straight into the Buffer's own memory, with
// no copy and no shrinking afterwards. If decoding fails, the Buffer is not returned and is left
// to the garbage collector.
Napi::Value DecompressSync(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes in;
    if (!get_input(info, 0, &in)) return env.Undefined();
    veskc_unpack_options storage;
    const veskc_unpack_options* o = unpack_options(info, 1, &storage);
    uint64_t size = 0;
    Failure failure;
    if (!original_size(in, o, &size, &failure))
        return throw_error(status_error(env, failure.status, failure.message));
    Napi::Buffer<uint8_t> out = Napi::Buffer<uint8_t>::New(env, size);
    // A failed allocation shows up as a pending exception, and `out` must not be touched then.
    if (env.IsExceptionPending()) return env.Undefined();
    veskc_error err;
    if (veskc_decompress(out.Data(), size, in.data, in.size, o, &err) != VESKC_OK)
        return throw_error(status_error(env, err));
    return out;
}

Napi::Value CompressBound(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    veskc_pack_options storage;
    const veskc_pack_options* o = pack_options(info, 1, &storage);
    veskc_error err;
    const uint64_t bound = veskc_compress_bound(
        static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue()), o, &err);
    if (bound == 0) return throw_error(status_error(env, err));
    // A double holds whole numbers exactly up to 2^53, which also goes for the other 64-bit sizes
    // this addon passes to JavaScript.
    return Napi::Number::New(env, static_cast<double>(bound));
}

// A promise settled on the main thread after Run() ran on the libuv pool.
// The input stays referenced until then, so the GC cannot take it.
class PromiseWorker : public Napi::AsyncWorker {
  public:
    // Has to be built on the main thread, where the promise and the reference can be made. `in` is
    // the view of the bytes of `input`, which are not copied.
    PromiseWorker(Napi::Env env, Napi::Value input, Bytes in)
        : Napi::AsyncWorker(env, "vesk"), deferred_(Napi::Promise::Deferred::New(env)), in_(in) {
        input_ = Napi::Persistent(input.As<Napi::Object>());
    }
    // Frees a result that never reached a Buffer, such as the output of a failed decompression.
    // After a successful OnOK the pointer is null and nothing happens.
    ~PromiseWorker() override { std::free(out_); }
    Napi::Promise Promise() const { return deferred_.Promise(); }

  protected:
    virtual void Run() = 0;
    // Runs on a pool thread, where JavaScript values may not be touched. Run therefore leaves its
    // result in out_ and size_, or its error in failure_, for OnOK to read on the main thread.
    // Library errors do not use AsyncWorker's own error path, so OnOK is reached after them too
    // and can reject with a `code`.
    void Execute() override { Run(); }
    void OnOK() override {
        Napi::Env env = Env();
        if (failure_.status != VESKC_OK) {
            deferred_.Reject(status_error(env, failure_.status, failure_.message).Value());
            return;
        }
        // The member is cleared before adopt, because from then on the block belongs to the Buffer
        // and the destructor must not free it.
        uint8_t* out = out_;
        out_ = nullptr;
        deferred_.Resolve(adopt(env, out, size_));
    }

    Napi::Promise::Deferred deferred_;
    Napi::ObjectReference input_;
    Bytes in_;
    Failure failure_;
    uint8_t* out_ = nullptr;
    size_t size_ = 0;
};

class CompressWorker final : public PromiseWorker {
  public:
    // Copies the options, as the caller's struct sits on the stack of start_worker and may be gone
    // by the time Run starts. has_options_ keeps the difference between given options and none,
    // which Run passes on as a null pointer. DecompressWorker does the same.
    CompressWorker(Napi::Env env, Napi::Value input, Bytes in, const veskc_pack_options* o)
        : PromiseWorker(env, input, in), has_options_(o != nullptr) {
        if (o != nullptr) options_ = *o;
    }

  private:
    void Run() override {
        pack_whole(in_, has_options_ ? &options_ : nullptr, &out_, &size_, &failure_);
    }
    veskc_pack_options options_{};
    bool has_options_;
};

class DecompressWorker final : public PromiseWorker {
  public:
    DecompressWorker(Napi::Env env, Napi::Value input, Bytes in, const veskc_unpack_options* o)
        : PromiseWorker(env, input, in), has_options_(o != nullptr) {
        if (o != nullptr) options_ = *o;
    }

  private:
    void Run() override {
        const veskc_unpack_options* o = has_options_ ? &options_ : nullptr;
        uint64_t size = 0;
        if (!original_size(in_, o, &size, &failure_)) return;
        // malloc(0) may return null, which the next line would take for lack of memory, so an
        // empty original gets one byte. adopt later frees that byte and returns an empty Buffer.
        out_ = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
        if (out_ == nullptr) return failure_.set(VESKC_NO_MEMORY, "no memory for the original");
        veskc_error err;
        if (veskc_decompress(out_, size, in_.data, in_.size, o, &err) != VESKC_OK)
            return failure_.set(err.status, err.message);
        // Set only after success; until then out_ is just a block for the destructor to free.
        size_ = size;
    }
    veskc_unpack_options options_{};
    bool has_options_;
};

// The shared body of Compress and Decompress, which differ in worker, options struct and the
// function that reads the slots. An input of the wrong type throws at once, whereas a failure
// inside the worker rejects the promise.
template <typename Worker, typename Options, typename Read>
Napi::Value start_worker(const Napi::CallbackInfo& info, Read read_options) {
    Bytes in;
    if (!get_input(info, 0, &in)) return info.Env().Undefined();
    Options storage;
    // There is no matching delete: an AsyncWorker destroys itself once its callback on the main
    // thread has run.
    auto* worker = new Worker(info.Env(), info[0], in, read_options(info, 1, &storage));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

Napi::Value Compress(const Napi::CallbackInfo& info) {
    return start_worker<CompressWorker, veskc_pack_options>(info, pack_options);
}

Napi::Value Decompress(const Napi::CallbackInfo& info) {
    return start_worker<DecompressWorker, veskc_unpack_options>(info, unpack_options);
}

// ---------------------------------------------------------------- streams

// One push-style context, packing or unpacking. write() runs one streaming
// step on the libuv pool; index.js's Transform never has two in flight, and
// the busy flag refuses a second one anyway (calls on a context must not
// overlap).
class Stream : public Napi::ObjectWrap<Stream> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(
            env, "Stream",
            {InstanceMethod<&Stream::Write>("write"), InstanceMethod<&Stream::Close>("close")});
    }

    // The first argument picks the direction for the object's whole life, and only the matching
    // context is created. If that fails, both pointers stay null, so open() reports false.
    Stream(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Stream>(info) {
        Napi::Env env = info.Env();
        pack_ = info[0].ToBoolean();
        veskc_error err;
        if (pack_) {
            veskc_pack_options storage;
            pack_ctx_ = veskc_pack_create(pack_options(info, 1, &storage), &err);
            if (pack_ctx_ == nullptr) status_error(env, err).ThrowAsJavaScriptException();
        } else {
            veskc_unpack_options storage;
            unpack_ctx_ = veskc_unpack_create(unpack_options(info, 1, &storage), &err);
            if (unpack_ctx_ == nullptr) status_error(env, err).ThrowAsJavaScriptException();
        }
    }

    // Cannot run during a step, since the StepWorker holds a reference to this object until it is
    // destroyed itself.
    ~Stream() override { release(); }

    // Runs on the libuv pool: takes all of `in`, collecting what comes out.
    void step(Bytes chunk, bool end, std::vector<std::pair<uint8_t*, size_t>>* pieces,
              Failure* failure) {
        veskc_in in{chunk.data, chunk.size, 0};
        size_t room = kStreamRoom;
        // Each turn offers one fresh block. What the call wrote is stored as a piece before the
        // status is looked at, so that on failure the worker's destructor frees it with the
        // others.
        for (;;) {
            auto* buf = static_cast<uint8_t*>(std::malloc(room));
            if (buf == nullptr) return failure->set(VESKC_NO_MEMORY, "no memory for output");
            veskc_out out{buf, room, 0};
            size_t pending = 0;
            const int flag = end ? VESKC_END : VESKC_CONTINUE;
            const veskc_status status =
                pack_ ? veskc_pack_stream(pack_ctx_, &in, &out, flag, &pending)
                      : veskc_unpack_stream(unpack_ctx_, &in, &out, flag, &pending);
            if (out.pos != 0)
                pieces->emplace_back(shrink(buf, out.pos), out.pos);
            else
                std::free(buf);
            if (status != VESKC_OK)
                return failure->set(status, pack_ ? veskc_pack_ctx_error(pack_ctx_)
                                                  : veskc_unpack_ctx_error(unpack_ctx_));
            // Three signs together end the step: all input taken, nothing reported as pending, and
            // room left in the block. A block filled to its last byte gets another turn, because
            // more may be waiting.
            if (in.pos == in.size && pending == 0 && out.pos < out.size) return;
            // With 200000 bytes pending the next block has 200000 bytes; with 10 pending it has
            // 65536.
            room = pending > kStreamRoom ? pending : kStreamRoom;
        }
    }

    // Called by the worker on the main thread after its step. A Close that came in meanwhile only
    // set closing_, and the release it put off happens here. busy_ and closing_ are touched on the
    // main thread alone, so they need no lock.
    void finished() {
        busy_ = false;
        if (closing_) release();
    }

  private:
    class StepWorker;

    Napi::Value Write(const Napi::CallbackInfo& info);

    // Freeing the context while a pool thread is using it would pull it from under the running
    // step, so in that case the release is left to finished(). Write refuses new chunks from this
    // moment on.
    Napi::Value Close(const Napi::CallbackInfo& info) {
        if (busy_)
            closing_ = true;
        else
            release();
        return info.Env().Undefined();
    }

    // Nulling the pointers makes open() false and keeps a later release, such as the destructor's
    // after a Close, from passing on a context that is already freed.
    void release() {
        veskc_pack_free(pack_ctx_);
        veskc_unpack_free(unpack_ctx_);
        pack_ctx_ = nullptr;
        unpack_ctx_ = nullptr;
    }

    bool open() const { return pack_ctx_ != nullptr || unpack_ctx_ != nullptr; }

    bool pack_ = true;
    bool busy_ = false;
    bool closing_ = false;
    veskc_pack_ctx* pack_ctx_ = nullptr;
    veskc_unpack_ctx* unpack_ctx_ = nullptr;
};

// The worker holds references to the Stream object and to the chunk, so neither is collected while
// the step runs.
class Stream::StepWorker final : public Napi::AsyncWorker {
  public:
    StepWorker(Stream* stream, Napi::Value chunk, Bytes bytes, bool end)
        : Napi::AsyncWorker(stream->Env(), "vesk.stream"),
          deferred_(Napi::Promise::Deferred::New(stream->Env())),
          stream_(stream),
          bytes_(bytes),
          end_(end) {
        // A write can come with null or undefined in place of a chunk, and then there is nothing
        // to reference.
        if (chunk.IsObject()) chunk_ = Napi::Persistent(chunk.As<Napi::Object>());
        owner_ = Napi::Persistent(stream->Value());
    }
    // Frees the pieces of a failed step. Those handed to Buffers have been set to null, which free
    // ignores.
    ~StepWorker() override {
        for (auto& piece : pieces_) std::free(piece.first);
    }
    Napi::Promise Promise() const { return deferred_.Promise(); }

  private:
    void Execute() override { stream_->step(bytes_, end_, &pieces_, &failure_); }
    void OnOK() override {
        Napi::Env env = Env();
        // Comes before either outcome, so a failed step also clears busy_ and a waiting Close also
        // takes effect. This may free the context, but the message in failure_ is a copy and
        // outlives it.
        stream_->finished();
        if (failure_.status != VESKC_OK) {
            deferred_.Reject(status_error(env, failure_.status, failure_.message).Value());
            return;
        }
        Napi::Array out = Napi::Array::New(env, pieces_.size());
        for (size_t i = 0; i < pieces_.size(); ++i) {
            out.Set(static_cast<uint32_t>(i), adopt(env, pieces_[i].first, pieces_[i].second));
            // The Buffer owns the block now, so the destructor must not see it again.
            pieces_[i].first = nullptr;
        }
        deferred_.Resolve(out);
    }

    Napi::Promise::Deferred deferred_;
    Napi::ObjectReference chunk_;
    Napi::ObjectReference owner_;
    Stream* stream_;
    Bytes bytes_;
    bool end_;
    Failure failure_;
    std::vector<std::pair<uint8_t*, size_t>> pieces_;
};

Napi::Value Stream::Write(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes bytes;
    // null and undefined leave `bytes` empty, which allows a call that brings only the end flag in
    // the second argument.
    if (!info[0].IsNull() && !info[0].IsUndefined() && !get_input(info, 0, &bytes))
        return env.Undefined();
    // closing_ is tested besides open(), because after a Close during a step the context still
    // exists until that step ends.
    if (!open() || closing_)
        return throw_error(status_error(env, VESKC_INVALID_ARGUMENT, "the stream is closed"));
    if (busy_)
        return throw_error(
            status_error(env, VESKC_INVALID_ARGUMENT, "a call on this stream is still running"));
    // Set only after the last check: an early return with busy_ on would lock the stream, as
    // nothing but a finished worker clears it.
    busy_ = true;
    auto* worker = new StepWorker(this, info[0], bytes, info[1].ToBoolean());
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// ---------------------------------------------------------------- random access

Napi::Object container_info(Napi::Env env, const veskc_container_info& c) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("version", c.version);
    o.Set("intWidth", c.int_width);
    o.Set("blockSize", static_cast<double>(c.block_size));
    o.Set("blocks", static_cast<double>(c.blocks));
    o.Set("transformed", static_cast<double>(c.transformed));
    o.Set("originalBytes", static_cast<double>(c.original_bytes));
    o.Set("containerBytes", static_cast<double>(c.container_bytes));
    return o;
}

// A range reader over a file it opened itself, or over a Buffer it keeps
// referenced. Reads run on the calling thread and decode only the blocks a
// range touches.
class Range : public Napi::ObjectWrap<Range> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(
            env, "Range",
            {InstanceMethod<&Range::Read>("read"), InstanceMethod<&Range::Block>("block"),
             InstanceMethod<&Range::Info>("info"), InstanceMethod<&Range::Close>("close")});
    }

    // Opens a path or bytes in memory, then notes the container's totals in info_, which Read uses
    // to limit ranges and Info returns.
    Range(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Range>(info) {
        Napi::Env env = info.Env();
        veskc_unpack_options storage;
        const veskc_unpack_options* o = unpack_options(info, 1, &storage);
        veskc_error err;
        if (info[0].IsString()) {
            const std::string path = info[0].As<Napi::String>().Utf8Value();
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                // errno is saved first, as the calls below may change it. The properties follow
                // the shape of Node's own file errors: on Linux a missing file gives errno -2,
                // syscall "open" and code "ENOENT".
                const int code = errno;
                Napi::Error error = Napi::Error::New(
                    env, std::string(std::strerror(code)) + ", open '" + path + "'");
                error.Set("errno", static_cast<double>(-code));
                error.Set("syscall", "open");
                error.Set("path", path);
                error.Set("code", errno_name(code));
                error.ThrowAsJavaScriptException();
                return;
            }
            range_ = veskc_range_open_fd(fd_, o, &err);
        } else {
            Bytes bytes;
            if (!get_input(info, 0, &bytes)) return;
            memory_ = Napi::Persistent(info[0].As<Napi::Object>());
            range_ = veskc_range_open_memory(bytes.data, bytes.size, o, &err);
        }
        if (range_ == nullptr) {
            // Closes the file or drops the Buffer at once instead of waiting for the garbage
            // collector. The reason is in the local err, which the release does not touch.
            release();
            status_error(env, err).ThrowAsJavaScriptException();
            return;
        }
        info_.struct_size = sizeof info_;
        veskc_range_info(range_, &info_);
    }

    ~Range() override { release(); }

  private:
    // Codes outside this short list are named EIO; the error's `errno` property and message still
    // carry the real one.
    static const char* errno_name(int code) {
        switch (code) {
            case ENOENT:
                return "ENOENT";
            case EACCES:
                return "EACCES";
            case EISDIR:
                return "EISDIR";
            case EMFILE:
                return "EMFILE";
            case ENOTDIR:
                return "ENOTDIR";
            default:
                return "EIO";
        }
    }

    bool check_open(Napi::Env env) {
        if (range_ != nullptr) return true;
        throw_error(status_error(env, VESKC_INVALID_ARGUMENT, "the reader is closed"));
        return false;
    }

    Napi::Value Read(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (!check_open(env)) return env.Undefined();
        const auto offset = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
        const auto wanted = static_cast<uint64_t>(info[1].As<Napi::Number>().DoubleValue());
        // The range is cut at the end of the original. With 100 bytes in total, offset 90 and 20
        // wanted give 10 bytes, and offset 150 gives an empty Buffer. Comparing before subtracting
        // keeps total - offset from wrapping around, and offset + wanted is never formed, so it
        // cannot overflow.
        const uint64_t total = info_.original_bytes;
        const uint64_t left = offset < total ? total - offset : 0;
        const uint64_t length = wanted < left ? wanted : left;
        Napi::Buffer<uint8_t> out = Napi::Buffer<uint8_t>::New(env, length);
        if (env.IsExceptionPending()) return env.Undefined();
        size_t got = 0;
        const veskc_status status = veskc_range_read(range_, offset, out.Data(), length, &got);
        if (status != VESKC_OK)
            return throw_error(status_error(env, status, veskc_range_error(range_)));
        // The length was already cut to what the container says it holds, so a smaller count is an
        // error here and not the end of the data.
        if (got != length)
            return throw_error(status_error(env, VESKC_INTERNAL, "the reader gave fewer bytes"));
        return out;
    }

    Napi::Value Block(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        if (!check_open(env)) return env.Undefined();
        veskc_block_info b{};
        b.struct_size = sizeof b;
        const auto number = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
        const veskc_status status = veskc_range_block(range_, number, &b);
        if (status != VESKC_OK)
            return throw_error(status_error(env, status, veskc_range_error(range_)));
        Napi::Object o = Napi::Object::New(env);
        o.Set("number", static_cast<double>(b.number));
        o.Set("offset", static_cast<double>(b.offset));
        o.Set("storedBytes", static_cast<double>(b.stored_bytes));
        o.Set("originalOffset", static_cast<double>(b.original_offset));
        o.Set("originalBytes", static_cast<double>(b.original_bytes));
        // Becomes a JavaScript boolean, whereas the property of the same name in container_info is
        // a number.
        o.Set("transformed", b.transformed != 0);
        return o;
    }

    // Answers from the copy taken when opening, so unlike read and block it does not need the
    // reader to be open.
    Napi::Value Info(const Napi::CallbackInfo& info) { return container_info(info.Env(), info_); }

    Napi::Value Close(const Napi::CallbackInfo& info) {
        release();
        return info.Env().Undefined();
    }

    // The reader goes first, because it draws on the file or the Buffer that are let go after it.
    // Resetting fd_ to -1 matters when the destructor follows a Close: the old descriptor number
    // may by then belong to another file.
    void release() {
        veskc_range_free(range_);
        range_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!memory_.IsEmpty()) memory_.Reset();
    }

    veskc_range* range_ = nullptr;
    int fd_ = -1;
    Napi::ObjectReference memory_;
    veskc_container_info info_{};
};

// ---------------------------------------------------------------- transforms

const char* vesk_status_name(vesk_status status) {
    switch (status) {
        case STATUS_INVALID_ARGUMENT:
            return "VESK_INVALID_ARGUMENT";
        case STATUS_MALFORMED_INPUT:
            return "VESK_MALFORMED_INPUT";
        case STATUS_OUTPUT_TOO_SMALL:
            return "VESK_OUTPUT_TOO_SMALL";
        default:
            return "VESK_FAILED";
    }
}

Napi::Value vesk_failure(Napi::Env env, vesk_status status, const char* what) {
    Napi::Error error = Napi::Error::New(env, what);
    error.Set("code", vesk_status_name(status));
    return throw_error(error);
}

// libvesk_native wants non-null pointers even for empty inputs.
const uint8_t* nonnull(const uint8_t* p) {
    // One shared byte is enough, since a null pointer comes with a length of 0 and only the
    // address counts.
    static const uint8_t empty = 0;
    return p != nullptr ? p : &empty;
}

Napi::Value StxEncode(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes in;
    if (!get_input(info, 0, &in)) return env.Undefined();
    const auto max_entries = static_cast<size_t>(info[1].As<Napi::Number>().DoubleValue());
    const auto sample_bytes = static_cast<size_t>(info[2].As<Napi::Number>().DoubleValue());
    // The block is sized by the header's bound for this input length and cut down to the bytes
    // written before Node takes it over.
    const size_t cap = VESK_STRUCTURED_TEXT_ENCODE_BOUND(in.size);
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    if (out == nullptr) return vesk_failure(env, STATUS_INVALID_ARGUMENT, "no memory");
    size_t written = 0;
    const vesk_status status = vesk_structured_text_encode(nonnull(in.data), in.size, max_entries,
                                                           sample_bytes, out, cap, &written);
    if (status != STATUS_OK) {
        std::free(out);
        return vesk_failure(env, status, "the text could not be encoded");
    }
    return adopt(env, shrink(out, written), written);
}

Napi::Value StxDecode(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes in;
    if (!get_input(info, 0, &in)) return env.Undefined();
    const double length = info[1].As<Napi::Number>().DoubleValue();
    // The length comes from the caller, so without this test a tiny stream with a huge length
    // would cost a huge Buffer before decoding could fail. The product is formed as a double,
    // where it cannot wrap around as a size_t could.
    if (length > static_cast<double>(in.size) * VESK_STRUCTURED_TEXT_MAX_EXPANSION)
        return vesk_failure(env, STATUS_MALFORMED_INPUT,
                            "the stream cannot decode to that many bytes");
    Napi::Buffer<uint8_t> out = Napi::Buffer<uint8_t>::New(env, static_cast<size_t>(length));
    if (env.IsExceptionPending()) return env.Undefined();
    const vesk_status status = vesk_structured_text_decode(
        nonnull(in.data), in.size, const_cast<uint8_t*>(nonnull(out.Data())), out.Length());
    if (status != STATUS_OK)
        return vesk_failure(env, status,
                            "not an STX1 stream that decodes to exactly that many bytes");
    return out;
}

// One body for both directions: the filter is a template argument, so Init gets a separate
// callback for each. In either direction the output is as long as the input.
template <vesk_status (*Filter)(const uint8_t*, size_t, uint8_t*)>
Napi::Value DeltaFilter(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Bytes in;
    if (!get_input(info, 0, &in)) return env.Undefined();
    Napi::Buffer<uint8_t> out = Napi::Buffer<uint8_t>::New(env, in.size);
    if (env.IsExceptionPending()) return env.Undefined();
    Filter(nonnull(in.data), in.size, const_cast<uint8_t*>(nonnull(out.Data())));
    return out;
}

// ---------------------------------------------------------------- module

Napi::Object pack_defaults(Napi::Env env) {
    // Asked of the library and not written out as numbers, so JavaScript sees the same values that
    // pack_options starts from.
    veskc_pack_options p;
    veskc_pack_options_init(&p);
    Napi::Object o = Napi::Object::New(env);
    o.Set("level", p.level);
    o.Set("transform", p.transform);
    o.Set("intWidth", p.int_width);
    o.Set("threads", p.threads);
    o.Set("blockSize", static_cast<double>(p.block_size));
    o.Set("maxEntries", static_cast<double>(p.max_entries));
    o.Set("sampleBytes", static_cast<double>(p.sample_bytes));
    return o;
}

Napi::Object unpack_defaults(Napi::Env env) {
    veskc_unpack_options u;
    veskc_unpack_options_init(&u);
    Napi::Object o = Napi::Object::New(env);
    o.Set("threads", u.threads);
    o.Set("memoryLimit", static_cast<double>(u.memory_limit));
    o.Set("maxOutput", static_cast<double>(u.max_output));
    return o;
}

// Runs for each environment that loads the addon, worker threads included, and fills that
// environment's own exports object. The defaults and versions are values read at this moment; the
// other entries are functions and the two classes.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("compressSync", Napi::Function::New<CompressSync>(env, "compressSync"));
    exports.Set("decompressSync", Napi::Function::New<DecompressSync>(env, "decompressSync"));
    exports.Set("compress", Napi::Function::New<Compress>(env, "compress"));
    exports.Set("decompress", Napi::Function::New<Decompress>(env, "decompress"));
    exports.Set("compressBound", Napi::Function::New<CompressBound>(env, "compressBound"));
    exports.Set("Stream", Stream::Define(env));
    exports.Set("Range", Range::Define(env));
    exports.Set("stxEncode", Napi::Function::New<StxEncode>(env, "stxEncode"));
    exports.Set("stxDecode", Napi::Function::New<StxDecode>(env, "stxDecode"));
    exports.Set("deltaTranspose",
                Napi::Function::New<DeltaFilter<vesk_delta_transpose>>(env, "deltaTranspose"));
    exports.Set("inverseDeltaTranspose",
                Napi::Function::New<DeltaFilter<vesk_inverse_delta_transpose>>(
                    env, "inverseDeltaTranspose"));
    exports.Set("packDefaults", pack_defaults(env));
    exports.Set("unpackDefaults", unpack_defaults(env));
    exports.Set("version", veskc_version_string());
    exports.Set("formatVersion", veskc_format_version());
    return exports;
}

}  // namespace

NODE_API_MODULE(vesk, Init)
