// vesk._vesk: the library's one-shot functions on Python buffers.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "binding.hpp"
#include "container_errors.hpp"
#include "vesk_container.hpp"

namespace vesk_py {
namespace {

// A stated length beyond what the input can yield cannot be right, and is
// refused before any buffer is allocated. In the main channel an escape
// byte's code sits in the other channel, so a byte there may yield twice as
// much.
constexpr unsigned kStreamExpansion = VESK_STRUCTURED_TEXT_MAX_EXPANSION;
constexpr unsigned kMainChannelExpansion = 2 * VESK_STRUCTURED_TEXT_MAX_EXPANSION;
constexpr std::uint64_t kDefaultChunkSize = 128 * 1024;
// The docstring of zstd_decode states this limit and the default above as plain numbers, 16777216
// and 131072; change them together.
constexpr std::uint64_t kMaxChunkSize = 16 * 1024 * 1024;

// encode() without out= builds the stream in a buffer the thread keeps and
// copies out its exact length: a new bytes object of the bound (twice the
// text), shrunk afterwards, made glibc map fresh pages for it on every call
// from 8 MiB up, which cost twice the encode. Larger texts keep the old way
// rather than hold that much memory per thread.
constexpr std::size_t kKeptStreamBytes = std::size_t{32} << 20;

// capacity is 0 whenever data is null, so its value alone tells whether a request fits.
struct KeptStream {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
};
// One per thread, so that two threads encoding at the same time never write into the same buffer.
thread_local KeptStream t_stream;

// At least `capacity` bytes the calling thread keeps, or null when out of memory.
std::uint8_t* kept_stream(std::size_t capacity) {
    // The buffer only grows: a request for 1 MiB after one for 8 MiB gets the 8 MiB buffer back.
    // Its old content is not carried over when it is replaced, as each encode writes its stream
    // from the start.
    if (t_stream.capacity < capacity) {
        // The old buffer is freed before the new one is requested, so the two are never held
        // together. Setting capacity to 0 in between keeps the pair consistent if the allocation
        // fails, and the next call simply tries again.
        t_stream.data.reset();
        t_stream.capacity = 0;
        t_stream.data.reset(new (std::nothrow) std::uint8_t[capacity]);
        if (t_stream.data) t_stream.capacity = capacity;
    }
    return t_stream.data.get();
}

// Tells whether text_len is possible at all, not whether the input really decodes to it. With an
// expansion of 10, say, 100 bytes of input allow a text_len of 1000 and refuse 1001. The first
// comparison guards the multiplication: an input so long that the product might not fit in 64 bits
// passes for every text_len, since a wrapped product could refuse a correct length.
bool may_decode_to(std::size_t input_len, unsigned expansion, std::uint64_t text_len) {
    return input_len >= std::numeric_limits<std::uint64_t>::max() / expansion ||
           text_len <= static_cast<std::uint64_t>(input_len) * expansion;
}

// Callers return its result directly, so it has to come back as null with the exception set. The
// array has room for the text, a function name and two numbers of 20 digits.
PyObject* refuse_text_len(const char* function, std::size_t input_len, std::uint64_t text_len) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s: %zu bytes of input cannot decode to text_len=%llu bytes", function,
                  input_len, static_cast<unsigned long long>(text_len));
    return raise_malformed(message);
}

// Where a result of exactly len bytes goes: the caller's out= buffer, or a new
// bytes object.
class Destination {
  public:
    // Checks out= (writable, at least len bytes, apart from every input) or
    // allocates the bytes object.
    bool prepare(PyObject* out, std::uint64_t len, const char* function,
                 std::initializer_list<const Buffer*> inputs) {
        // Kept because out= may be larger than the result: result() reports the bytes written, not
        // the buffer's size.
        len_ = len;
        if (out == Py_None) {
            // The bytes object starts out at its final length, so the work that follows has to
            // fill all of it; nothing shrinks it later.
            bytes_.reset(new_bytes(len));
            return static_cast<bool>(bytes_);
        }
        if (!get_writable(out, out_, function, "out")) return false;
        // A larger out is fine, and the bytes beyond len are not part of the result. For len 50, a
        // buffer of 80 is accepted and one of 49 is refused.
        if (out_.size() < len) {
            PyErr_Format(PyExc_ValueError, "%s(): out holds %zu bytes, the result needs %llu",
                         function, out_.size(), static_cast<unsigned long long>(len));
            return false;
        }
        // The whole of out is compared, not just its first len bytes. If a 100-byte out has the
        // input in its last 10 bytes, it is refused even for a 50-byte result. Without this check
        // the work could overwrite input it has yet to read.
        for (const Buffer* input : inputs) {
            if (overlaps(out_.data(), out_.size(), input->data(), input->size())) {
                PyErr_Format(PyExc_ValueError, "%s(): out must not overlap an input", function);
                return false;
            }
        }
        return true;
    }

