// The .vesk container on Python buffers and files: whole-buffer compress and
// decompress, and the reader and writer objects under vesk.open().
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "binding.hpp"
#include "vesk_container.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

PyObject* g_container_error = nullptr;

// Thrown from a source or sink whose Python call raised; the Python exception
// stays set in this thread's state until the call returns to Python.
struct PythonRaised {};

// Holds the GIL for a callback that runs while the calling thread gave it up.
class Gil {
  public:
    Gil() : state_(PyGILState_Ensure()) {}
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    ~Gil() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

// A memoryview over library memory, released when the call is over so that
// Python code cannot keep it past the library's buffer.
class BorrowedView {
  public:
    BorrowedView(const std::uint8_t* data, std::size_t size, int flags)
        : view_(PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(data)),
                                        static_cast<Py_ssize_t>(size), flags)) {
        if (!view_) throw PythonRaised{};
    }
    BorrowedView(const BorrowedView&) = delete;
    BorrowedView& operator=(const BorrowedView&) = delete;
    ~BorrowedView() {
        PyObject* type;
        PyObject* value;
        PyObject* traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Ref done(PyObject_CallMethod(view_.get(), "release", nullptr));
        PyErr_Restore(type, value, traceback);
    }
    PyObject* get() const { return view_.get(); }

  private:
    Ref view_;
};

// Python's readinto(), or read() where there is none.
class PythonSource final : public vc::Source {
  public:
    explicit PythonSource(PyObject* file) : file_(Py_NewRef(file)) {}
    ~PythonSource() override {
        Gil gil;
        file_.reset(nullptr);
    }

    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        Gil gil;
        Ref result;
        if (PyObject_HasAttrString(file_.get(), "readinto")) {
            BorrowedView view(out, capacity, PyBUF_WRITE);
            result.reset(PyObject_CallMethod(file_.get(), "readinto", "O", view.get()));
            if (!result) throw PythonRaised{};
            return checked_count(result.get(), capacity);
        }
        result.reset(
            PyObject_CallMethod(file_.get(), "read", "n", static_cast<Py_ssize_t>(capacity)));
        if (!result) throw PythonRaised{};
        Buffer data("read() result");
        if (!get_readable(result.get(), data, "read", "result")) throw PythonRaised{};
        if (data.size() > capacity) return fail("read() returned more bytes than asked for");
        std::memcpy(out, data.data(), data.size());
        return data.size();
    }

  private:
    static std::size_t checked_count(PyObject* count, std::size_t capacity) {
        if (count == Py_None) return fail("readinto() returned None: non-blocking file");
        std::size_t n = PyLong_AsSize_t(count);
        if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonRaised{};
        if (n > capacity) return fail("readinto() reported more bytes than it was given");
        return n;
    }
    static std::size_t fail(const char* message) {
        PyErr_SetString(PyExc_OSError, message);
        throw PythonRaised{};
    }

    Ref file_;
};

// Python's write(), called until every byte is taken.
class PythonSink final : public vc::Sink {
  public:
    explicit PythonSink(PyObject* file) : file_(Py_NewRef(file)) {}
    ~PythonSink() override {
        Gil gil;
        file_.reset(nullptr);
    }

    void write(const std::uint8_t* data, std::size_t length) override {
        Gil gil;
        std::size_t done = 0;
        while (done < length) {
            BorrowedView view(data + done, length - done, PyBUF_READ);
            Ref result(PyObject_CallMethod(file_.get(), "write", "O", view.get()));
            if (!result) throw PythonRaised{};
            // Raw files return how much they took; file-like objects that
            // return nothing are taken to have taken it all.
            if (result.get() == Py_None) return;
            std::size_t n = PyLong_AsSize_t(result.get());
            if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonRaised{};
            if (n == 0 || n > length - done) {
                PyErr_SetString(PyExc_OSError, "write() took no bytes or more than it was given");
                throw PythonRaised{};
            }
            done += n;
        }
    }

  private:
    Ref file_;
};

