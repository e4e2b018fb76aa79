// vesk.StreamDecoder: the library's streaming decoder handle, fed piece by
// piece, handing back the new text after each piece; how much is new, the
// decoder's own state says.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <vesk_native_static.h>

#include "binding.hpp"

namespace vesk_py {
namespace {

// The text's buffer. The library writes every byte at its final offset in
// one buffer of text_len bytes; an anonymous mapping of that size costs
// address space only, and pages already handed back to the caller are
// returned to the system, so resident memory stays near the piece size.
class TextMap {
  public:
    bool map(std::uint64_t len) {
        // mmap refuses a length of zero, so an empty text still maps one byte. That also keeps
        // data() non-null, which the library's update call insists on.
        size_ = std::max<std::uint64_t>(len, 1);
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, not null. base_ is set only after this test, so a
        // failed map leaves it null and unmap() has nothing to do.
        if (p == MAP_FAILED) return false;
        base_ = static_cast<std::uint8_t*>(p);
        return true;
    }

    // There is no destructor, so the owner must call this. Clearing base_ makes a second call
    // harmless.
    void unmap() {
        if (base_ != nullptr) munmap(base_, size_);
        base_ = nullptr;
    }

    std::uint8_t* data() const { return base_; }

    // Gives back the whole pages below offset.
    void release_before(std::uint64_t offset) {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds down to a page boundary: with 4096-byte pages, offset 10000 gives 8192. The page
        // holding bytes 8192 to 12287 stays, since text from 10000 on belongs there.
        std::size_t end = offset / page * page;
        if (end > released_) {
            // madvise needs a page-aligned start, which holds because released_ is always a
            // multiple of the page size. The range stays mapped, but its old contents are gone, so
            // the caller must have copied them out first.
            madvise(base_ + released_, end - released_, MADV_DONTNEED);
            released_ = end;
        }
    }

  private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    // End of the part already given back; it only grows, so no page is released twice.
    std::size_t released_ = 0;
};

struct State {
    StructuredTextDecoder* handle = nullptr;
    TextMap text;
    // Also passed to the library as the output capacity on every update.
    std::uint64_t text_len = 0;
    // Offset of the first decoded byte not yet handed to the caller.
    std::uint64_t returned = 0;
    // After a finish() that found the stream complete, more input is a
    // mistake of the caller's, not of the stream's.
    bool finished = false;
    // Set while a call runs without the GIL: calls on one handle must not
    // overlap, so a second thread is turned away instead.
    bool busy = false;
};

struct StreamDecoderObject {
    PyObject_HEAD State state;
};

State& state_of(PyObject* self) {
    return reinterpret_cast<StreamDecoderObject*>(self)->state;
}

// Shared by close() and dealloc, and can run twice: the library ignores a null handle and unmap()
// a null base.
void close_state(State& state) {
    vesk_structured_text_decoder_free(state.handle);
    state.handle = nullptr;
    state.text.unmap();
}

// Refuses a call on a closed decoder or one already running in another
// thread; returns false with the exception set.
bool usable(const State& state, const char* method) {
    if (state.busy) {
        PyErr_Format(PyExc_RuntimeError,
                     "StreamDecoder.%s(): the decoder is in use by another thread", method);
        return false;
    }
    if (state.handle == nullptr) {
        PyErr_Format(PyExc_ValueError, "StreamDecoder.%s(): the decoder is closed", method);
        return false;
    }
    return true;
}

// The State is constructed before anything that can fail after the allocation, because dropping
// self on an early return runs decoder_dealloc, which reads it.
PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"text_len", nullptr};
    Length text_len{"text_len"};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:StreamDecoder", const_cast<char**>(names),
                                     length_converter, &text_len)) {
        return nullptr;
    }
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    State& state = *new (&state_of(self.get())) State{};
    state.text_len = text_len.value;
    if (!state.text.map(text_len.value)) {
        // PyErr_Format always returns null, so this both sets the exception and reports the
        // failure.
        return PyErr_Format(PyExc_MemoryError,
                            "StreamDecoder: no address space for a text of %llu bytes",
                            static_cast<unsigned long long>(text_len.value));
    }
    // Needs no null check: create aborts the process when memory runs out. A null handle can
    // therefore stand for "closed" everywhere else.
    state.handle = vesk_structured_text_decoder_create(text_len.value);
    return self.release();
}