    // Valid only after prepare() returned true. Whether bytes_ is set is the one sign of which
    // destination is in use, here and in result().
    std::uint8_t* data() { return bytes_ ? bytes_data(bytes_.get()) : out_.writable(); }

    // The bytes object, or the number of bytes written into out=.
    PyObject* result() {
        // Ownership passes to the caller and bytes_ is left empty, so this is the last call to
        // make on the object. If the work fails and result() is never called, the destructor drops
        // the bytes object instead.
        if (bytes_) return bytes_.release();
        return PyLong_FromUnsignedLongLong(len_);
    }

  private:
    Buffer out_;
    Ref bytes_;
    std::uint64_t len_ = 0;
};

// ---------------------------------------------------------------------------

PyDoc_STRVAR(encode_doc,
             "encode($module, /, data, *, max_entries=254, sample_bytes=0, out=None)\n--\n\n"
             "Encode a text (any bytes) as an STX1 stream.\n\n"
             "Recurring identifier-like tokens (3 to 64 bytes) become a dictionary of at\n"
             "most max_entries entries (0 to 254; larger values act as 254, 0 means none),\n"
             "and each of their occurrences a two-byte reference. Keep len(data) beside\n"
             "the stream: every decoder needs it.\n\n"
             "data: any contiguous buffer (bytes, bytearray, memoryview, NumPy array).\n"
             "sample_bytes: 0 counts tokens in the whole text; otherwise in three windows\n"
             "  of about that many bytes in all, which bounds the cost on large texts.\n"
             "out: a writable buffer to receive the stream instead of a new bytes object;\n"
             "  len(data) + 6 bytes always suffice for text without 0xFF bytes, and\n"
             "  2 * len(data) + 6 for any text.\n\n"
             "Returns the stream as bytes, or with out= the stream's length. Without\n"
             "out=, a text of up to 16 MiB is encoded into a buffer the calling thread\n"
             "keeps for its next call (twice the text's length, at most 32 MiB).\n"
             "Raises OutputTooSmallError if the stream does not fit out (nothing is\n"
             "written), TypeError or ValueError for invalid arguments.");

