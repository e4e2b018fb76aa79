// How the container library's failures reach Python: argument mistakes as
// ValueError, file failures as OSError, and what is wrong with the data (or
// beyond the caller's limits) as vesk.ContainerError.
#pragma once

#include <exception>

#include "binding.hpp"

namespace vesk_py {

// Thrown from a source or sink whose Python call raised; the Python exception
// stays set in this thread's state until the call returns to Python.
struct PythonRaised {};

// Sets the Python exception that stands for what the container library, or
// a Python-backed source or sink, threw. Call with the GIL held.
void set_container_error(std::exception_ptr failure);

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
    set_container_error(failure);
    return false;
}

// Adds vesk.ContainerError; after init_errors, as it derives from Error.
bool add_container_error(PyObject* module);

}  // namespace vesk_py
