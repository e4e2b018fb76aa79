// vesk_container: the .vesk file format (docs/container.md) over the
// vesk_native library and Zstandard. Reads and writes whole buffers or
// streams block by block, on several threads, in memory bounded by the block
// size times the number of threads. Used by the vesk command and the Python
// package; it is not part of libvesk_native.
//
// Errors: every failure is thrown as vesk::container::Error, whose kind()
// says what went wrong. An exception thrown by a caller's Source or Sink (or
// by a callback given to one of the functions below) passes through
// unchanged; std::bad_alloc may come from any function that allocates memory
// or starts threads. No other exception type is thrown, and none is thrown
// from a destructor.
//
// Threads: workers run only transforms, compression and checksums. Sources,
// sinks and progress callbacks are always called on the thread that called
// into this library, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk_native.h"

namespace vesk::container {

// The newest version this library writes: 4 only for ints of 8 bytes, 3 for
// ints of 2 bytes, 2 for everything else, so that those containers stay as
// they were. It reads versions 1 to 4.
inline constexpr int kFormatVersion = 4;

// Block sizes a writer accepts and a reader trusts; a block's text is at most
// the block size, and the largest buffer ever taken is about twice that.
inline constexpr std::size_t kMinBlockSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBlockSize = std::size_t{1} << 27;
inline constexpr std::size_t kDefaultBlockSize = std::size_t{1} << 25;

inline constexpr std::uint64_t kDefaultSampleBytes = std::uint64_t{4} << 20;

// Upper bound of `threads`; 0 asks for one thread per available core.
inline constexpr unsigned kMaxThreads = 256;

enum class Mode : std::uint8_t {
    text = 0,  // structured-text transform
    ints = 1,  // delta-transpose filter of little-endian integers (int_width bytes)
};

enum class Transform : std::uint8_t {
    automatic,  // per block, keep the transform only when it makes the block smaller
    always,     // every block transformed
    never,      // no block transformed; the transform does not run
};

struct PackOptions {
    Mode mode = Mode::text;
    Transform transform = Transform::automatic;
    int level = 3;                    // Zstandard level
    std::uint64_t max_entries = 254;  // text mode: dictionary limit
    // Text mode: bytes of each block in which tokens are counted (three
    // windows); 0 counts the whole block. The dictionary then serves the
    // whole block. 4 MiB costs about 0.5% of size against the whole block
    // and takes most of the transform's time away.
    std::uint64_t sample_bytes = kDefaultSampleBytes;
    std::size_t block_size = kDefaultBlockSize;  // in ints mode a multiple of int_width
    unsigned threads = 0;
    unsigned int_width = 4;  // ints mode: bytes per value, 2, 4 or 8
};

// Unpacking holds at most one block per worker, the one being handed on
// among them; a worker needs the block's text and its frame (and the
// filtered words in ints mode).
// Workers are capped at the cores available and then at what `memory_limit`
// holds; a container whose blocks need more than the limit for a single
// worker is refused (ErrorKind::limit) before any block is read. The default
// keeps a reader of any valid container under 1 GiB.
inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{768} << 20;

struct UnpackOptions {
    unsigned threads = 0;
    std::uint64_t memory_limit = kDefaultMemoryLimit;
    // 0: none. Otherwise a container holding more original bytes is refused
    // (ErrorKind::limit) before the block that would pass it is decoded.
    std::uint64_t max_output = 0;
};

// The most memory a reader takes for a container of blocks of `block_size`
// bytes with `workers` decode workers, whatever the blocks hold: what it
// checks against `memory_limit`.
std::uint64_t unpack_memory(Mode mode, std::uint64_t block_size, unsigned workers);

// The one check of every option, with the message a user sees; throws
// Error(invalid_argument). Writer and Reader call these; so may anyone who
// wants to refuse options before opening a file.
void validate(const PackOptions& options);
void validate(const UnpackOptions& options);

enum class ErrorKind {
    invalid_argument,  // an option out of range or a call out of order
    io,                // a Source or Sink of this library failed (file descriptor I/O)
    not_container,     // the data does not start like a .vesk container
    unsupported,       // a container version this library does not read
    truncated,         // the data ends early
    corrupt,           // anything else wrong with the data, checksums included
    limit,             // valid data that needs more memory or output than the options allow
};

class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

  private:
    ErrorKind kind_;
};