// The stream's length is known only once the encoder has run, so Destination, which needs an exact
// length beforehand, does not serve here. Each of the three routes gives the encoder a capacity
// and afterwards uses only the stream_len bytes it reports: copied out of the kept buffer, shrunk
// in place, or left in the caller's buffer.
PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"data", "max_entries", "sample_bytes", "out", nullptr};
    Buffer data("data");
    Length max_entries{"max_entries", 254};
    Length sample_bytes{"sample_bytes", 0};
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$O&O&O:encode", const_cast<char**>(names),
                                     buffer_converter, &data, length_converter, &max_entries,
                                     length_converter, &sample_bytes, &out)) {
        return nullptr;
    }
    const std::size_t n = data.size();
    std::size_t stream_len = 0;
    // Shared by the three routes. It sets stream_len through the capture, and that value is used
    // only after STATUS_OK.
    auto run = [&](std::uint8_t* output, std::size_t cap) {
        return run_work(n, [&] {
            return vesk_structured_text_encode(data.data(), n, max_entries.value,
                                               sample_bytes.value, output, cap, &stream_len);
        });
    };
    if (out == Py_None) {
        const std::size_t cap = VESK_STRUCTURED_TEXT_ENCODE_BOUND(n);
        // The bound is about twice the text, so a text of 10 MiB needs about 20 MiB and goes
        // through the kept buffer, while one of 20 MiB needs about 40 MiB and gets a bytes object
        // of its own.
        if (cap <= kKeptStreamBytes) {
            std::uint8_t* kept = kept_stream(cap);
            // kept_stream allocates with nothrow and sets no Python exception, so it has to be set
            // here.
            if (kept == nullptr) return PyErr_NoMemory();
            vesk_status s = run(kept, cap);
            if (s != STATUS_OK) return raise_status(s, "encode");
            // This copy is what makes the result independent of the kept buffer, which the
            // thread's next encode overwrites.
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(kept),
                                             static_cast<Py_ssize_t>(stream_len));
        }
        // The bound lets the encoder build the stream in place; the unused
        // tail is given back by the resize.
        Ref stream(new_bytes(cap));
        if (!stream) return nullptr;
        vesk_status s = run(bytes_data(stream.get()), cap);
        if (s != STATUS_OK) return raise_status(s, "encode");
        // Resizing may move the object, so it works on the address of the pointer inside stream.
        // On failure it frees the object and leaves null there with MemoryError set, so stream has
        // nothing left to drop. It is allowed only while no one else holds a reference, hence
        // before the object is returned.
        if (_PyBytes_Resize(stream.address(), static_cast<Py_ssize_t>(stream_len)) < 0) {
            return nullptr;
        }
        return stream.release();
    }
    Buffer target;
    if (!get_writable(out, target, "encode", "out")) return nullptr;
    // The encoder reads data while it writes the stream, so shared memory would change the text
    // under it.
    if (overlaps(target.data(), target.size(), data.data(), n)) {
        PyErr_SetString(PyExc_ValueError, "encode(): out must not overlap data");
        return nullptr;
    }
    // The target's full size is the capacity; whether the stream fits is found out by the encoder
    // and comes back as a status.
    vesk_status s = run(target.writable(), target.size());
    if (s != STATUS_OK) return raise_status(s, "encode");
    return PyLong_FromSize_t(stream_len);
}

PyDoc_STRVAR(decode_doc,
             "decode($module, /, stream, text_len, *, out=None)\n--\n\n"
             "Decode an STX1 stream back into its text of exactly text_len bytes.\n\n"
             "stream: any contiguous buffer holding the whole stream.\n"
             "text_len: the text's length, kept beside the stream when it was encoded.\n"
             "out: a writable buffer of at least text_len bytes to receive the text.\n\n"
             "Returns the text as bytes, or with out= the number of bytes written.\n"
             "Raises MalformedInputError if the stream is invalid or does not decode to\n"
             "exactly text_len bytes (also when text_len is more than the stream could\n"
             "ever hold), ValueError if out is too small.");

// The text's length comes from the caller, so the checks are ordered around it: first whether the
// stream could yield that much, then the destination, then the decoding itself.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"stream", "text_len", "out", nullptr};
    Buffer stream("stream");
    Length text_len{"text_len"};
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O:decode", const_cast<char**>(names),
                                     buffer_converter, &stream, length_converter, &text_len,
                                     &out)) {
        return nullptr;
    }
    // Has to come before prepare(): a mistaken text_len of many gigabytes is then refused from the
    // stream's size alone, without allocating that much.
    if (!may_decode_to(stream.size(), kStreamExpansion, text_len.value)) {
        return refuse_text_len("decode", stream.size(), text_len.value);
    }
    Destination text;
    if (!text.prepare(out, text_len.value, "decode", {&stream})) return nullptr;
    // The decoder gets text_len as the output size, not the size of out, because the text has to
    // come out at exactly that length.
    vesk_status s = run_work(stream.size() + text_len.value, [&] {
        return vesk_structured_text_decode(stream.data(), stream.size(), text.data(),
                                           text_len.value);
    });
    if (s != STATUS_OK) return raise_status(s, "decode");
    return text.result();
}

PyDoc_STRVAR(split_channels_doc,
             "split_channels($module, stream, /)\n--\n\n"
             "Split an STX1 stream into its two channels, (main, index).\n\n"
             "main holds the header, the dictionary and the text with a bare 0xFF where\n"
             "each reference or escaped 0xFF stood; index holds the code bytes that\n"
             "followed them. Compressing the two apart often pays. decode_channels()\n"
             "reads them back.\n\n"
             "Returns a tuple of two bytes objects.\n"
             "Raises MalformedInputError if stream is not a valid STX1 stream.");