// An int is a file descriptor that the library reads or writes itself,
// without the GIL; anything else is a Python file object. name is for
// messages.
std::unique_ptr<vc::Source> make_source(PyObject* file, int fd, const char* name) {
    if (file == nullptr) return vc::fd_source(fd, name);
    return std::make_unique<PythonSource>(file);
}

std::unique_ptr<vc::Sink> make_sink(PyObject* file, int fd, const char* name) {
    if (file == nullptr) return vc::fd_sink(fd, name);
    return std::make_unique<PythonSink>(file);
}

// Splits the file argument into a descriptor or a Python file object.
bool file_argument(PyObject*& file, int& fd) {
    if (!PyLong_Check(file)) return true;
    long value = PyLong_AsLong(file);
    if (value < 0 || value > INT_MAX) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid file descriptor");
        return false;
    }
    fd = static_cast<int>(value);
    file = nullptr;
    return true;
}

const char* kind_name(vc::ErrorKind kind) {
    switch (kind) {
        case vc::ErrorKind::not_container:
            return "not_container";
        case vc::ErrorKind::unsupported:
            return "unsupported";
        case vc::ErrorKind::truncated:
            return "truncated";
        default:
            return "corrupt";
    }
}

// Runs work without the GIL (sources and sinks backed by Python take it back
// for their calls) and turns what it throws into a Python exception.
// Returns false with the exception set.
template <class Work>
bool run_container(Work&& work) {
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const PythonRaised&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "lost Python exception");
    } catch (const vc::Error& e) {
        switch (e.kind()) {
            case vc::ErrorKind::invalid_argument:
                PyErr_SetString(PyExc_ValueError, e.what());
                break;
            case vc::ErrorKind::io:
                PyErr_SetString(PyExc_OSError, e.what());
                break;
            default: {
                Ref error(PyObject_CallFunction(g_container_error, "s", e.what()));
                if (error && PyObject_SetAttrString(
                                 error.get(), "kind",
                                 Ref(PyUnicode_FromString(kind_name(e.kind()))).get()) == 0) {
                    PyErr_SetObject(g_container_error, error.get());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "container library: %s", e.what());
    }
    return false;
}

// Options arrive checked and named by vesk/_container.py, in this order,
// after the data (compress) or the file and its name (the writer).
bool parse_pack_options(PyObject* args, vc::PackOptions& options, Buffer* data, PyObject** file,
                        const char** name) {
    int mode = 0;
    int transform = 0;
    Length max_entries{"max_entries"};
    Length sample_bytes{"sample_bytes"};
    Length block_size{"block_size"};
    Length threads{"threads"};
    const char* format = data ? "O&iiiO&O&O&O&" : "OsiiiO&O&O&O&";
    int ok = data
                 ? PyArg_ParseTuple(args, format, buffer_converter, data, &mode, &transform,
                                    &options.level, length_converter, &max_entries,
                                    length_converter, &sample_bytes, length_converter, &block_size,
                                    length_converter, &threads)
                 : PyArg_ParseTuple(args, format, file, name, &mode, &transform, &options.level,
                                    length_converter, &max_entries, length_converter, &sample_bytes,
                                    length_converter, &block_size, length_converter, &threads);
    if (!ok) return false;
    options.mode = static_cast<vc::Mode>(mode);
    options.transform = static_cast<vc::Transform>(transform);
    options.max_entries = max_entries.value;
    options.sample_bytes = sample_bytes.value;
    options.block_size = static_cast<std::size_t>(block_size.value);
    options.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads.value, ~0u));
    return true;
}

PyObject* bytes_from(const std::vector<std::uint8_t>& data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                     static_cast<Py_ssize_t>(data.size()));
}

PyObject* container_compress(PyObject*, PyObject* args) {
    Buffer data("data");
    vc::PackOptions options;
    if (!parse_pack_options(args, options, &data, nullptr, nullptr)) return nullptr;
    std::vector<std::uint8_t> out;
    if (!run_container([&] { out = vc::compress({data.data(), data.size()}, options); })) {
        return nullptr;
    }
    return bytes_from(out);
}

