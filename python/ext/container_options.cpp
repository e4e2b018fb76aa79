/*
 * Translates between Python keyword arguments and the container's option structs, in both
 * directions. Parsing starts from the values already in the struct, runs one converter per keyword
 * and then copies the results back, so an absent keyword changes nothing. Converters refuse wrong
 * types themselves but turn numbers that do not fit into values the container's own check refuses.
 * The two defaults functions go the other way and build a dict from a freshly made struct.
 */
#include "container_options.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace vesk_py {
namespace {

namespace vc = vesk::container;

struct TransformName {
    const char* name;
    vc::Transform value;
};
// The one table for both directions: transform_converter searches it by name and transform_name by
// value, and the error message lists its names.
constexpr TransformName kTransforms[] = {
    {"auto", vc::Transform::automatic},
    {"always", vc::Transform::always},
    {"never", vc::Transform::never},
};

const char* transform_name(vc::Transform value) {
    for (const TransformName& t : kTransforms) {
        if (t.value == value) return t.name;
    }
    return "?";
}

// A converter for the "O&" format: it returns 1 after storing through target, or 0 with an
// exception set.
int transform_converter(PyObject* obj, void* target) {
    if (PyUnicode_Check(obj)) {
        const char* text = PyUnicode_AsUTF8(obj);
        if (text == nullptr) return 0;
        for (const TransformName& t : kTransforms) {
            if (std::strcmp(text, t.name) == 0) {
                *static_cast<vc::Transform*>(target) = t.value;
                return 1;
            }
        }
    } else {
        PyErr_Format(PyExc_TypeError, "transform must be a str, not %.100s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    // Reached only by a str that matched no name.
    std::string names;
    for (const TransformName& t : kTransforms)
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    PyErr_Format(PyExc_ValueError, "transform must be one of %s, not %R", names.c_str(), obj);
    return 0;
}

// An int, not a bool; out-of-range values are left to the container's check
// (clamped to int, which it refuses as well).
int level_converter(PyObject* obj, void* target) {
    // bool is a subclass of int in Python, so PyLong_Check alone would let level=True through as
    // 1.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "level must be an int, not %.100s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is also a legitimate value, so only a pending exception tells a failure from it.
    if (value == -1 && PyErr_Occurred()) return 0;
    // On overflow the call returns -1 and sets no exception, so the sign of the overflow picks the
    // end of the range. 2**70 becomes LLONG_MAX here and INT_MAX after the clamp.
    if (overflow != 0) value = overflow < 0 ? LLONG_MIN : LLONG_MAX;
    *static_cast<int*>(target) = static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
    return 1;
}

// ints: a bool (True: 4-byte values) or the width itself; a width other
// than 2, 4 or 8 is left to the container's check.
struct Ints {
    bool on;
    unsigned width;
};

int ints_converter(PyObject* obj, void* target) {
    auto& ints = *static_cast<Ints*>(target);
    // Bools have to be taken first: as ints, True would mean a width of 1 and False a width of 0.
    if (PyBool_Check(obj)) {
        ints = {obj == Py_True, 4};
        return 1;
    }
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "ints must be a bool or a width in bytes, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) return 0;
    // A number that cannot be an unsigned becomes width 0 instead of wrapping to one that might be
    // valid: 8 stays 8, while -4 and 2**40 both give 0.
    ints = {true,
            overflow != 0 || value < 0 || value > UINT_MAX ? 0u : static_cast<unsigned>(value)};
    return 1;
}

// A plain cast would wrap: with a 32-bit unsigned, 4294967297 would turn into 1 thread and be
// accepted.
unsigned thread_count(std::uint64_t value) {
    // Far beyond kMaxThreads either way: the container's check refuses it.
    return static_cast<unsigned>(std::min<std::uint64_t>(value, UINT_MAX));
}

// Parses only keywords: kwargs of a call whose positional arguments were
// taken apart already.
bool parse_keywords(PyObject* kwargs, const char* format, const char* function,
                    const char* const* names, auto&&... targets) {
    // PyArg_ParseTupleAndKeywords insists on a tuple of positional arguments, so it gets an empty
    // one.
    Ref empty(PyTuple_New(0));
    if (!empty) return false;
    // The text after the colon is the function name Python puts into its own messages.
    std::string full = std::string(format) + ":" + function;
    return PyArg_ParseTupleAndKeywords(empty.get(), kwargs, full.c_str(), const_cast<char**>(names),
                                       targets...) != 0;
}

}  // namespace

bool parse_pack_options(PyObject* kwargs, const char* function, vc::PackOptions& options) {
    static const char* const names[] = {"ints",         "transform",  "level",   "max_entries",
                                        "sample_bytes", "block_size", "threads", nullptr};
    // The locals start from the struct's present values, which is what leaves an absent keyword
    // unchanged.
    Ints ints{options.mode == vc::Mode::ints, options.int_width};
    Length max_entries{"max_entries", options.max_entries};
    Length sample_bytes{"sample_bytes", options.sample_bytes};
    Length block_size{"block_size", options.block_size};
    Length threads{"threads", options.threads};
    // Each "O&" takes a converter and its target, in the order of names. transform and level are
    // written straight into options, so after a failure options may be partly changed and should
    // be dropped.
    if (!parse_keywords(kwargs, "|$O&O&O&O&O&O&O&", function, names, ints_converter, &ints,
                        transform_converter, &options.transform, level_converter, &options.level,
                        length_converter, &max_entries, length_converter, &sample_bytes,
                        length_converter, &block_size, length_converter, &threads)) {
        return false;
    }
    options.mode = ints.on ? vc::Mode::ints : vc::Mode::text;
    options.int_width = ints.width;
    options.max_entries = max_entries.value;
    options.sample_bytes = sample_bytes.value;
    options.block_size = static_cast<std::size_t>(block_size.value);
    options.threads = thread_count(threads.value);
    return true;
}

bool parse_unpack_options(PyObject* kwargs, const char* function, vc::UnpackOptions& options) {
    static const char* const names[] = {"threads", "memory_limit", "max_output_size", nullptr};
    Length threads{"threads", options.threads};
    Length memory_limit{"memory_limit", options.memory_limit};
    Length max_output{"max_output_size", options.max_output};
    if (!parse_keywords(kwargs, "|$O&O&O&", function, names, length_converter, &threads,
                        length_converter, &memory_limit, length_converter, &max_output)) {
        return false;
    }
    options.threads = thread_count(threads.value);
    options.memory_limit = memory_limit.value;
    options.max_output = max_output.value;
    return true;
}

PyObject* pack_defaults() {
    const vc::PackOptions d;
    // Each format letter fixes the C type read from the variable arguments, hence the casts: K
    // reads an unsigned long long and n a Py_ssize_t. A changed field type needs its letter or
    // cast changed too.
    return Py_BuildValue("{sOsssisKsKsnsI}", "ints", d.mode == vc::Mode::ints ? Py_True : Py_False,
                         "transform", transform_name(d.transform), "level", d.level, "max_entries",
                         static_cast<unsigned long long>(d.max_entries), "sample_bytes",
                         static_cast<unsigned long long>(d.sample_bytes), "block_size",
                         static_cast<Py_ssize_t>(d.block_size), "threads", d.threads);
}

PyObject* unpack_defaults() {
    const vc::UnpackOptions d;
    return Py_BuildValue("{sIsKsK}", "threads", d.threads, "memory_limit",
                         static_cast<unsigned long long>(d.memory_limit), "max_output_size",
                         static_cast<unsigned long long>(d.max_output));
}

}  // namespace vesk_py