// Both results are allocated at their largest possible size and cut down once the library has
// reported the real lengths, so the stream is gone through once rather than measured first.
PyObject* split_channels(PyObject*, PyObject* args) {
    Buffer stream("stream");
    if (!PyArg_ParseTuple(args, "O&:split_channels", buffer_converter, &stream)) return nullptr;
    const std::size_t n = stream.size();
    Ref main(new_bytes(n));
    // An index byte exists only beside the 0xFF that stays in main, so each one accounts for two
    // bytes of the stream. A stream of 101 bytes can therefore give at most 50 index bytes, while
    // main can be as long as the stream itself.
    Ref index(new_bytes(n / 2));
    if (!main || !index) return nullptr;
    std::size_t main_len = 0;
    std::size_t index_len = 0;
    vesk_status s = run_work(n, [&] {
        return vesk_structured_text_split_channels(stream.data(), n, bytes_data(main.get()), n,
                                                   &main_len, bytes_data(index.get()), n / 2,
                                                   &index_len);
    });
    if (s != STATUS_OK) return raise_status(s, "split_channels");
    // Each resize may move its object or, on failure, set its Ref to null. If the second fails,
    // the first object is still owned by main and is freed on return.
    if (_PyBytes_Resize(main.address(), static_cast<Py_ssize_t>(main_len)) < 0 ||
        _PyBytes_Resize(index.address(), static_cast<Py_ssize_t>(index_len)) < 0) {
        return nullptr;
    }
    // PyTuple_Pack takes references of its own, so main and index still drop theirs here and the
    // tuple is left as the sole owner.
    return PyTuple_Pack(2, main.get(), index.get());
}

PyDoc_STRVAR(decode_channels_doc,
             "decode_channels($module, /, main, index, text_len, *, out=None)\n--\n\n"
             "Decode a text of exactly text_len bytes from the two channels made by\n"
             "split_channels(). Gives the same bytes as decode() on the whole stream.\n\n"
             "out: a writable buffer of at least text_len bytes to receive the text.\n\n"
             "Returns the text as bytes, or with out= the number of bytes written.\n"
             "Raises MalformedInputError if the channels are invalid, disagree, or do not\n"
             "decode to exactly text_len bytes; ValueError if out is too small.");

PyObject* decode_channels(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"main", "index", "text_len", "out", nullptr};
    Buffer main("main");
    Buffer index("index");
    Length text_len{"text_len"};
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&|$O:decode_channels",
                                     const_cast<char**>(names), buffer_converter, &main,
                                     buffer_converter, &index, length_converter, &text_len, &out)) {
        return nullptr;
    }
    // Only main is measured, with the doubled factor that makes up for the code bytes held in
    // index. Whether index has the right number of codes is left to the decoder, which reads both.
    if (!may_decode_to(main.size(), kMainChannelExpansion, text_len.value)) {
        return refuse_text_len("decode_channels", main.size(), text_len.value);
    }
    Destination text;
    // Both channels are listed, since writing the text over either one would damage input still to
    // be read.
    if (!text.prepare(out, text_len.value, "decode_channels", {&main, &index})) return nullptr;
    vesk_status s = run_work(main.size() + text_len.value, [&] {
        return vesk_structured_text_decode_channels(main.data(), main.size(), index.data(),
                                                    index.size(), text.data(), text_len.value);
    });
    if (s != STATUS_OK) return raise_status(s, "decode_channels");
    return text.result();
}

