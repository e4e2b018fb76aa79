/*
 * Turns a C++ exception from container work into the Python exception its caller sees.
 * set_container_error rethrows the captured exception and lets the catch clauses choose the Python
 * type; errors that are neither argument mistakes nor file failures go on to
 * raise_container_error, which builds the exception object and gives it a kind and a status. The
 * exception class sits in one global pointer that add_container_error fills, so module setup has
 * to succeed before such an error can be raised.
 */
#include "container_errors.hpp"

#include <new>

#include "vesk_container.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

PyObject* g_container_error = nullptr;

// The kind a ContainerError names, and the library status it carries: data
// that breaks the format is malformed input; valid data beyond the caller's
// limits is a result that does not fit what was allowed.
struct Kind {
    const char* name;
    vesk_status status;
};

// The default covers corruption and any kind not listed. invalid_argument and io do not get this
// far, since set_container_error handles both itself.
Kind kind_of(vc::ErrorKind kind) {
    switch (kind) {
        case vc::ErrorKind::not_container:
            return {"not_container", STATUS_MALFORMED_INPUT};
        case vc::ErrorKind::unsupported:
            return {"unsupported", STATUS_MALFORMED_INPUT};
        case vc::ErrorKind::truncated:
            return {"truncated", STATUS_MALFORMED_INPUT};
        case vc::ErrorKind::limit:
            return {"limit", STATUS_OUTPUT_TOO_SMALL};
        default:
            return {"corrupt", STATUS_MALFORMED_INPUT};
    }
}

void raise_container_error(const vc::Error& e) {
    const Kind kind = kind_of(e.kind());
    Ref error(PyObject_CallFunction(g_container_error, "s", e.what()));
    // A failed step has set its own Python exception, so an early return still leaves one for the
    // caller.
    if (!error) return;
    Ref name(PyUnicode_FromString(kind.name));
    Ref status(PyLong_FromLong(kind.status));
    if (!name || !status || PyObject_SetAttrString(error.get(), "kind", name.get()) < 0 ||
        PyObject_SetAttrString(error.get(), "status", status.get()) < 0) {
        return;
    }
    PyErr_SetObject(g_container_error, error.get());
}

}  // namespace

void set_container_error(std::exception_ptr failure) {
    // Clauses are tried in order, so std::exception has to stay last: std::bad_alloc derives from
    // it and would otherwise surface as RuntimeError instead of MemoryError.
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
            default:
                raise_container_error(e);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "container library: %s", e.what());
    }
}

bool add_container_error(PyObject* module) {
    Ref error_base(PyObject_GetAttrString(module, "Error"));
    if (!error_base) return false;
    // The module's Error comes first in the bases, so its attributes win over those of ValueError.
    Ref bases(PyTuple_Pack(2, error_base.get(), PyExc_ValueError));
    Ref malformed(PyLong_FromLong(STATUS_MALFORMED_INPUT));
    if (!bases || !malformed) return false;
    g_container_error = PyErr_NewExceptionWithDoc(
        "vesk.ContainerError",
        "The data is not a .vesk container, is of a version this library does not\n"
        "read, ends early, or is corrupt (a checksum or a length disagrees); or it\n"
        "is valid but needs more memory or output than the call allows.\n\n"
        "Attribute kind: 'not_container', 'unsupported', 'truncated', 'corrupt' or\n"
        "'limit'.\n"
        "Attribute status: Status.MALFORMED_INPUT for what is wrong with the data,\n"
        "Status.OUTPUT_TOO_SMALL for kind 'limit'.\n"
        "Also a ValueError.",
        bases.get(), nullptr);
    // The class itself carries the malformed status; an instance of kind 'limit' shadows it with
    // its own. PyModule_AddObjectRef takes a reference of its own, so the global keeps the one it
    // was created with.
    return g_container_error != nullptr &&
           PyObject_SetAttrString(g_container_error, "status", malformed.get()) == 0 &&
           PyModule_AddObjectRef(module, "ContainerError", g_container_error) == 0;
}

}  // namespace vesk_py
