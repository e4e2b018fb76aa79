/*
 * Gives the Source and Sink interfaces their forms over file descriptors, caller-owned memory and
 * callbacks, built through the factory functions. A source hands out its bytes in order through
 * read, which may return fewer than asked and returns zero at the end; some can also read at an
 * offset or lend bytes without a copy. The two helpers at the end repeat short reads until a piece
 * is whole, so a short count from them means the source ended. Failures are thrown.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.hpp"

namespace vesk::container {
namespace {

using detail::fail;

// What unprivileged processes may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

// The error number comes in as an argument, because building the message could change errno before
// strerror sees it.
[[noreturn]] void io_failure(const std::string& action, const std::string& name, int error) {
    fail(ErrorKind::io, "cannot " + action + " " + name + ": " + std::strerror(error));
}

// Borrows the descriptor: nothing here closes it, so the caller keeps it open while the source is
// in use. read advances the descriptor's position and read_at leaves it alone, so the two can be
// mixed.
class FdSource final : public Source {
  public:
    FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
        // Zeroed first, so after a failed fstat the mode matches neither test below and the source
        // simply has no size.
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<std::uint64_t>(info.st_size);
        }
        // A pipe of 64 KiB stops its writer soon after a block's decoding
        // begins, and the next frame then comes 64 KiB per wake-up; a larger
        // one lets the writer run ahead. Where the system refuses, it stays.
        if (S_ISFIFO(info.st_mode)) (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    }

    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        while (true) {
            ssize_t n = ::read(fd_, out, capacity);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) io_failure("read", name_, errno);
        }
    }

    std::optional<std::uint64_t> size() override { return size_; }

    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) io_failure("read", name_, errno);
            // pread returns zero at the end of the file; without this check the loop would spin,
            // as done no longer moves.
            if (n == 0) detail::truncated(name_ + " ends early");
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    std::string name_;
    std::optional<std::uint64_t> size_;
};

class FdSink final : public Sink {
  public:
    FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    // A call may take only part: if 60 of 100 bytes went out, the next offers the 40 from data +
    // 60.
    void write(const std::uint8_t* data, std::size_t length) override {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd_, data + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) io_failure("write", name_, errno);
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    std::string name_;
};

// Views the caller's bytes without copying, so they must outlive the source and anything borrowed
// from it. at_ never passes the size, which keeps the subtractions from it from wrapping.
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        std::size_t n = std::min(capacity, bytes_.size() - at_);
        if (n != 0) std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

    std::optional<std::uint64_t> size() override { return bytes_.size(); }

    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        // Testing the offset first keeps the subtraction from wrapping: with 10 bytes, offset 12
        // stops at the first test, and offset 8 with length 5 fails the second, as only 2 remain.
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            detail::truncated("the data ends early");
        }
        if (length != 0) std::memcpy(out, bytes_.data() + offset, length);
    }

    std::span<const std::uint8_t> borrow(std::size_t length) override {
        // All or nothing: an empty span means nothing was lent and the position has not moved, so
        // the same bytes can still be read.
        if (length == 0 || length > bytes_.size() - at_) return {};
        at_ += length;
        return bytes_.subspan(at_ - length, length);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class MemorySink final : public Sink {
  public:
    explicit MemorySink(std::vector<std::uint8_t>& out) : out_(out) {}
    void write(const std::uint8_t* data, std::size_t length) override {
        out_.insert(out_.end(), data, data + length);
    }

  private:
    std::vector<std::uint8_t>& out_;
};

class CallbackSource final : public Source {
  public:
    explicit CallbackSource(std::function<std::size_t(std::uint8_t*, std::size_t)> read)
        : read_(std::move(read)) {}
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        std::size_t n = read_(out, capacity);
        // read_full adds this count to its own, so one above capacity would make it report more
        // bytes than its buffer holds.
        if (n > capacity) {
            fail(ErrorKind::invalid_argument, "a source read more bytes than it was asked for");
        }
        return n;
    }

  private:
    std::function<std::size_t(std::uint8_t*, std::size_t)> read_;
};

class CallbackSink final : public Sink {
  public:
    explicit CallbackSink(std::function<void(const std::uint8_t*, std::size_t)> write)
        : write_(std::move(write)) {}
    void write(const std::uint8_t* data, std::size_t length) override { write_(data, length); }

  private:
    std::function<void(const std::uint8_t*, std::size_t)> write_;
};

}  // namespace

void Source::read_at(std::uint64_t, std::uint8_t*, std::size_t) {
    fail(ErrorKind::invalid_argument, "this source cannot read at an offset");
}

std::span<const std::uint8_t> Source::borrow(std::size_t) {
    return {};
}

std::unique_ptr<Source> fd_source(int fd, std::string name) {
    return std::make_unique<FdSource>(fd, std::move(name));
}

std::unique_ptr<Sink> fd_sink(int fd, std::string name) {
    return std::make_unique<FdSink>(fd, std::move(name));
}

std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<Sink> memory_sink(std::vector<std::uint8_t>& out) {
    return std::make_unique<MemorySink>(out);
}

std::unique_ptr<Source> callback_source(
    std::function<std::size_t(std::uint8_t* out, std::size_t capacity)> read) {
    return std::make_unique<CallbackSource>(std::move(read));
}

std::unique_ptr<Sink> callback_sink(
    std::function<void(const std::uint8_t* data, std::size_t length)> write) {
    return std::make_unique<CallbackSink>(std::move(write));
}

namespace detail {

std::size_t read_full(Source& source, std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = source.read(out + done, length - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::size_t read_growing(Source& source, Buffer& out, std::size_t length) {
    // Steps small enough that a short source costs little, large enough that
    // the copies of growing stay a fraction of the reads.
    constexpr std::size_t kFirstStep = std::size_t{1} << 16;
    std::size_t start = out.size();
    std::size_t done = 0;
    while (done < length) {
        std::size_t want = length - done;
        if (out.capacity() - out.size() == 0) {
            // Asks for at least kFirstStep more, but not beyond what the piece needs: with 100
            // bytes held and 1000 to come, a target of 65636 or more is cut to 1100.
            std::size_t target =
                std::max(out.grown_capacity(out.size() + 1), out.size() + kFirstStep);
            out.reserve(std::min(target, start + length));
        }
        want = std::min(want, out.capacity() - out.size());
        std::size_t before = out.size();
        // read_full writes into bytes that must already belong to the buffer, so the size goes up
        // first and is then cut back to what came.
        out.resize(before + want);
        std::size_t n = read_full(source, out.data() + before, want);
        out.resize(before + n);
        done += n;
        if (n < want) break;
    }
    return done;
}

}  // namespace detail
}  // namespace vesk::container
