/*
 * Turns the library's status codes into Python exceptions and Python arguments into buffers and
 * lengths that C++ code can use. The exception classes are built once by init_errors, kept in
 * globals and added to the module; every raising helper passes through raise_with, which puts the
 * status on the exception instance. The argument helpers come in two forms: converters for PyArg's
 * "O&", which find the argument's name in their target, and direct calls that take the names as
 * parameters. Failures leave a Python exception set, so these functions need the GIL.
 */
#include "binding.hpp"

#include <cstdio>
#include <limits>

namespace vesk_py {

namespace {

// Null until init_errors fills them, so raise_status and raise_malformed may be called only after
// it has succeeded.
PyObject* g_error = nullptr;
PyObject* g_malformed = nullptr;
PyObject* g_output_too_small = nullptr;
PyObject* g_decompressor = nullptr;

// Creates the instance first, because the status belongs to this one error and hides the class
// attribute of the same name. If a step fails, that step's own exception stays set, so null comes
// back with an error pending either way.
PyObject* raise_with(PyObject* type, vesk_status status, const char* message) {
    Ref error(PyObject_CallFunction(type, "s", message));
    if (!error) return nullptr;
    Ref code(PyLong_FromLong(status));
    if (!code || PyObject_SetAttrString(error.get(), "status", code.get()) < 0) return nullptr;
    PyErr_SetObject(type, error.get());
    return nullptr;
}

// Returns a new reference that the caller keeps: PyModule_AddObjectRef takes its own instead of
// stealing this one. Null bases make the class derive directly from Exception.
PyObject* new_error(PyObject* module, const char* name, const char* doc, PyObject* bases,
                    PyObject* status) {
    char qualified[64];
    std::snprintf(qualified, sizeof qualified, "vesk.%s", name);
    PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, bases, nullptr);
    // The module keeps a reference of its own; this one lives as long as the
    // process, like the module.
    if (type == nullptr || PyObject_SetAttrString(type, "status", status) < 0 ||
        PyModule_AddObjectRef(module, name, type) < 0) {
        return nullptr;
    }
    return type;
}

}  // namespace

// The order matters: Error must exist before the tuple of bases is packed and before the three
// subclasses are made.
bool init_errors(PyObject* module) {
    // Class attributes: the status an exception carries when Python code
    // raises it; those the library reports carry their own.
    Ref malformed(PyLong_FromLong(STATUS_MALFORMED_INPUT));
    Ref too_small(PyLong_FromLong(STATUS_OUTPUT_TOO_SMALL));
    Ref failed(PyLong_FromLong(STATUS_DECOMPRESSOR_FAILED));
    if (!malformed || !too_small || !failed) return false;
    g_error = new_error(module, "Error",
                        "Base class of the errors that the library reports.\n\n"
                        "Attribute status: the library's status code (an int; see vesk.Status).",
                        nullptr, Py_None);
    if (g_error == nullptr) return false;
    // With both bases, "except ValueError" catches these errors as well as "except vesk.Error".
    Ref value_bases(PyTuple_Pack(2, g_error, PyExc_ValueError));
    if (!value_bases) return false;
    g_malformed =
        new_error(module, "MalformedInputError",
                  "The input is not a valid STX1 stream or two-channel form, or it does not\n"
                  "decode to exactly the stated length (status 2). Also a ValueError.",
                  value_bases.get(), malformed.get());
    g_output_too_small = new_error(module, "OutputTooSmallError",
                                   "The result is valid but does not fit the out= buffer given "
                                   "(status 3).\nAlso a ValueError.",
                                   value_bases.get(), too_small.get());
    g_decompressor = new_error(module, "DecompressorError",
                               "Zstandard's decompressor could not be created (status 4) or "
                               "reported an\nerror, such as a damaged frame (status 5).",
                               g_error, failed.get());
    return g_malformed != nullptr && g_output_too_small != nullptr && g_decompressor != nullptr;
}