void decoder_dealloc(PyObject* self) {
    State& state = state_of(self);
    // A half-made object (tp_alloc zero-fills) has a null handle and no map.
    close_state(state);
    state.~State();
    // An instance of a heap type owns a reference to its type. The type is read before the object
    // is freed and released last, since tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Works in two steps: the library decodes the piece into the mapping, then the bytes between the
// old and the new decoded length are copied into a fresh bytes object.
PyObject* decoder_update(PyObject* self, PyObject* piece_obj) {
    State& state = state_of(self);
    if (!usable(state, "update")) return nullptr;
    if (state.finished) {
        PyErr_SetString(PyExc_ValueError,
                        "StreamDecoder.update(): update() after finish(): the stream was "
                        "already complete");
        return nullptr;
    }
    Buffer piece;
    if (!get_readable(piece_obj, piece, "StreamDecoder.update", "piece")) return nullptr;
    state.busy = true;
    vesk_status s = run_work(piece.size(), [&] {
        return vesk_structured_text_decoder_update(state.handle, piece.data(), piece.size(),
                                                   state.text.data(), state.text_len);
    });
    // Cleared before the status is looked at, so a failed update does not leave the decoder marked
    // as in use.
    state.busy = false;
    if (s != STATUS_OK) return raise_status(s, "StreamDecoder.update");

    const std::uint64_t start = state.returned;
    // The library reports a running total: with 100 bytes returned before and 150 decoded now, 50
    // are new. A piece that completes nothing gives 0 and an empty result.
    const std::uint64_t new_len = vesk_structured_text_decoder_decoded_len(state.handle) - start;
    Ref text(new_bytes(new_len));
    // returned has not moved yet, so if this allocation fails the text stays in the mapping and
    // the next successful update() hands it out as well.
    if (!text) return nullptr;
    state.busy = true;
    run_work(new_len, [&] {
        // The copy must come before the release, which discards the pages it reads from.
        std::memcpy(bytes_data(text.get()), state.text.data() + start, new_len);
        state.text.release_before(start + new_len);
        return 0;
    });
    state.busy = false;
    state.returned = start + new_len;
    return text.release();
}

// Holds the GIL throughout, so it does not set busy. A failed check leaves finished false, and
// update() is then not refused on that account.
PyObject* decoder_finish(PyObject* self, PyObject*) {
    State& state = state_of(self);
    if (!usable(state, "finish")) return nullptr;
    vesk_status s = vesk_structured_text_decoder_finish(state.handle);
    if (s != STATUS_OK) return raise_status(s, "StreamDecoder.finish");
    state.finished = true;
    Py_RETURN_NONE;
}

PyObject* decoder_close(PyObject* self, PyObject*) {
    State& state = state_of(self);
    // Only busy is tested, because closing a closed decoder is allowed while usable() would raise
    // for it. Here usable() is called just to set the "in use" exception.
    if (state.busy) {
        usable(state, "close");
        return nullptr;
    }
    close_state(state);
    Py_RETURN_NONE;
}

PyObject* decoder_enter(PyObject* self, PyObject*) {
    if (state_of(self).handle == nullptr) {
        PyErr_SetString(PyExc_ValueError, "StreamDecoder: the decoder is closed");
        return nullptr;
    }
    return Py_NewRef(self);
}

// Ignores the exception details passed in. On success it returns None, which is false, so an
// exception raised inside the with block carries on.
PyObject* decoder_exit(PyObject* self, PyObject*) {
    return decoder_close(self, nullptr);
}

// Still answers after close(), which leaves text_len and returned as they were.
PyObject* get_text_len(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(state_of(self).text_len);
}
PyObject* get_decoded(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(state_of(self).returned);
}
PyObject* get_closed(PyObject* self, void*) {
    return PyBool_FromLong(state_of(self).handle == nullptr);
}

PyMethodDef decoder_methods[] = {
    {"update", decoder_update, METH_O,
     "update($self, piece, /)\n--\n\n"
     "Feed the next piece of the stream (any size, split anywhere).\n\n"
     "Returns the text that the piece completed, as bytes (possibly empty).\n"
     "Raises MalformedInputError if the stream breaks a rule of the format or its\n"
     "text would pass text_len; the decoder then stays failed. Raises ValueError\n"
     "after a finish() that found the stream complete."},
    {"finish", decoder_finish, METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "Check that the stream fed so far is complete and decoded to exactly\n"
     "text_len bytes; raises MalformedInputError if not. Once it succeeds,\n"
     "update() refuses more input."},
    {"close", decoder_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Release the decoder's handle and buffer now. Later calls raise ValueError;\n"
     "closing again does nothing."},
    {"__enter__", decoder_enter, METH_NOARGS, nullptr},
    {"__exit__", decoder_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"text_len", get_text_len, nullptr, "The length of the whole text.", nullptr},
    {"decoded", get_decoded, nullptr, "How many text bytes update() has returned so far.", nullptr},
    {"closed", get_closed, nullptr, "True once close() has run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char decoder_doc[] =
    "StreamDecoder(text_len)\n--\n\n"
    "Decode an STX1 stream that arrives in pieces, for a text of exactly\n"
    "text_len bytes.\n\n"
    "Feed pieces with update(), which returns the new text each time; call\n"
    "finish() at the end to check the stream was complete. Use it as a context\n"
    "manager, or call close(), to release it at once.\n\n"
    "The text is decoded into a buffer that takes address space for text_len\n"
    "bytes but gives back what update() has returned. Raises MemoryError if no\n"
    "such buffer can be had. One decoder serves one thread at a time; a call\n"
    "while another thread's call runs raises RuntimeError.";

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_getset, decoder_getset},
    {Py_tp_doc, const_cast<char*>(decoder_doc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python. It holds no references to
// other Python objects, so it needs no garbage collector support.
PyType_Spec decoder_type = {
    "vesk.StreamDecoder", sizeof(StreamDecoderObject), 0, Py_TPFLAGS_DEFAULT, decoder_slots,
};

}  // namespace

// On failure returns false with the Python exception set. PyModule_AddObjectRef takes its own
// reference, so the local one is dropped either way.
bool add_stream_decoder(PyObject* module) {
    Ref type(PyType_FromSpec(&decoder_type));
    return type && PyModule_AddObjectRef(module, "StreamDecoder", type.get()) == 0;
}

}  // namespace vesk_py
