// File handling of the vesk command: whole-file reads with a size limit, and
// outputs that appear under their name only once they are complete.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk_cli {

// A failure the user should read about: printed as "vesk: <what>", exit 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The library rejects null pointers even for empty buffers, and an empty
// vector's data() may be null.
inline const std::uint8_t* non_null(ByteView bytes) {
    static const std::uint8_t kNone = 0;
    return bytes.empty() ? &kNone : bytes.data();
}

// Files are read whole, so their size is capped well below what a demo host
// can hold several copies of.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The whole regular file at `path`; throws Failure when it is missing,
// unreadable, not a regular file, larger than `limit` or changes while read.
Bytes read_file(const std::string& path, std::uint64_t limit = kMaxFileBytes);

// True when both paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Writes `data` to a temporary file beside `path` and renames it into place,
// so `path` is either untouched or complete. SIGINT, SIGTERM and SIGHUP while
// writing remove the temporary file.
void write_file_atomically(const std::string& path, ByteView data);

}  // namespace vesk_cli
