// What every function of the extension shares: buffers that stay valid while
// the GIL is released, argument conversion, and statuses turned into the
// package's exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <vesk_native.h>

namespace vesk_py {

// Calls on more bytes than this run without the GIL; below it, giving the GIL
// up and taking it back costs more than the other threads would gain.
inline constexpr std::size_t kGilFreeBytes = 4096;

// An owned reference, released on scope exit.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* object) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject** address() { return &object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    void reset(PyObject* object) { Py_XDECREF(std::exchange(object_, object)); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// A Py_buffer released on scope exit. While it is held the exporter may not
// resize or free the memory, so the library may use it without the GIL.
class Buffer {
  public:
    Buffer() = default;
    // name: the argument's name, for buffer_converter's messages.
    explicit Buffer(const char* argument) : name(argument) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }

    Py_buffer* view() { return &view_; }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    // Never null: the library takes a null pointer for a missing argument even
    // when the length is 0, and some exporters give null for empty buffers.
    const std::uint8_t* data() const { return view_.buf ? bytes() : &empty_; }
    std::uint8_t* writable() { return view_.buf ? bytes() : &empty_; }

    const char* const name = "argument";

  private:
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(view_.buf); }

    Py_buffer view_{};
    std::uint8_t empty_ = 0;
};

// A read-only buffer argument for PyArg's "O&": pass a Buffer's address.
// Anything but a C-contiguous buffer raises TypeError.
int buffer_converter(PyObject* obj, void* buffer);

// Acquires obj as a C-contiguous buffer; on failure raises TypeError naming
// the argument.
bool get_readable(PyObject* obj, Buffer& out, const char* function, const char* name);
// Acquires obj as a writable C-contiguous buffer; on failure raises TypeError
// naming the argument.
bool get_writable(PyObject* obj, Buffer& out, const char* function, const char* name);

// True if the two memory ranges share a byte.
bool overlaps(const void* a, std::size_t a_len, const void* b, std::size_t b_len);

// A length argument for PyArg's "O&": set name, pass the address. Accepts any
// int from 0 to 2^64 - 1; anything else raises TypeError or ValueError.
struct Length {
    const char* name;
    std::uint64_t value = 0;
};
int length_converter(PyObject* obj, void* length);

// A new bytes object of n uninitialised bytes, or null with MemoryError set.
PyObject* new_bytes(std::uint64_t n);
inline std::uint8_t* bytes_data(PyObject* bytes) {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
}

// Raises the exception that stands for status s; `what` says which operation
// failed. Returns null so that callers can return its result.
PyObject* raise_status(vesk_status s, const char* what);
// Raises MalformedInputError without a library call: the binding found that
// the input cannot decode to the stated length.
PyObject* raise_malformed(const char* message);

// Runs work, without the GIL when more than kGilFreeBytes are involved. work
// must not touch Python objects nor throw; the buffers it uses must be held.
template <class Work>
auto run_work(std::size_t bytes, Work&& work) -> decltype(work()) {
    if (bytes <= kGilFreeBytes) return work();
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        PyEval_RestoreThread(state);
    } else {
        auto result = work();
        PyEval_RestoreThread(state);
        return result;
    }
}

// Module parts defined in their own files; each returns false with an
// exception set on failure.
bool add_stream_decoder(PyObject* module);
// After init_errors: ContainerError derives from Error.
bool add_container(PyObject* module);
bool init_errors(PyObject* module);

}  // namespace vesk_py
