// The container library's sources and sinks on what vesk.open() is given: a
// file descriptor, read and written by the library without the GIL, or a
// Python file object, called with the GIL taken back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "binding.hpp"
#include "vesk_container.hpp"

namespace vesk_py {

// Holds the GIL for a callback that runs while the calling thread gave it up.
class Gil {
  public:
    Gil() : state_(PyGILState_Ensure()) {}
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    ~Gil() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

// Splits the file argument: an int becomes fd (and file null), anything else
// stays a Python file object. Returns false with ValueError for a negative or
// too large int.
bool file_argument(PyObject*& file, int& fd);

// A source or sink on fd when file is null, else on the Python file object
// (readinto() or read(); write()). name is for messages. Call without the
// GIL: the Python-backed ones take it to let go of their file. Given an
// `origin`, a source on a file object also reads at any offset through
// seek() (which moves the file's position), offset 0 being `origin`.
std::unique_ptr<vesk::container::Source> make_source(
    PyObject* file, int fd, const char* name, std::optional<std::uint64_t> origin = std::nullopt);
std::unique_ptr<vesk::container::Sink> make_sink(PyObject* file, int fd, const char* name);

}  // namespace vesk_py
