/*
 * Opens the descriptors the command reads and writes, and puts a finished regular output in place
 * by rename. Output::to_path chooses from the target's type between writing straight through and
 * writing to a hidden temporary file; the caller then writes to fd() and calls commit, which sets
 * the metadata and renames. An Output destroyed before commit removes its temporary. The
 * temporary's path also sits in globals read by a signal handler, so a second such output must not
 * start before the first is committed or destroyed.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk_cli {
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// The error number is a parameter so that a caller can save errno before its own cleanup calls
// change it, as to_path does when mkostemp fails.
[[noreturn]] void fail_errno(const std::string& action, const std::string& path, int error) {
    throw Failure("cannot " + action + " " + quoted(path) + ": " + errno_text(error));
}

// The temporary output being written, for the signal handler. One output is
// written at a time.
char g_temp_path[4096];
// Set after g_temp_path is filled and cleared once the name is gone, so the handler does not
// unlink a half-written path.
volatile std::sig_atomic_t g_temp_active = 0;

// Restoring the default action and raising the signal again lets the parent process see a death by
// that signal. The signal is blocked while the handler runs, so the second one takes effect on
// return.
extern "C" void remove_temp_and_reraise(int signal_number) {
    if (g_temp_active) ::unlink(g_temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void set_cleanup_handlers(bool on) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = on ? remove_temp_and_reraise : SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

// "out.txt" gives ".", "/out.txt" gives "/", and "a/b/out.txt" gives "a/b".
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

// The path a chain of symlinks ends at, existing or not.
std::string follow_links(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        // A failed lstat ends the walk as well, so a dangling link yields the path where the new
        // file is to be created.
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
        // Some file systems, such as /proc, report size 0 for a link, hence the fallback of 255.
        // The extra byte tells a complete target from a cut one: a result that fills the buffer
        // may have been truncated.
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) +
                                 1);
        ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) fail_errno("follow", at, errno);
        std::string next(target.data(), static_cast<std::size_t>(n));
        // A relative target counts from the link's own directory: "a/link" pointing to "b" becomes
        // "a/b".
        at = next[0] == '/' ? next : directory_of(at) + "/" + next;
    }
    fail_errno("follow", path, ELOOP);
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or
// /proc/self/fd/N names: written to as it is, at its offset and in its mode.
std::optional<int> descriptor_path(const std::string& path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        std::string p(prefix);
        if (path.rfind(p, 0) != 0) continue;
        std::string digits = path.substr(p.size());
        // Nine digits at most keep the value within int, so stoi cannot overflow. "/dev/fd/12"
        // gives 12, while "/dev/fd/1/x" gives nothing and is handled as an ordinary path.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return std::stoi(digits);
    }
    return std::nullopt;
}

// Opening a FIFO blocks until the other end opens; after a second, say so.
class WaitNote {
  public:
    WaitNote(std::string note, bool active) {
        if (!active) return;
        thread_ = std::thread([this, note = std::move(note)] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate is tested before the first wait, so an open that finishes before this
            // thread gets going still ends it without a note.
            if (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; })) {
                std::fprintf(stderr, "vesk: %s\n", note.c_str());
            }
        });
    }
    // Setting done_ under the mutex keeps the wakeup from being lost, and the join keeps the
    // thread from outliving the members it uses. A quick open therefore does not wait out the
    // second.
    ~WaitNote() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The note's object lives until the return, so retries after EINTR share one timer. O_NOCTTY keeps
// a terminal opened by path from becoming the controlling terminal.
int open_fifo_aware(const std::string& path, int flags, bool fifo, const std::string& note,
                    bool quiet) {
    WaitNote wait(note, fifo && !quiet);
    while (true) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

Input::Input(const std::string& name, bool allow_terminal, bool quiet) {
    if (name == "-") {
        fd_ = 0;
        is_stdin_ = true;
        name_ = "stdin";
        if (::fstat(0, &status_) != 0) fail_errno("read", name_, errno);
        if (!allow_terminal && ::isatty(0) == 1) {
            throw Failure(
                "standard input is a terminal: give a file, or pipe data in (-f reads "
                "the terminal anyway)");
        }
    } else {
        name_ = name;
        struct stat info {};
        // The type is needed before opening: a directory is refused here, and a FIFO has to be
        // known before open blocks on it.
        if (::stat(name.c_str(), &info) != 0) fail_errno("read", name, errno);
        if (S_ISDIR(info.st_mode))
            throw Failure("cannot read " + quoted(name) + ": is a directory (-r walks it)");
        fd_ = open_fifo_aware(name, O_RDONLY, S_ISFIFO(info.st_mode),
                              quoted(name) + " is a FIFO: waiting for a writer", quiet);
        if (fd_ < 0) fail_errno("read", name, errno);
        // Asked again through the descriptor, so that status_ describes what was really opened
        // even if the path changed since the stat.
        if (::fstat(fd_, &status_) != 0) fail_errno("read", name, errno);
    }
    // This also holds for standard input redirected from a file, whose mode, owner and times then
    // reach the output.
    if (S_ISREG(status_.st_mode)) regular_ = status_;
}

Input::~Input() {
    if (!is_stdin_ && fd_ >= 0) ::close(fd_);
}

Output Output::to_stdout() {
    Output out;
    out.fd_ = 1;
    out.name_ = "stdout";
    return out;
}

Output Output::to_path(const std::string& path, bool force, bool quiet, const Input& input) {
    Output out;
    out.name_ = path;
    if (std::optional<int> fd = descriptor_path(path)) {
        // Asking for the descriptor's flags changes nothing and fails when the number is not open.
        // owned_ stays false, so the descriptor is left open afterwards.
        if (::fcntl(*fd, F_GETFD) < 0) fail_errno("write", path, errno);
        out.fd_ = *fd;
        return out;
    }
    // Working on the resolved path puts the temporary beside the real file and makes the rename
    // replace that file, leaving the link alone.
    std::string target = follow_links(path);
    struct stat info {};
    bool exists = ::stat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) fail_errno("write", path, errno);
    if (exists) {
        const struct stat& in = input.status();
        // Device and inode together identify a file, so hard links and different spellings of one
        // path are caught too.
        if (info.st_dev == in.st_dev && info.st_ino == in.st_ino) {
            throw Failure(quoted(input.name()) + " and " + quoted(path) + " are the same file");
        }
        if (S_ISDIR(info.st_mode))
            throw Failure("cannot write " + quoted(path) + ": is a directory");
        // These are opened without O_CREAT or a temporary, since renaming over them would replace
        // the node instead of writing to it. A block device without force falls through to its own
        // message below.
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || (S_ISBLK(info.st_mode) && force)) {
            out.fd_ = open_fifo_aware(target, O_WRONLY, S_ISFIFO(info.st_mode),
                                      quoted(path) + " is a FIFO: waiting for a reader", quiet);
            if (out.fd_ < 0) fail_errno("write", path, errno);
            out.owned_ = true;
            return out;
        }
        if (S_ISBLK(info.st_mode)) {
            throw Failure(quoted(path) + " is a block device; use -f to write to it");
        }
        if (!S_ISREG(info.st_mode)) {
            throw Failure("cannot write " + quoted(path) + ": not a file, device or FIFO");
        }
        if (!force) throw Failure(quoted(path) + " already exists; use -f to overwrite it");
        out.replaced_mode_ = info.st_mode & 07777;
    }
    // With -f, also over a file that appears while this one is written.
    out.replacing_ = force;
    // The same directory means the same file system, which rename needs. For "dir/out.txt" the
    // template is "dir/.out.txt.vesk-XXXXXX", and mkostemp fills in the six X's.
    std::string temp = directory_of(target) + "/." + base_name_of(target) + ".vesk-XXXXXX";
    if (temp.size() >= sizeof g_temp_path) {
        throw Failure("cannot write " + quoted(path) + ": path too long");
    }
    std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
    // Handlers and flag come before the file is created, so there is no moment when it exists and
    // a signal would leave it behind.
    set_cleanup_handlers(true);
    g_temp_active = 1;
    out.fd_ = ::mkostemp(g_temp_path, O_CLOEXEC);
    if (out.fd_ < 0) {
        int error = errno;
        g_temp_active = 0;
        set_cleanup_handlers(false);
        fail_errno("write", path, error);
    }
    out.owned_ = true;
    // mkostemp has rewritten the global in place, so it now holds the real name.
    out.temp_path_ = g_temp_path;
    out.final_path_ = target;
    return out;
}

// The source must end with an empty temp_path_, or its destructor would unlink the file the new
// object is writing. A plain string move does not promise emptiness, hence the exchange.
Output::Output(Output&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)),
      final_path_(std::move(other.final_path_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      replacing_(other.replacing_),
      replaced_mode_(other.replaced_mode_) {}

Output::~Output() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        g_temp_active = 0;
        set_cleanup_handlers(false);
    }
}

bool Output::is_terminal() const {
    return ::isatty(fd_) == 1;
}

void Output::commit(const Input& input, bool durable) {
    if (temp_path_.empty()) {
        // close can report a late write error, so its result is checked. fd_ becomes -1 first to
        // keep the destructor from closing the number twice.
        if (owned_ && ::close(std::exchange(fd_, -1)) != 0) fail_errno("write", name_, errno);
        return;
    }
    const std::optional<struct stat>& source = input.regular();
    mode_t mode;
    if (source) {
        // The mask 0777 leaves out the set-user-ID, set-group-ID and sticky bits of the source.
        mode = source->st_mode & 0777;
    } else if (replaced_mode_) {
        mode = *replaced_mode_;
    } else {
        // umask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (source) {
        // Only root can give a file away; anyone may keep the group they are in.
        if (::fchown(fd_, source->st_uid, source->st_gid) != 0) {
            (void)!::fchown(fd_, static_cast<uid_t>(-1), source->st_gid);
        }
        // Set after the caller's last write, which would otherwise move the modification time
        // again.
        struct timespec times[2] = {source->st_atim, source->st_mtim};
        if (::futimens(fd_, times) != 0) fail_errno("write", name_, errno);
    }
    // The order matters: permissions open up from mkostemp's 0600 after the owner is settled, and
    // the data is synced before the rename makes it visible.
    if (::fchmod(fd_, mode) != 0 || (durable && ::fsync(fd_) != 0) ||
        ::close(std::exchange(fd_, -1)) != 0) {
        fail_errno("write", name_, errno);
    }
    // Without -f, a file that appeared meanwhile is not replaced either.
    int flags = replacing_ ? 0 : RENAME_NOREPLACE;
    int renamed = ::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, final_path_.c_str(), flags);
    if (renamed != 0 && flags != 0 && errno == EINVAL) {
        renamed =
            ::rename(temp_path_.c_str(), final_path_.c_str());  // no support on this file system
    }
    if (renamed != 0) {
        if (errno == EEXIST)
            throw Failure(quoted(name_) + " appeared meanwhile; use -f to overwrite it");
        fail_errno("write", name_, errno);
    }
    // The temporary name no longer exists; clearing it turns the destructor's cleanup off.
    temp_path_.clear();
    g_temp_active = 0;
    set_cleanup_handlers(false);
    if (!durable) return;
    // The rename is an entry in the directory, so it needs a sync of its own. The file is already
    // in place, so a failure here is not reported.
    int dir = ::open(directory_of(final_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t limit) {
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse
    // it instead of hanging.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail_errno("read", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail_errno("read", path, errno);
    if (S_ISDIR(info.st_mode)) throw Failure("cannot read " + quoted(path) + ": is a directory");
    if (!S_ISREG(info.st_mode))
        throw Failure("cannot read " + quoted(path) + ": not a regular file");
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > limit) {
        throw Failure(quoted(path) + " is too large: " + std::to_string(size) +
                      " bytes, eval reads at most " + std::to_string(limit));
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (true) {
        // One byte of room past the expected end detects a file that grew.
        std::uint8_t extra = 0;
        // With a size of 10, reads fill data until done is 10, then one byte is asked for in
        // extra: 0 bytes back means the end, 1 means the file grew. An empty file goes straight to
        // that probe.
        std::uint8_t* target = done < data.size() ? data.data() + done : &extra;
        std::size_t want = done < data.size() ? data.size() - done : 1;
        ssize_t n = ::read(fd, target, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("read", path, errno);
        }
        if (n == 0) break;
        if (done == data.size()) throw Failure(quoted(path) + " changed while being read");
        done += static_cast<std::size_t>(n);
    }
    // The end came early: the file shrank after fstat.
    if (done != data.size()) throw Failure(quoted(path) + " changed while being read");
    return data;
}

}  // namespace vesk_cli
