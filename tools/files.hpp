// The vesk command's inputs and outputs: standard streams, files, FIFOs and
// devices. A regular output appears under its name only once complete; a
// device, a FIFO or a descriptor path is written through; a symlink is
// followed, never replaced.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk_cli {

// A failure the user should read about: printed as "vesk: <what>", exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& s);

// An open input. "-" is standard input.
class Input {
  public:
    // Refuses a directory, and a terminal on standard input unless `allow_terminal`.
    // Opening a FIFO waits for a writer, with a note after a second unless `quiet`.
    Input(const std::string& name, bool allow_terminal, bool quiet);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }  // as shown in messages
    bool is_stdin() const { return is_stdin_; }
    // Set for a regular file: its mode, owner and times go to the output.
    const std::optional<struct stat>& regular() const { return regular_; }
    const struct stat& status() const { return status_; }

  private:
    int fd_ = -1;
    bool is_stdin_ = false;
    std::string name_;
    struct stat status_ {};
    std::optional<struct stat> regular_;
};

// Where results go, prepared before any work so that a refusal costs
// nothing: standard output, a descriptor path (/dev/stdout, /dev/fd/N), a
// device or FIFO written through, or a regular file written to a temporary
// file beside it and renamed over it on commit().
class Output {
  public:
    static Output to_stdout();
    // Refuses an existing regular file unless `force`, a directory, a socket,
    // a block device unless `force`, and the input itself.
    static Output to_path(const std::string& path, bool force, bool quiet, const Input& input);

    Output(Output&& other) noexcept;
    Output& operator=(Output&&) = delete;
    ~Output();  // without commit(): the temporary file is removed

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    bool is_stdout() const { return fd_ == 1 && !owned_; }
    bool is_terminal() const;
    // A regular file gets the source's mode, owner and times (else the mode
    // of the file it replaces) and is renamed into place. With `durable`
    // (the source is removed next) the file and its directory are synced
    // first, so that a power cut cannot take both; otherwise the source
    // still holds the data, and syncing every file made the tool several
    // times slower than zstd on many small ones.
    void commit(const Input& input, bool durable);

  private:
    Output() = default;
    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
    std::string final_path_;  // set when writing through a temporary file
    std::string temp_path_;
    bool replacing_ = false;
    std::optional<mode_t> replaced_mode_;
};

// The whole regular file at `path`, for eval; throws Failure when it is
// missing, unreadable, not a regular file, larger than `limit`, or changes.
std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t limit);

}  // namespace vesk_cli