// Both decompressor statuses raise the same class, so only the instance's status tells them apart.
// snprintf cuts a long `what` to fit the message buffer.
PyObject* raise_status(vesk_status s, const char* what) {
    char message[256];
    switch (s) {
        case STATUS_MALFORMED_INPUT:
            std::snprintf(message, sizeof message,
                          "%s: malformed input (not a valid stream, or not one that decodes "
                          "to exactly the stated length)",
                          what);
            return raise_with(g_malformed, s, message);
        case STATUS_OUTPUT_TOO_SMALL:
            std::snprintf(message, sizeof message, "%s: the result does not fit the out buffer",
                          what);
            return raise_with(g_output_too_small, s, message);
        case STATUS_DECOMPRESSOR_CREATE_FAILED:
            std::snprintf(message, sizeof message,
                          "%s: Zstandard's decompressor could not be created", what);
            return raise_with(g_decompressor, s, message);
        case STATUS_DECOMPRESSOR_FAILED:
            std::snprintf(message, sizeof message,
                          "%s: Zstandard reported an error (damaged or truncated frame)", what);
            return raise_with(g_decompressor, s, message);
        default:
            // The binding never passes a null pointer, so this is a fault here.
            std::snprintf(message, sizeof message, "%s: unexpected status %d from the library",
                          what, static_cast<int>(s));
            return raise_with(g_error, s, message);
    }
}

PyObject* raise_malformed(const char* message) {
    return raise_with(g_malformed, STATUS_MALFORMED_INPUT, message);
}

namespace {

constexpr const char* kReadableKind = "contiguous buffer (bytes, bytearray, memoryview, array)";

// On success the view belongs to `out`, whose destructor releases it. A null `function` means the
// caller is a converter, which is not told which function is being parsed.
bool get_buffer(PyObject* obj, Buffer& out, int flags, const char* function, const char* name,
                const char* kind) {
    if (PyObject_GetBuffer(obj, out.view(), flags) == 0) return true;
    // Exporters differ (BufferError, ValueError, TypeError); to the caller it
    // is one mistake of argument type.
    PyErr_Clear();
    if (function == nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be a %s, not %.100s", name, kind,
                     Py_TYPE(obj)->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a %s, not %.100s", function, name,
                     kind, Py_TYPE(obj)->tp_name);
    }
    return false;
}

}  // namespace

// The "O&" protocol wants 1 for success and 0 for failure with an exception set.
int buffer_converter(PyObject* obj, void* target) {
    auto* buffer = static_cast<Buffer*>(target);
    return get_buffer(obj, *buffer, PyBUF_SIMPLE, nullptr, buffer->name, kReadableKind) ? 1 : 0;
}

bool get_readable(PyObject* obj, Buffer& out, const char* function, const char* name) {
    return get_buffer(obj, out, PyBUF_SIMPLE, function, name, kReadableKind);
}

bool get_writable(PyObject* obj, Buffer& out, const char* function, const char* name) {
    return get_buffer(obj, out, PyBUF_WRITABLE, function, name,
                      "writable contiguous buffer (bytearray, memoryview, array)");
}

// Treats the ranges as half-open: 10 bytes at 100 and 5 bytes at 110 only touch, since 110 < 110
// is false. The length checks are needed because an empty range at 105 would otherwise pass both
// comparisons against 100 to 110. Integers are compared because ordering pointers into unrelated
// objects is not specified in C++.
bool overlaps(const void* a, std::size_t a_len, const void* b, std::size_t b_len) {
    auto a0 = reinterpret_cast<std::uintptr_t>(a);
    auto b0 = reinterpret_cast<std::uintptr_t>(b);
    return a_len != 0 && b_len != 0 && a0 < b0 + b_len && b0 < a0 + a_len;
}

// Going through __index__ admits integer-like objects but refuses floats and strings.
int length_converter(PyObject* obj, void* target) {
    auto* length = static_cast<Length*>(target);
    if (!PyIndex_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", length->name,
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    Ref number(PyNumber_Index(obj));
    if (!number) return 0;
    int overflow = 0;
    // Overflow is reported through the flag, as -1 or 1 by sign, with no exception set. A returned
    // -1 is therefore an error only if an exception is pending; a genuine -1 goes on to the range
    // check.
    long long small = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) return 0;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", length->name);
        return 0;
    }
    if (overflow == 0) {
        length->value = static_cast<std::uint64_t>(small);
        return 1;
    }
    // Reached only by values of 2**63 and up. 2**64 - 1 equals the error marker but leaves no
    // exception pending, so it is accepted; 2**64 raises OverflowError, replaced here by
    // ValueError.
    unsigned long long big = PyLong_AsUnsignedLongLong(number.get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be below 2**64", length->name);
        return 0;
    }
    length->value = big;
    return 1;
}

PyObject* new_bytes(std::uint64_t n) {
    // Must precede the cast, which would turn a larger n into a negative size.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
        return PyErr_NoMemory();
    }
    return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
}

}  // namespace vesk_py