PyObject* container_decompress(PyObject*, PyObject* args) {
    Buffer data("data");
    Length threads{"threads"};
    if (!PyArg_ParseTuple(args, "O&O&", buffer_converter, &data, length_converter, &threads)) {
        return nullptr;
    }
    vc::UnpackOptions options;
    options.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads.value, ~0u));
    std::vector<std::uint8_t> out;
    if (!run_container([&] { out = vc::decompress({data.data(), data.size()}, options); })) {
        return nullptr;
    }
    return bytes_from(out);
}

// ---------------------------------------------------------------------------
// Reader and writer objects. One call at a time: a second thread's call while
// one runs without the GIL is refused.

// A reader or writer and the source or sink it uses.
template <class End, class Worker>
struct Pipe {
    std::unique_ptr<End> end;
    std::unique_ptr<Worker> worker;
    bool busy = false;

    bool open() const { return worker != nullptr; }
    // The worker goes first: it may still hold on to its end.
    void close() {
        worker.reset();
        end.reset();
    }
};
using ReaderState = Pipe<vc::Source, vc::Reader>;
using WriterState = Pipe<vc::Sink, vc::Writer>;

template <class State>
struct Object {
    PyObject_HEAD State state;
};

template <class State>
State& state_of(PyObject* self) {
    return reinterpret_cast<Object<State>*>(self)->state;
}

template <class State>
bool usable(const State& state, const char* method) {
    if (state.busy) {
        PyErr_Format(PyExc_RuntimeError, "%s(): the file is in use by another thread", method);
        return false;
    }
    if (!state.open()) {
        PyErr_Format(PyExc_ValueError, "%s(): the file is closed", method);
        return false;
    }
    return true;
}

// Runs work with the object marked busy.
template <class State, class Work>
bool run_busy(State& state, Work&& work) {
    state.busy = true;
    bool ok = run_container(work);
    state.busy = false;
    return ok;
}

template <class State>
void dealloc(PyObject* self) {
    State& state = state_of<State>(self);
    // Python-backed sources and sinks take the GIL to drop their file; the
    // writer's threads stop without writing more.
    state.~State();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* file = nullptr;
    const char* name = nullptr;
    int fd = -1;
    Length threads{"threads"};
    if (!PyArg_ParseTuple(args, "OsO&:_ContainerReader", &file, &name, length_converter,
                          &threads) ||
        !file_argument(file, fd)) {
        return nullptr;
    }
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    ReaderState& state = *new (&state_of<ReaderState>(self.get())) ReaderState{};
    vc::UnpackOptions options;
    options.threads = static_cast<unsigned>(std::min<std::uint64_t>(threads.value, ~0u));
    // Made without the GIL: a Python-backed source's destructor takes it.
    if (!run_container([&] {
            state.end = make_source(file, fd, name);
            state.worker = std::make_unique<vc::Reader>(*state.end, options);
        })) {
        return nullptr;
    }
    return self.release();
}

// Next decoded bytes (empty at the end).
PyObject* reader_read_chunk(PyObject* self, PyObject*) {
    auto& state = state_of<ReaderState>(self);
    if (!usable(state, "read")) return nullptr;
    std::span<const std::uint8_t> chunk;
    if (!run_busy(state, [&] { chunk = state.worker->next_chunk(); })) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data()),
                                     static_cast<Py_ssize_t>(chunk.size()));
}

// Fills as much of the buffer as one block allows; 0 at the end.
PyObject* reader_readinto(PyObject* self, PyObject* target) {
    auto& state = state_of<ReaderState>(self);
    if (!usable(state, "readinto")) return nullptr;
    Buffer out;
    if (!get_writable(target, out, "readinto", "buffer")) return nullptr;
    std::size_t n = 0;
    if (!run_busy(state, [&] { n = state.worker->read(out.writable(), out.size()); })) {
        return nullptr;
    }
    return PyLong_FromSize_t(n);
}