// To is named by the caller and From is deduced. The cast switches off type checking, so a changed
// signature in either header would still compile; compare the parameter lists by hand when
// updating one of them.
template <class To, class From>
To host_function(From* function) {
    // The header's function types match libzstd's except for the pointee
    // types of the buffers, which are laid out alike.
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

PyDoc_STRVAR(zstd_decode_doc,
             "zstd_decode($module, /, frame, stx_len, text_len, *, chunk_size=131072, "
             "out=None)\n--\n\n"
             "Decode a text straight from one Zstandard frame whose content is an STX1\n"
             "stream of exactly stx_len bytes, decoding to exactly text_len bytes.\n\n"
             "The frame is decompressed chunk_size bytes at a time (1 to 16777216), each\n"
             "chunk decoded at once, so the stream is never held whole: working memory\n"
             "is about chunk_size plus 17 KiB besides the text.\n\n"
             "out: a writable buffer of at least text_len bytes to receive the text.\n\n"
             "Returns the text as bytes, or with out= the number of bytes written.\n"
             "Raises MalformedInputError if the frame's content is not such a stream,\n"
             "DecompressorError if Zstandard reports an error (a damaged frame),\n"
             "ValueError for a chunk_size out of range or an out too small.");

// The checks run from cheap to costly, with the text's buffer allocated only after all of them:
// the chunk size, the content size the frame may state, and then whether stx_len bytes can yield
// text_len.
PyObject* zstd_decode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"frame", "stx_len", "text_len", "chunk_size", "out", nullptr};
    Buffer frame("frame");
    Length stx_len{"stx_len"};
    Length text_len{"text_len"};
    Length chunk_size{"chunk_size", kDefaultChunkSize};
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&|$O&O:zstd_decode",
                                     const_cast<char**>(names), buffer_converter, &frame,
                                     length_converter, &stx_len, length_converter, &text_len,
                                     length_converter, &chunk_size, &out)) {
        return nullptr;
    }
    if (chunk_size.value < 1 || chunk_size.value > kMaxChunkSize) {
        PyErr_Format(PyExc_ValueError, "zstd_decode(): chunk_size must lie in 1 to %llu",
                     static_cast<unsigned long long>(kMaxChunkSize));
        return nullptr;
    }
    // A frame that states its content size settles stx_len before the text's
    // buffer is allocated.
    unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    // Unknown and error are special values at the top of the same integer range, so they have to
    // be ruled out before the comparison. A frame stating 500 bytes is refused for stx_len=400;
    // one that states no size goes on, and a header that cannot be read is left for the
    // decompressor to report.
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR &&
        content != stx_len.value) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "zstd_decode: the frame holds %llu bytes, not stx_len=%llu", content,
                      static_cast<unsigned long long>(stx_len.value));
        return raise_malformed(message);
    }
    // The bound is taken from stx_len, not from the frame's size: the expansion limit holds for
    // the STX1 stream, and the frame is that stream compressed once more, so a small frame may
    // rightly hold a long text.
    if (!may_decode_to(stx_len.value, kStreamExpansion, text_len.value)) {
        return refuse_text_len("zstd_decode", stx_len.value, text_len.value);
    }
    Destination text;
    if (!text.prepare(out, text_len.value, "zstd_decode", {&frame})) return nullptr;
    vesk_status s = run_work(frame.size() + text_len.value, [&] {
        // The library receives the decompressor as function pointers. All five have to come from
        // the same libzstd, as the stream object one of them creates is used and freed by the
        // others.
        return vesk_structured_text_zstd_decode(
            frame.data(), frame.size(), stx_len.value, text.data(), text_len.value,
            chunk_size.value, host_function<vesk_decompressor_create_fn>(&ZSTD_createDStream),
            host_function<vesk_decompressor_free_fn>(&ZSTD_freeDStream),
            host_function<vesk_decompressor_init_fn>(&ZSTD_initDStream),
            host_function<vesk_decompressor_decompress_fn>(&ZSTD_decompressStream),
            host_function<vesk_decompressor_is_error_fn>(&ZSTD_isError));
    });
    if (s != STATUS_OK) return raise_status(s, "zstd_decode");
    return text.result();
}

// The container's one wording of the width rule, as a ValueError; returns
// nullptr with it set, or None for a supported width.
PyObject* width_check(unsigned width) {
    // A C++ exception must not pass through Python's C frames, so it is caught here and converted.
    // set_container_error picks ValueError if the kind is invalid_argument.
    try {
        vesk::container::check_int_width(width);
    } catch (...) {
        vesk_py::set_container_error(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// For the Python side's dtype checks: None, or the ValueError of the
// container's width rule.
PyObject* check_int_width(PyObject*, PyObject* args) {
    unsigned width = 0;
    if (!PyArg_ParseTuple(args, "I:_check_int_width", &width)) return nullptr;
    return width_check(width);
}

// 4-byte values straight through the library; 2 and 8 through the
// container's filter, which builds them on it.
PyObject* run_delta(PyObject* args, PyObject* kwargs, const char* format, const char* function,
                    bool inverse) {
    // Shared by both directions. format ends in the function's name for Python's own parsing
    // messages, and function repeats that name for the messages of Destination, so the two have to
    // agree.
    static const char* names[] = {"data", "out", "width", nullptr};
    Buffer data("data");
    PyObject* out = Py_None;
    unsigned width = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names),
                                     buffer_converter, &data, &out, &width)) {
        return nullptr;
    }
    // Tested before the destination is prepared, as the filters below rely on a supported width.
    // For a refused width, width_check is expected to return null with the error set; its None is
    // meant for a width that passes.
    if (!vesk::container::int_width_supported(width)) return width_check(width);
    Destination result;
    // The result has the length of the data for every width, so that length serves as the exact
    // size; nothing has to be resized afterwards.
    if (!result.prepare(out, data.size(), function, {&data})) return nullptr;
    std::span<const std::uint8_t> in{data.data(), data.size()};
    // With the width checked, the filters neither throw nor allocate.
    run_work(2 * data.size(), [&] {
        // The filters give no status, so there is nothing to test after run_work and the result is
        // returned directly.
        if (inverse) {
            vesk::container::inverse_int_filter(width, in, result.data());
        } else {
            vesk::container::int_filter(width, in, result.data());
        }
    });
    return result.result();
}

