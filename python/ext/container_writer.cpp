// vesk._vesk._ContainerWriter: a container written block by block, under
// vesk.open(..., "wb").
#include <new>

#include "container_object.hpp"
#include "container_options.hpp"
#include "python_file.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

using WriterState = Pipe<vc::Sink, vc::Writer>;

// _ContainerWriter(file, name, /, **pack options): file is a descriptor or
// a Python file object.
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* file = nullptr;
    const char* name = nullptr;
    int fd = -1;
    vc::PackOptions options;
    // The checks run left to right and stop at the first failure, which has set its exception, so
    // no object is made for bad arguments.
    if (!PyArg_ParseTuple(args, "Os:_ContainerWriter", &file, &name) ||
        !parse_pack_options(kwargs, "_ContainerWriter", options) || !file_argument(file, fd)) {
        return nullptr;
    }
    Ref self;
    // state points into the object that self owns; an early return drops self, and dealloc then
    // destroys whatever part of the state was made.
    WriterState* state = new_object<WriterState>(type, self);
    if (state == nullptr) return nullptr;
    if (!run_container([&] {
            // The sink comes first because the writer is built on a reference to it; Pipe::close()
            // lets go of them in the opposite order.
            state->end = make_sink(file, fd, name);
            state->worker = std::make_unique<vc::Writer>(*state->end, options);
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
    // data stays in scope until the write returns, so the buffer is still held while other Python
    // threads run.
    if (!run_busy(state, [&] { state.worker->write({data.data(), data.size()}); })) {
        return nullptr;
    }
    return PyLong_FromSize_t(data.size());
}

// Writes the last block, the index and the footer, then lets go of the sink.
PyObject* writer_finish(PyObject* self, PyObject*) {
    auto& state = state_of<WriterState>(self);
    if (!usable(state, "finish")) return nullptr;
    // The outcome is kept rather than returned at once, so the sink is let go of after a failure
    // too. Either way the object is closed afterwards, and a further write() or finish() raises
    // ValueError.
    bool ok = run_busy(state, [&] { state.worker->finish(); });
    run_container([&] { state.close(); });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef writer_methods[] = {
    {"write", writer_write, METH_O, nullptr},
    {"finish", writer_finish, METH_NOARGS, nullptr},
    {"close", close_object<WriterState>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Closing drops the writer that holds the counts, so stats has to be read before finish() or
// close() to see them.
PyGetSetDef writer_getset[] = {
    {"stats", stats<WriterState>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<WriterState>)},
    {Py_tp_methods, writer_methods},
    {Py_tp_getset, writer_getset},
    {0, nullptr},
};

// The size covers the Python header and the Pipe that new_object constructs in place and dealloc
// destroys, so all of them have to name the same WriterState.
PyType_Spec writer_type = {"vesk._vesk._ContainerWriter", sizeof(Object<WriterState>), 0,
                           Py_TPFLAGS_DEFAULT, writer_slots};

}  // namespace

bool add_container_writer(PyObject* module) {
    return add_type(module, writer_type);
}

}  // namespace vesk_py
