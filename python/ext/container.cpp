// The .vesk container on Python buffers: whole-buffer compress and
// decompress, the option defaults and checks that vesk/_container.py uses,
// and the registration of the container's error and types.
#include <algorithm>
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

// The length of text the index of `container` gives, within the output
// limit; 0 when the index cannot be read (the reader then says why).
Py_ssize_t text_length_hint(std::span<const std::uint8_t> container,
                            const vc::UnpackOptions& options) {
    std::uint64_t length = 0;
    try {
        auto source = vc::memory_source(container);
        length = vc::list(*source).stats.text_bytes;
    } catch (...) {
        return 0;
    }
    if (options.max_output != 0) length = std::min(length, options.max_output);
    return static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
}

// _container_decompress(data, /, **unpack options)
PyObject* container_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
    Buffer data("data");
    vc::UnpackOptions options;
    if (!PyArg_ParseTuple(args, "O&:decompress", buffer_converter, &data) ||
        !parse_unpack_options(kwargs, "decompress", options)) {
        return nullptr;
    }
    // The blocks decode straight into the result, sized by the container's
    // index (checked against the blocks as they are read): fresh pages cost a
    // fault each, so one output buffer is touched, not two or more.
    std::span<const std::uint8_t> container{data.data(), data.size()};
    Ref result(PyBytes_FromStringAndSize(nullptr, text_length_hint(container, options)));
    if (!result && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();  // an index that claims more than memory holds
        result.reset(PyBytes_FromStringAndSize(nullptr, 0));
    }
    if (!result) return nullptr;
    auto* text = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get()));
    const std::size_t room = static_cast<std::size_t>(PyBytes_GET_SIZE(result.get()));
    std::size_t length = 0;
    std::vector<std::uint8_t> beyond;  // only if the index said less than the blocks hold
    if (!run_container([&] {
            auto source = vc::memory_source(container);
            vc::Reader reader(*source, options);
            reader.decode_into({text, room});
            for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
                std::size_t n = std::min(chunk.size(), room - std::min(room, length));
                if (chunk.data() != text + length) std::memcpy(text + length, chunk.data(), n);
                beyond.insert(beyond.end(), chunk.begin() + n, chunk.end());
                length += chunk.size();
            }
        })) {
        return nullptr;
    }
    if (!beyond.empty()) {
        std::vector<std::uint8_t> whole(text, text + room);
        whole.insert(whole.end(), beyond.begin(), beyond.end());
        return bytes_from(whole);
    }
    PyObject* out = result.release();
    if (length != room && _PyBytes_Resize(&out, static_cast<Py_ssize_t>(length)) != 0) {
        return nullptr;
    }
    return out;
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

bool add_type(PyObject* module, PyType_Spec& description) {
    Ref type(PyType_FromSpec(&description));
    const char* name = std::strrchr(description.name, '.') + 1;
    return type && PyModule_AddObjectRef(module, name, type.get()) == 0;
}

bool add_container(PyObject* module) {
    return add_container_error(module) && PyModule_AddFunctions(module, functions) == 0 &&
           add_container_reader(module) && add_container_range_reader(module) &&
           add_container_writer(module);
}

}  // namespace vesk_py
