// vesk._vesk._ContainerReader: a container read block by block, under
// vesk.open(..., "rb").
#include <algorithm>
#include <cstring>
#include <new>

#include "container_object.hpp"
#include "container_options.hpp"
#include "python_file.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

using ReaderState = Pipe<vc::Source, vc::Reader>;

// _ContainerReader(file, name, /, **unpack options): file is a descriptor
// or a Python file object.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* file = nullptr;
    const char* name = nullptr;
    int fd = -1;
    vc::UnpackOptions options;
    if (!PyArg_ParseTuple(args, "Os:_ContainerReader", &file, &name) ||
        !parse_unpack_options(kwargs, "_ContainerReader", options) || !file_argument(file, fd)) {
        return nullptr;
    }
    Ref self;
    ReaderState* state = new_object<ReaderState>(type, self);
    if (state == nullptr) return nullptr;
    // Made without the GIL: a Python-backed source's destructor takes it.
    if (!run_container([&] {
            state->end = make_source(file, fd, name);
            state->worker = std::make_unique<vc::Reader>(*state->end, options);
        })) {
        return nullptr;
    }
    return self.release();
}

// Every byte left, in one bytes object grown in place (glibc moves a large
// one by remapping its pages): a read of 256 MiB faults its pages in once,
// not once for each block's bytes and again for joining them.
PyObject* reader_read_all(PyObject* self, PyObject*) {
    auto& state = state_of<ReaderState>(self);
    if (!usable(state, "read")) return nullptr;
    Ref result;
    std::size_t length = 0;
    std::size_t room = 0;
    while (true) {
        std::span<const std::uint8_t> chunk;
        if (!run_busy(state, [&] { chunk = state.worker->next_chunk(); })) return nullptr;
        if (chunk.empty()) break;
        if (chunk.size() > room - length) {
            room = std::max(length + chunk.size(), 2 * room);
            if (!result) {
                result.reset(new_bytes(room));
            } else {
                _PyBytes_Resize(result.address(), static_cast<Py_ssize_t>(room));
            }
            if (!result) return nullptr;
        }
        char* at = PyBytes_AS_STRING(result.get()) + length;
        // The new object is this call's alone: filled without the GIL.
        run_busy(state, [&] { std::memcpy(at, chunk.data(), chunk.size()); });
        length += chunk.size();
    }
    if (!result) return PyBytes_FromStringAndSize(nullptr, 0);
    if (length != room && _PyBytes_Resize(result.address(), static_cast<Py_ssize_t>(length)) != 0) {
        return nullptr;
    }
    return result.release();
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

PyMethodDef reader_methods[] = {
    {"read_all", reader_read_all, METH_NOARGS, nullptr},
    {"readinto", reader_readinto, METH_O, nullptr},
    {"close", close_object<ReaderState>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"stats", stats<ReaderState>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ReaderState>)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {0, nullptr},
};

PyType_Spec reader_type = {"vesk._vesk._ContainerReader", sizeof(Object<ReaderState>), 0,
                           Py_TPFLAGS_DEFAULT, reader_slots};

}  // namespace

bool add_container_reader(PyObject* module) {
    return add_type(module, reader_type);
}

}  // namespace vesk_py
