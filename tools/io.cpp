/*
 * Loads whole regular files into memory and writes whole buffers out so that the target name shows
 * either its old content or the complete new one. The write goes to a temporary file in the
 * target's directory, is synced and then renamed. A signal handler shares the temporary's path
 * through globals, so writes must not overlap. Errors in reading and writing are thrown as Failure
 * after cleanup.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vesk_cli {
namespace {

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Closes a descriptor on every path out of a scope.
class Descriptor {
  public:
    // A negative number is accepted, so the result of open can be wrapped before it is checked.
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership before an explicit close whose result matters; the destructor then finds
    // -1 and does not close the number again.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The temporary output being written, for the signal handler. Only one output
// is written at a time.
char g_temp_path[4096];
// Goes to 1 after the path is copied, so the handler does not act on a partial name.
volatile std::sig_atomic_t g_temp_active = 0;

// Ends the process by the original signal, with the default action restored, so that its parent
// sees the true cause of death.
extern "C" void remove_temp_and_reraise(int signal_number) {
    if (g_temp_active) ::unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void set_cleanup_handlers(bool on) {
    for (int s : kCleanupSignals) {
        struct sigaction action {};
        action.sa_handler = on ? remove_temp_and_reraise : SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than asked: with 10 bytes and a first result of 4, the next call
// sends the 6 from offset 4. Empty data makes no call at all.
void write_all(int fd, ByteView data, const std::string& shown) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot write " + shown + ": " + errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Bytes read_file(const std::string& path, std::uint64_t limit) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Failure("cannot read " + quoted(path) + ": " + errno_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw Failure("cannot read " + quoted(path) + ": " + errno_text(errno));
    }
    if (S_ISDIR(info.st_mode)) throw Failure("cannot read " + quoted(path) + ": is a directory");
    if (!S_ISREG(info.st_mode)) {
        throw Failure("cannot read " + quoted(path) + ": not a regular file");
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    // The limit is inclusive and is tested before memory is reserved.
    if (size > limit) {
        throw Failure(quoted(path) + " is too large: " + std::to_string(size) +
                      " bytes, this tool reads at most " + std::to_string(limit));
    }
    Bytes data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (true) {
        // One byte of room past the expected end detects a file that grew.
        std::uint8_t extra = 0;
        // Once data is full, the read goes to extra with a length of 1. For a size of 3 that
        // happens at done == 3, where end of file is the expected answer.
        std::uint8_t* target = done < data.size() ? data.data() + done : &extra;
        std::size_t want = done < data.size() ? data.size() - done : 1;
        ssize_t n = ::read(fd.get(), target, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot read " + quoted(path) + ": " + errno_text(errno));
        }
        if (n == 0) break;
        if (done == data.size()) throw Failure(quoted(path) + " changed while being read");
        done += static_cast<std::size_t>(n);
    }
    // Fewer bytes than fstat promised means the file was cut short during the read.
    if (done != data.size()) throw Failure(quoted(path) + " changed while being read");
    return data;
}

// Compares device and inode after following symlinks, so two names for one file match. If either
// path cannot be examined, for instance an output not yet created, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void write_file_atomically(const std::string& path, ByteView data) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        throw Failure("cannot write " + quoted(path) + ": is a directory");
    }
    // Kept beside the target because rename does not cross file systems; "a/b" gives
    // "a/.b.vesk-XXXXXX".
    std::string temp = directory_of(path) + "/." + base_name_of(path) + ".vesk-XXXXXX";
    if (temp.size() >= sizeof g_temp_path) {
        throw Failure("cannot write " + quoted(path) + ": path too long");
    }
    std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
    // The handlers are in place before the file exists, so an interrupt right after its creation
    // still removes it.
    set_cleanup_handlers(true);
    g_temp_active = 1;
    Descriptor fd(::mkostemp(g_temp_path, O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved first, because the cleanup calls may overwrite errno.
        int error = errno;
        g_temp_active = 0;
        set_cleanup_handlers(false);
        throw Failure("cannot write " + quoted(path) + ": " + errno_text(error));
    }
    // Takes the name mkostemp chose in place of the template, for the rename and for the unlink on
    // failure.
    temp = g_temp_path;
    try {
        write_all(fd.get(), data, quoted(path));
        // mkstemp creates the file 0600; give it the mode a plain create would.
        mode_t mask = ::umask(0);
        ::umask(mask);
        // The sync comes before the rename, so that the final name does not point at data still
        // unwritten after a power cut. The chain stops at the first failure, leaving that call's
        // errno for the message.
        if (::fchmod(fd.get(), 0666 & ~mask) != 0 || ::fsync(fd.get()) != 0 ||
            ::close(fd.release()) != 0) {
            throw Failure("cannot write " + quoted(path) + ": " + errno_text(errno));
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            throw Failure("cannot write " + quoted(path) + ": " + errno_text(errno));
        }
    } catch (...) {
        ::unlink(temp.c_str());
        // Cleared after the unlink, so a signal arriving in between still finds the path and at
        // worst unlinks a missing name.
        g_temp_active = 0;
        set_cleanup_handlers(false);
        throw;
    }
    // The temporary name went away with the rename, so the handler has nothing left to remove.
    g_temp_active = 0;
    set_cleanup_handlers(false);
}

}  // namespace vesk_cli
