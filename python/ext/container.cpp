// The .vesk container on Python buffers: whole-buffer compress and
// decompress, the option defaults and checks that vesk/_container.py uses,
// and the registration of the container's error and types.
#include <cstring>
#include <span>
#include <vector>

#include "binding.hpp"
#include "container_errors.hpp"
#include "container_object.hpp"
#include "container_options.hpp"
#include "vesk_container.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

PyObject* bytes_from(const std::vector<std::uint8_t>& data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                     static_cast<Py_ssize_t>(data.size()));
}

// _container_compress(data, /, **pack options)
PyObject* container_compress(PyObject*, PyObject* args, PyObject* kwargs) {
    Buffer data("data");
    vc::PackOptions options;
    if (!PyArg_ParseTuple(args, "O&:compress", buffer_converter, &data) ||
        !parse_pack_options(kwargs, "compress", options)) {
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    if (!run_container([&] { out = vc::compress({data.data(), data.size()}, options); })) {
        return nullptr;
    }
    return bytes_from(out);
}

// _container_decompress(data, /, **unpack options)
PyObject* container_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    Buffer data("data");
    vc::UnpackOptions options;
    if (!PyArg_ParseTuple(args, "O&:decompress", buffer_converter, &data) ||
        !parse_unpack_options(kwargs, "decompress", options)) {
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    if (!run_container([&] { out = vc::decompress({data.data(), data.size()}, options); })) {
        return nullptr;
    }
    return bytes_from(out);
}

// _validate_pack(**pack options): the container's own check, so that a
// mistake is refused before a file is opened for writing.
PyObject* validate_pack(PyObject*, PyObject* args, PyObject* kwargs) {
    vc::PackOptions options;
    if (!PyArg_ParseTuple(args, ":_validate_pack") ||
        !parse_pack_options(kwargs, "_validate_pack", options)) {
        return nullptr;
    }
    try {
        vc::validate(options);
    } catch (...) {
        set_container_error(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_pack_defaults(PyObject*, PyObject*) {
    return pack_defaults();
}

PyObject* get_unpack_defaults(PyObject*, PyObject*) {
    return unpack_defaults();
}

template <class F>
PyCFunction keyword_function(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef functions[] = {
    {"_container_compress", keyword_function(container_compress), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"_container_decompress", keyword_function(container_decompress), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"_validate_pack", keyword_function(validate_pack), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_pack_defaults", get_pack_defaults, METH_NOARGS, nullptr},
    {"_unpack_defaults", get_unpack_defaults, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_type(PyObject* module, PyType_Spec& spec) {
    Ref type(PyType_FromSpec(&spec));
    const char* name = std::strrchr(spec.name, '.') + 1;
    return type && PyModule_AddObjectRef(module, name, type.get()) == 0;
}

bool add_container(PyObject* module) {
    return add_container_error(module) && PyModule_AddFunctions(module, functions) == 0 &&
           add_container_reader(module) && add_container_range_reader(module) &&
           add_container_writer(module);
}

}  // namespace vesk_py