PyDoc_STRVAR(delta_transpose_doc,
             "delta_transpose($module, /, data, *, out=None, width=4)\n--\n\n"
             "Delta-code little-endian integers of `width` bytes (2, 4 or 8) and split\n"
             "the differences into byte planes (low bytes first); len(data) % width\n"
             "trailing bytes are kept as they are. Monotone or slowly varying integer\n"
             "arrays then compress better. Differences are taken modulo 2**(8*width),\n"
             "so 8-byte values carry their borrow across all eight bytes.\n\n"
             "data: any contiguous buffer, e.g. a NumPy array of int32, uint32 or float32\n"
             "  (read in place, not copied); int16/uint16 with width=2, int64/uint64\n"
             "  with width=8.\n"
             "out: a writable buffer of at least len(data) bytes to receive the result.\n\n"
             "Returns the result as bytes (same length as data), or with out= the number\n"
             "of bytes written. Raises ValueError if out is too small or overlaps data,\n"
             "or for another width.");

PyObject* delta_transpose(PyObject*, PyObject* args, PyObject* kwargs) {
    // In the format, data is required and may be positional, while out and width after "$" are
    // keyword-only. The final argument selects the forward filter.
    return run_delta(args, kwargs, "O&|$OI:delta_transpose", "delta_transpose", false);
}

PyDoc_STRVAR(inverse_delta_transpose_doc,
             "inverse_delta_transpose($module, /, data, *, out=None, width=4)\n--\n\n"
             "Undo delta_transpose() of the same width: rebuild the integers from the\n"
             "byte planes.\n\n"
             "data: any contiguous buffer of any length.\n"
             "out: a writable buffer of at least len(data) bytes, e.g. an empty NumPy array\n"
             "  of the original dtype, so the values land in it with no further copy.\n\n"
             "Returns the result as bytes, or with out= the number of bytes written.\n"
             "Raises ValueError if out is too small or overlaps data, or for a width\n"
             "other than 2, 4 or 8.");

PyObject* inverse_delta_transpose(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_delta(args, kwargs, "O&|$OI:inverse_delta_transpose", "inverse_delta_transpose",
                     true);
}