// Bytes in. read() returns 0 only at the end of the data.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::size_t read(std::uint8_t* out, std::size_t capacity) = 0;
    // The total length when the source can also read at any offset (a
    // regular file, memory); then read_at must fill exactly `length` bytes.
    virtual std::optional<std::uint64_t> size() { return std::nullopt; }
    virtual void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length);
    // The next `length` bytes where they lie, consumed as read() would, when
    // the source holds them all in memory that outlives it; otherwise empty,
    // consuming nothing. Spares readers a copy.
    virtual std::span<const std::uint8_t> borrow(std::size_t length);
};

// Bytes out; write() takes all of them or throws.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const std::uint8_t* data, std::size_t length) = 0;
};

// A file descriptor, neither owned nor closed; `name` appears in messages.
// Reads retry on EINTR and may block (a pipe, a terminal, a FIFO).
std::unique_ptr<Source> fd_source(int fd, std::string name);
std::unique_ptr<Sink> fd_sink(int fd, std::string name);
// Memory that must outlive the source.
std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes);
// Appends to `out`, which must outlive the sink.
std::unique_ptr<Sink> memory_sink(std::vector<std::uint8_t>& out);
// The caller's functions; read returns 0 only at the end.
std::unique_ptr<Source> callback_source(
    std::function<std::size_t(std::uint8_t* out, std::size_t capacity)> read);
std::unique_ptr<Sink> callback_sink(
    std::function<void(const std::uint8_t* data, std::size_t length)> write);

// What has gone through so far, or what a container holds.
struct Stats {
    std::uint64_t text_bytes = 0;       // original bytes
    std::uint64_t container_bytes = 0;  // bytes of the container
    std::uint64_t blocks = 0;
    std::uint64_t transformed_blocks = 0;
};

// Called on the caller's thread after each block (and at the end).
using ProgressFn = std::function<void(const Stats&)>;

// Writes a container to a sink. Nothing is written before the first block
// is done or finish() is called. A writer destroyed without finish() stops
// its threads and writes nothing more: the sink then holds no valid
// container. After an exception every call but the destructor throws.
class Writer {
  public:
    Writer(Sink& sink, const PackOptions& options);  // throws invalid_argument
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write(std::span<const std::uint8_t> data);
    // Reads `source` to its end, straight into block buffers.
    void write_from(Source& source);
    // The last block, the index and the footer.
    void finish();
    Stats stats() const;
    void set_progress(ProgressFn progress);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a container (versions 1 to 4) from a source and gives back the
// original bytes, each block only after its checksum matched. The end
// (read() returning 0, next_chunk() returning an empty span) comes only
// after the index and the footer were verified and the source was found to
// end right after them.
class Reader {
  public:
    Reader(Source& source, const UnpackOptions& options);  // reads nothing yet
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::size_t read(std::uint8_t* out, std::size_t capacity);
    // The next decoded bytes, valid until the next call on this reader.
    std::span<const std::uint8_t> next_chunk();
    // Before the first read: blocks are decoded straight into `out`, each at
    // its offset in the text, while they fit; next_chunk then returns views
    // of `out` for them (and of the reader's own memory for any block past
    // its end). Bytes of `out` past the blocks that fit are left alone; those
    // of a block that fails may hold part of its text.
    void decode_into(std::span<std::uint8_t> out);
    Stats stats() const;
    void set_progress(ProgressFn progress);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The most bytes a container of `size` bytes of input can take with these
// options, whatever the input: the headers, the index, the footer and each
// block's frame as large as its longest stream can make it. Throws
// invalid_argument for options validate() refuses.
std::uint64_t compress_bound(std::uint64_t size, const PackOptions& options);

// Whole buffers.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data,
                                   const PackOptions& options = {});
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> container,
                                     const UnpackOptions& options = {});

// Source to sink, returning the totals.
Stats pack(Source& in, Sink& out, const PackOptions& options, const ProgressFn& progress = {});
Stats unpack(Source& in, Sink& out, const UnpackOptions& options, const ProgressFn& progress = {});

// Decodes and verifies everything, writing nothing.
Stats test(Source& in, const UnpackOptions& options, const ProgressFn& progress = {});

// Containers written one after another (`cat a.vesk b.vesk`) are read as
// one, as Zstandard frames are: their original bytes follow each other. Each
// of them is a member; blocks are numbered from 0 in each.
struct BlockInfo {
    std::uint64_t number = 0;
    std::uint64_t offset = 0;        // of its header in the source
    std::uint64_t stored_bytes = 0;  // header and frame
    std::uint64_t text_bytes = 0;
    bool transformed = false;
    std::uint64_t member = 0;  // which member holds it, from 0
};