template <class State>
PyObject* close_object(PyObject* self, PyObject*) {
    auto& state = state_of<State>(self);
    if (state.busy) {
        PyErr_SetString(PyExc_RuntimeError, "close(): the file is in use by another thread");
        return nullptr;
    }
    // Without the GIL: a Python-backed source or sink takes it to let go.
    run_container([&] { state.close(); });
    Py_RETURN_NONE;
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* file = nullptr;
    const char* name = nullptr;
    int fd = -1;
    vc::PackOptions options;
    if (!parse_pack_options(args, options, nullptr, &file, &name) || !file_argument(file, fd)) {
        return nullptr;
    }
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    WriterState& state = *new (&state_of<WriterState>(self.get())) WriterState{};
    if (!run_container([&] {
            state.end = make_sink(file, fd, name);
            state.worker = std::make_unique<vc::Writer>(*state.end, options);
        })) {
        return nullptr;
    }
    return self.release();
}

PyObject* writer_write(PyObject* self, PyObject* data_obj) {
    auto& state = state_of<WriterState>(self);
    if (!usable(state, "write")) return nullptr;
    Buffer data;
    if (!get_readable(data_obj, data, "write", "data")) return nullptr;
    if (!run_busy(state, [&] { state.worker->write({data.data(), data.size()}); })) {
        return nullptr;
    }
    return PyLong_FromSize_t(data.size());
}

// Writes the last block, the index and the footer, then lets go of the sink.
PyObject* writer_finish(PyObject* self, PyObject*) {
    auto& state = state_of<WriterState>(self);
    if (!usable(state, "finish")) return nullptr;
    bool ok = run_busy(state, [&] { state.worker->finish(); });
    run_container([&] { state.close(); });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

template <class State>
PyObject* stats(PyObject* self, void*) {
    auto& state = state_of<State>(self);
    vc::Stats s;
    if (state.worker) s = state.worker->stats();
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.text_bytes),
                         static_cast<unsigned long long>(s.container_bytes),
                         static_cast<unsigned long long>(s.blocks),
                         static_cast<unsigned long long>(s.transformed_blocks));
}

PyMethodDef reader_methods[] = {
    {"read_chunk", reader_read_chunk, METH_NOARGS, nullptr},
    {"readinto", reader_readinto, METH_O, nullptr},
    {"close", close_object<ReaderState>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef writer_methods[] = {
    {"write", writer_write, METH_O, nullptr},
    {"finish", writer_finish, METH_NOARGS, nullptr},
    {"close", close_object<WriterState>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"stats", stats<ReaderState>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef writer_getset[] = {
    {"stats", stats<WriterState>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ReaderState>)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {0, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<WriterState>)},
    {Py_tp_methods, writer_methods},
    {Py_tp_getset, writer_getset},
    {0, nullptr},
};

PyType_Spec reader_type = {"vesk._vesk._ContainerReader", sizeof(Object<ReaderState>), 0,
                           Py_TPFLAGS_DEFAULT, reader_slots};
PyType_Spec writer_type = {"vesk._vesk._ContainerWriter", sizeof(Object<WriterState>), 0,
                           Py_TPFLAGS_DEFAULT, writer_slots};

PyMethodDef functions[] = {
    {"_container_compress", container_compress, METH_VARARGS, nullptr},
    {"_container_decompress", container_decompress, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_container(PyObject* module) {
    Ref error_base(PyObject_GetAttrString(module, "Error"));
    if (!error_base) return false;
    Ref bases(PyTuple_Pack(2, error_base.get(), PyExc_ValueError));
    if (!bases) return false;
    g_container_error = PyErr_NewExceptionWithDoc(
        "vesk.ContainerError",
        "The data is not a .vesk container, is of a version this library does not\n"
        "read, ends early, or is corrupt (a checksum or a length disagrees).\n\n"
        "Attribute kind: 'not_container', 'unsupported', 'truncated' or 'corrupt'.\n"
        "Also a ValueError.",
        bases.get(), nullptr);
    if (g_container_error == nullptr ||
        PyModule_AddObjectRef(module, "ContainerError", g_container_error) < 0 ||
        PyModule_AddFunctions(module, functions) < 0) {
        return false;
    }
    for (PyType_Spec* description : {&reader_type, &writer_type}) {
        Ref type(PyType_FromSpec(description));
        const char* name = std::strrchr(description->name, '.') + 1;
        if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return false;
    }
    return true;
}

}  // namespace vesk_py
