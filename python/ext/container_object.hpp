// What vesk._vesk._ContainerReader and _ContainerWriter share: the object
// holding a reader or writer and its source or sink, and the one-call-at-a-
// time rule (a second thread's call while one runs without the GIL is
// refused).
#pragma once

#include <memory>

#include "binding.hpp"
#include "container_errors.hpp"
#include "vesk_container.hpp"

namespace vesk_py {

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

template <class State>
struct Object {
    PyObject_HEAD State state;
};

template <class State>
State& state_of(PyObject* self) {
    return reinterpret_cast<Object<State>*>(self)->state;
}

// A new object of type with its state made; null with MemoryError set.
template <class State>
State* new_object(PyTypeObject* type, Ref& self) {
    self.reset(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    return new (&state_of<State>(self.get())) State{};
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

template <class State>
PyObject* stats(PyObject* self, void*) {
    auto& state = state_of<State>(self);
    vesk::container::Stats s;
    if (state.worker) s = state.worker->stats();
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.text_bytes),
                         static_cast<unsigned long long>(s.container_bytes),
                         static_cast<unsigned long long>(s.blocks),
                         static_cast<unsigned long long>(s.transformed_blocks));
}

// Adds the type as module.<last part of its name>.
bool add_type(PyObject* module, PyType_Spec& description);

// Each defined in its own file.
bool add_container_reader(PyObject* module);
bool add_container_range_reader(PyObject* module);
bool add_container_writer(PyObject* module);

}  // namespace vesk_py
