// vesk._vesk._ContainerRangeReader: a container read at any offset, under
// VeskFile.seek().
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

// chunk_at(offset): the bytes from offset to the end of its block (empty at
// or past the end).
PyObject* range_chunk_at(PyObject* self, PyObject* arg) {
    auto& state = state_of<RangeState>(self);
    if (!usable(state, "chunk_at")) return nullptr;
    unsigned long long offset = PyLong_AsUnsignedLongLong(arg);
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    std::span<const std::uint8_t> chunk;
    if (!run_busy(state, [&] { chunk = state.worker->chunk_at(offset); })) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data()),
                                     static_cast<Py_ssize_t>(chunk.size()));
}

PyObject* range_size(PyObject* self, void*) {
    auto& state = state_of<RangeState>(self);
    if (!usable(state, "size")) return nullptr;
    return PyLong_FromUnsignedLongLong(state.worker->size());
}

PyMethodDef range_methods[] = {
    {"chunk_at", range_chunk_at, METH_O, nullptr},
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