struct ContainerInfo {
    int version = 0;
    Mode mode = Mode::text;
    std::uint64_t block_size = 0;  // 0 for version 1: one frame
    unsigned int_width = 4;        // ints mode: bytes per value
    Stats stats;
    std::uint64_t offset = 0;   // where the member starts in the source
    std::uint64_t members = 1;  // list()'s result: how many; the fields above are the first's
};

// Describes a container from its header and index, without decompressing:
// from a source with size() only the headers and the ends of its members are
// read; any other source is read through, skipping the frames. The index is
// checked against its own checksum (and, when read through, against the
// blocks). `each_block` sees every block in order, `each_member` every
// member with its own totals after its blocks; the result holds the totals of
// all of them.
ContainerInfo list(Source& in, const std::function<void(const BlockInfo&)>& each_block = {},
                   const std::function<void(const ContainerInfo&)>& each_member = {});

// The original bytes of a container at any offset, for a source that can
// read at any offset (Source::size(): a regular file, memory). The header
// and the index are read and checked once, as list() does; a read then
// decodes only the blocks it touches, one at a time on the caller's thread,
// each checked against its checksum before any of its bytes are given out,
// and keeps the last one for the next read. The blocks not touched are not
// read: a fault in them goes unnoticed (Reader and test() check them all).
//
// Memory: one block's text and frame and one decoder, and 40 bytes per
// block for the index. `memory_limit` must hold that (ErrorKind::limit);
// `max_output` refuses a container holding more original bytes; `threads`
// is not used. A source without size() is refused (invalid_argument:
// "cannot seek in a pipe or other stream"). A read that throws leaves the
// reader usable for other reads.
class RangeReader {
  public:
    RangeReader(Source& source, const UnpackOptions& options);  // reads the index
    ~RangeReader();
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    // The original bytes in all.
    std::uint64_t size() const;
    // The container's totals and layout, from its index.
    const ContainerInfo& info() const;
    Stats stats() const { return info().stats; }

    // Copies the bytes from `offset` on into `out`: `length` of them, fewer
    // only where the original ends (0 at or past its end).
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t length);
    // The bytes from `offset` to the end of the block that holds it, valid
    // until the next call on this reader; empty at or past the end.
    std::span<const std::uint8_t> chunk_at(std::uint64_t offset);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The widths of ints mode: 2, 4 and 8 bytes.
bool int_width_supported(unsigned width) noexcept;
// Throws invalid_argument, in the one wording of that rule, for any other.
void check_int_width(unsigned width);

// The filter of ints mode, for little-endian values of `width` bytes (2, 4
// or 8; any other throws as check_int_width). Differences of consecutive
// values modulo 2^(8 width), byte k of each difference in plane k (4-byte
// values through the library's filter). The length is kept, and the
// in.size() % width trailing bytes are copied unchanged to the end. `out`
// holds in.size() bytes and does not overlap `in`. The inverse is exact for
// any bytes.
void int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out);
void inverse_int_filter(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out);

// The number of threads that `threads` = 0 stands for.
unsigned default_threads();

// A block's steps one at a time, as the container runs them, for tools that
// measure each step (vesk eval).
namespace steps {

// Bytes of stream the Zstandard-driven decoder takes at a time by default:
// its memory whatever the text.
inline constexpr std::size_t kDecodeChunk = std::size_t{1} << 18;

// A status of the library in words.
std::string status_text(vesk_status status);

// One frame of `input` at `level`, with its content size and checksum, as a
// block stores it; throws invalid_argument for a level libzstd refuses.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> input, int level);

// Exactly one frame giving exactly `length` bytes; throws corrupt otherwise.
void zstd_decompress(std::span<const std::uint8_t> frame, std::uint8_t* out, std::size_t length);

// The STX1 stream of `input`.
std::vector<std::uint8_t> stx_encode(std::span<const std::uint8_t> input, std::uint64_t max_entries,
                                     std::uint64_t sample_bytes);

// vesk_structured_text_zstd_decode of the frame of a `stream_len`-byte
// stream, reading `chunk` bytes of stream at a time.
vesk_status stx_zstd_decode(std::span<const std::uint8_t> frame, std::uint64_t stream_len,
                            std::uint8_t* out, std::uint64_t out_len,
                            std::size_t chunk = kDecodeChunk);

}  // namespace steps

}  // namespace vesk::container