// For bench/bench_binding.py: how long `repeats` bare C calls take on the
// same input, with an output buffer made once. The binding's own cost per call
// is what a Python loop takes beyond this.
PyObject* c_call_seconds(PyObject*, PyObject* args) {
    const char* operation = nullptr;
    Buffer input("input");
    Length text_len{"text_len"};
    Length repeats{"repeats"};
    if (!PyArg_ParseTuple(args, "sO&O&O&:_c_call_seconds", &operation, buffer_converter, &input,
                          length_converter, &text_len, length_converter, &repeats)) {
        return nullptr;
    }
    const std::size_t n = input.size();
    // One buffer serves whichever operation is named, so it takes the largest size needed: the
    // encoder's bound or the decoded text. The 1 keeps it from being empty. It is made before the
    // clock starts.
    std::vector<std::uint8_t> output(std::max<std::size_t>(
        {VESK_STRUCTURED_TEXT_ENCODE_BOUND(n), static_cast<std::size_t>(text_len.value), 1}));
    std::size_t stream_len = 0;
    auto time = [&](auto call) -> PyObject* {
        // The first call is not timed: it checks that the input works, so the loop can ignore the
        // status, and it touches the buffers once beforehand. With repeats=1000 there are 1001
        // calls, of which 1000 are measured. Any failing status is reported as malformed input.
        if (call() != STATUS_OK) return raise_status(STATUS_MALFORMED_INPUT, operation);
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < repeats.value; ++i) call();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return PyFloat_FromDouble(took.count());
    };
    if (std::strcmp(operation, "encode") == 0) {
        return time([&] {
            // 254 and 0 are the defaults of encode(), so a Python loop calling it without options
            // does the same work and the two times can be compared.
            return vesk_structured_text_encode(input.data(), n, 254, 0, output.data(),
                                               output.size(), &stream_len);
        });
    }
    if (std::strcmp(operation, "decode") == 0) {
        return time([&] {
            // Here text_len has to be the true length of the text. The other operations do not use
            // it, though the argument is still required.
            return vesk_structured_text_decode(input.data(), n, output.data(), text_len.value);
        });
    }
    if (std::strcmp(operation, "delta_transpose") == 0) {
        // Calls the library's 4-byte function directly, without the container's filter that
        // delta_transpose() goes through.
        return time([&] { return vesk_delta_transpose(input.data(), n, output.data()); });
    }
    PyErr_Format(PyExc_ValueError, "unknown operation %s", operation);
    return nullptr;
}

// PyMethodDef has one function pointer type, with two parameters, while a keyword function takes
// three. Python casts it back according to the entry's flags, so whatever is wrapped here needs
// METH_VARARGS | METH_KEYWORDS in the table; with other flags it would be called with the wrong
// arguments.
template <class F>
PyCFunction keyword_function(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The entry of nulls marks the end of the table. split_channels and the two underscored helpers
// take positional arguments only, so they match PyCFunction as they stand and need no cast.
PyMethodDef methods[] = {
    {"encode", keyword_function(encode), METH_VARARGS | METH_KEYWORDS, encode_doc},
    {"decode", keyword_function(decode), METH_VARARGS | METH_KEYWORDS, decode_doc},
    {"split_channels", split_channels, METH_VARARGS, split_channels_doc},
    {"decode_channels", keyword_function(decode_channels), METH_VARARGS | METH_KEYWORDS,
     decode_channels_doc},
    {"zstd_decode", keyword_function(zstd_decode), METH_VARARGS | METH_KEYWORDS, zstd_decode_doc},
    {"delta_transpose", keyword_function(delta_transpose), METH_VARARGS | METH_KEYWORDS,
     delta_transpose_doc},
    {"inverse_delta_transpose", keyword_function(inverse_delta_transpose),
     METH_VARARGS | METH_KEYWORDS, inverse_delta_transpose_doc},
    {"_c_call_seconds", c_call_seconds, METH_VARARGS, nullptr},
    {"_check_int_width", check_int_width, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, such as the ContainerError class, and so
// does not support several copies in sub-interpreters. The definition has to outlive the module,
// hence its static storage.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vesk._vesk",
    "The compiled part of vesk: the library's functions on Python buffers.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vesk_py

PyMODINIT_FUNC PyInit__vesk() {
    using namespace vesk_py;
    Ref module(PyModule_Create(&module_def));
    // The order matters: init_errors comes first because the container's exception class is
    // derived from the module's Error attribute. The chain stops at the first step that fails,
    // with its exception set, and the Ref then drops the half-built module.
    if (!module || !init_errors(module.get()) || !add_stream_decoder(module.get()) ||
        !add_container(module.get())) {
        return nullptr;
    }
// Two levels are needed because # does not expand its argument. VESK_STR2 alone would give the
// macro's name as text; going through VESK_STR expands it to its number first. With 1, 2 and 3 the
// adjacent literals join into "1.2.3".
#define VESK_STR2(x) #x
#define VESK_STR(x) VESK_STR2(x)
    const char* version = VESK_STR(VESK_NATIVE_VERSION_MAJOR) "." VESK_STR(
        VESK_NATIVE_VERSION_MINOR) "." VESK_STR(VESK_NATIVE_VERSION_PATCH);
    if (PyModule_AddStringConstant(module.get(), "__version__", version) < 0) return nullptr;
    return module.release();
}
