/*
 * Lets the container library read and write either a file descriptor or a Python file object.
 * file_argument() has to come first: it leaves the file pointer null for a descriptor, and
 * make_source() and make_sink() test that pointer to pick the library's fd version or the
 * Python-backed class. Those classes lend library memory to Python as short-lived memoryviews and
 * check the counts Python reports before relying on them. A failed Python call leaves its
 * exception set and unwinds as the C++ exception PythonRaised.
 */
#include "python_file.hpp"

#include <climits>
#include <cstdio>
#include <cstring>

#include "container_errors.hpp"

namespace vesk_py {
namespace {

namespace vc = vesk::container;

// A memoryview over library memory, released when the call is over so that
// Python code cannot keep it past the library's buffer.
class BorrowedView {
  public:
    BorrowedView(const std::uint8_t* data, std::size_t size, int flags)
        : view_(PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(data)),
                                        static_cast<Py_ssize_t>(size), flags)) {
        // Throwing here means the destructor never runs, so release is not called on a null view.
        if (!view_) throw PythonRaised{};
    }
    BorrowedView(const BorrowedView&) = delete;
    BorrowedView& operator=(const BorrowedView&) = delete;
    ~BorrowedView() {
        PyObject* type;
        PyObject* value;
        PyObject* traceback;
        // The view may be destroyed while an exception from the file's method is pending. It is
        // set aside so that release runs with a clear error state, then put back for whoever
        // handles PythonRaised.
        PyErr_Fetch(&type, &value, &traceback);
        Ref done(PyObject_CallMethod(view_.get(), "release", nullptr));
        PyErr_Restore(type, value, traceback);
    }
    PyObject* get() const { return view_.get(); }

  private:
    Ref view_;
};

// Python's readinto(), or read() where there is none; seek() for reads at
// an offset when the file can seek, offsets counted from `origin`.
class PythonSource final : public vc::Source {
  public:
    PythonSource(PyObject* file, std::optional<std::uint64_t> origin)
        : file_(Py_NewRef(file)), origin_(origin) {}
    ~PythonSource() override {
        Gil gil;
        // Dropped in the body because members are destroyed after it, when the Gil has already
        // been released, and the last reference may run Python code.
        file_.reset(nullptr);
    }

    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        // Declared first so that it is destroyed last, after the view and the result, which both
        // need the GIL to go away.
        Gil gil;
        Ref result;
        if (PyObject_HasAttrString(file_.get(), "readinto")) {
            BorrowedView view(out, capacity, PyBUF_WRITE);
            result.reset(PyObject_CallMethod(file_.get(), "readinto", "O", view.get()));
            if (!result) throw PythonRaised{};
            return checked_count(result.get(), capacity);
        }
        result.reset(
            PyObject_CallMethod(file_.get(), "read", "n", static_cast<Py_ssize_t>(capacity)));
        if (!result) throw PythonRaised{};
        Buffer data("read() result");
        if (!get_readable(result.get(), data, "read", "result")) throw PythonRaised{};
        // Checked before the copy, since out has room for capacity bytes only. A shorter result is
        // fine, and zero means the end of the file.
        if (data.size() > capacity) return fail("read() returned more bytes than asked for");
        std::memcpy(out, data.data(), data.size());
        return data.size();
    }

    std::optional<std::uint64_t> size() override {
        // Without an origin there is no known size, and the file is never asked to seek.
        if (!origin_) return std::nullopt;
        // Measured once and kept. With an origin of 200 and a file end at 1000, the size is 800.
        // The seek leaves the file at its end.
        if (!size_) {
            std::uint64_t end = seek(0, SEEK_END);
            if (end < *origin_) fail("the file ends before the container begins");
            size_ = end - *origin_;
        }
        return size_;
    }

    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        // Needs an origin, as it is dereferenced unchecked. With an origin of 200, offset 50 seeks
        // to 250.
        std::uint64_t at = *origin_ + offset;
        if (seek(at, SEEK_SET) != at) fail("seek() did not reach the offset asked for");
        // read() may return less than asked, so a request for 10 bytes that yields 4 is followed
        // by one for 6.
        for (std::size_t done = 0; done < length;) {
            std::size_t n = read(out + done, length - done);
            if (n == 0) throw vc::Error(vc::ErrorKind::truncated, "the file ends early");
            done += n;
        }
    }

  private:
    std::uint64_t seek(std::uint64_t offset, int whence) {
        Gil gil;
        Ref result(PyObject_CallMethod(file_.get(), "seek", "Ki",
                                       static_cast<unsigned long long>(offset), whence));
        if (!result) throw PythonRaised{};
        unsigned long long at = PyLong_AsUnsignedLongLong(result.get());
        // The all-ones value is also a possible position, so only a pending exception marks it as
        // a failure.
        if (at == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonRaised{};
        return at;
    }

    static std::size_t checked_count(PyObject* count, std::size_t capacity) {
        if (count == Py_None) return fail("readinto() returned None: non-blocking file");
        std::size_t n = PyLong_AsSize_t(count);
        if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonRaised{};
        if (n > capacity) return fail("readinto() reported more bytes than it was given");
        return n;
    }
    // Never returns; the size_t result type just lets callers write it as a return statement.
    static std::size_t fail(const char* message) {
        PyErr_SetString(PyExc_OSError, message);
        throw PythonRaised{};
    }

    Ref file_;
    std::optional<std::uint64_t> origin_;
    std::optional<std::uint64_t> size_;
};

// Python's write(), called until every byte is taken.
class PythonSink final : public vc::Sink {
  public:
    explicit PythonSink(PyObject* file) : file_(Py_NewRef(file)) {}
    ~PythonSink() override {
        Gil gil;
        file_.reset(nullptr);
    }

    void write(const std::uint8_t* data, std::size_t length) override {
        Gil gil;
        std::size_t done = 0;
        while (done < length) {
            // Each pass lends only what is left: if 60 of 100 bytes were taken, the next view
            // starts at byte 60 and holds 40.
            BorrowedView view(data + done, length - done, PyBUF_READ);
            Ref result(PyObject_CallMethod(file_.get(), "write", "O", view.get()));
            if (!result) throw PythonRaised{};
            // Raw files return how much they took; file-like objects that
            // return nothing are taken to have taken it all.
            if (result.get() == Py_None) return;
            std::size_t n = PyLong_AsSize_t(result.get());
            if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonRaised{};
            // Zero would repeat the same call forever, and a count above the remainder would push
            // done past length.
            if (n == 0 || n > length - done) {
                PyErr_SetString(PyExc_OSError, "write() took no bytes or more than it was given");
                throw PythonRaised{};
            }
            done += n;
        }
    }

  private:
    Ref file_;
};

}  // namespace

std::unique_ptr<vc::Source> make_source(PyObject* file, int fd, const char* name,
                                        std::optional<std::uint64_t> origin) {
    if (file == nullptr) return vc::fd_source(fd, name);
    return std::make_unique<PythonSource>(file, origin);
}

std::unique_ptr<vc::Sink> make_sink(PyObject* file, int fd, const char* name) {
    if (file == nullptr) return vc::fd_sink(fd, name);
    return std::make_unique<PythonSink>(file);
}

bool file_argument(PyObject*& file, int& fd) {
    if (!PyLong_Check(file)) return true;
    long value = PyLong_AsLong(file);
    if (value < 0 || value > INT_MAX) {
        // An int too big for a long has already set OverflowError, which is kept; a plain negative
        // or one above INT_MAX gets the ValueError.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid file descriptor");
        return false;
    }
    fd = static_cast<int>(value);
    file = nullptr;
    return true;
}

}  // namespace vesk_py
