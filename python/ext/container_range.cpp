// vesk._vesk._ContainerRangeReader: a container read at any offset, under
// VeskFile.seek().
#include <algorithm>
#include <cstring>
#include <new>

#include "container_object.hpp"
#include "container_options.hpp"
#include "python_file.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

using RangeState = Pipe<vc::Source, vc::RangeReader>;

// _ContainerRangeReader(file, name, origin, /, **unpack options): file is a
// descriptor or a seekable Python file object whose container starts at
// `origin`. Reads the index.
PyObject* range_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* file = nullptr;
    const char* name = nullptr;
    unsigned long long origin = 0;
    int fd = -1;
    vc::UnpackOptions options;
    if (!PyArg_ParseTuple(args, "OsK:_ContainerRangeReader", &file, &name, &origin) ||
        !parse_unpack_options(kwargs, "_ContainerRangeReader", options) ||
        !file_argument(file, fd)) {
        return nullptr;
    }
    Ref self;
    RangeState* state = new_object<RangeState>(type, self);
    if (state == nullptr) return nullptr;
    // Made without the GIL: a Python-backed source's destructor takes it.
    if (!run_container([&] {
            state->end = make_source(file, fd, name, origin);
            state->worker = std::make_unique<vc::RangeReader>(*state->end, options);
        })) {
        return nullptr;
    }
    return self.release();
}

// readinto_at(offset, buffer): fills the buffer with the bytes from offset
// on, up to the end of their block; how many (0 at or past the end). Only
// what the caller asked for is copied: a block's rest can be 128 MiB.
PyObject* range_readinto_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto& state = state_of<RangeState>(self);
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "readinto_at() takes an offset and a buffer");
        return nullptr;
    }
    if (!usable(state, "readinto_at")) return nullptr;
    unsigned long long offset = PyLong_AsUnsignedLongLong(args[0]);
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    Buffer out;
    if (!get_writable(args[1], out, "readinto_at", "buffer")) return nullptr;
    std::size_t n = 0;
    if (!run_busy(state, [&] {
            std::span<const std::uint8_t> chunk = state.worker->chunk_at(offset);
            n = std::min(chunk.size(), out.size());
            if (n != 0) std::memcpy(out.writable(), chunk.data(), n);
        })) {
        return nullptr;
    }
    return PyLong_FromSize_t(n);
}

PyObject* range_size(PyObject* self, void*) {
    auto& state = state_of<RangeState>(self);
    if (!usable(state, "size")) return nullptr;
    return PyLong_FromUnsignedLongLong(state.worker->size());
}

PyMethodDef range_methods[] = {
    {"readinto_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(range_readinto_at)),
     METH_FASTCALL, nullptr},
    {"close", close_object<RangeState>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef range_getset[] = {
    {"size", range_size, nullptr, nullptr, nullptr},
    {"stats", stats<RangeState>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot range_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(range_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RangeState>)},
    {Py_tp_methods, range_methods},
    {Py_tp_getset, range_getset},
    {0, nullptr},
};

PyType_Spec range_type = {"vesk._vesk._ContainerRangeReader", sizeof(Object<RangeState>), 0,
                          Py_TPFLAGS_DEFAULT, range_slots};

}  // namespace

bool add_container_range_reader(PyObject* module) {
    return add_type(module, range_type);
}

}  // namespace vesk_py
