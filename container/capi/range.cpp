// Random access through the host's read_at, a file descriptor or memory:
// the container's RangeReader over a Source that reads at any offset, and
// the listing's blocks for the block table.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "boundary.hpp"

using namespace veskc;

namespace {

// A container of known size read at any offset; read() goes through it in
// order for the listing.
class ReadAtSource : public vc::Source {
  public:
    ReadAtSource(veskc_read_at_fn fn, void* user, std::uint64_t size)
        : read_at_(fn), user_(user), size_(size) {}
    // The fd and memory readers point at a field of the range that holds this source, an address
    // known only once that range exists.
    void set_user(void* user) { user_ = user; }

    // Reads in order from `at_`, returning 0 at the end. `at_` never passes `size_`, so the
    // subtraction cannot wrap, and it moves only after read_at succeeds, so a failed read leaves
    // the position where it was.
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - at_));
        if (n != 0) read_at(at_, out, n);
        at_ += n;
        return n;
    }
    std::optional<std::uint64_t> size() override { return size_; }
    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        // Compared by subtraction because offset + length could wrap. With a size of 100, offset
        // 90 and length 20 fail, as 20 > 10; offset 100 with length 0 passes.
        if (offset > size_ || length > size_ - offset) {
            throw vc::Error(vc::ErrorKind::truncated, "read past the end of the container");
        }
        // The callback is not called for an empty read, and a nonzero return of any value counts
        // as failure. It has to fill all `length` bytes, since there is no way to report a short
        // read.
        if (length != 0 && read_at_(user_, offset, out, length) != 0) {
            throw vc::Error(vc::ErrorKind::io, "read_at failed at offset " +
                                                   std::to_string(offset) + " for " +
                                                   std::to_string(length) + " bytes");
        }
    }
    void rewind() { at_ = 0; }

  private:
    veskc_read_at_fn read_at_;
    void* user_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

// pread takes its own offset, so the descriptor's file position neither matters nor moves. One
// call may give fewer bytes than asked, hence the loop.
int read_fd(void* user, std::uint64_t offset, void* dst, std::size_t len) {
    const int fd = *static_cast<int*>(user);
    auto* out = static_cast<char*>(dst);
    while (len != 0) {
        const ssize_t n = pread(fd, out, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file before `len` bytes were read, as when the file has shrunk
        // since fstat; it fails like an error, because the caller expects a full buffer.
        if (n <= 0) return -1;
        out += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

struct Memory {
    const std::uint8_t* data;
};

// Does no range check of its own: ReadAtSource::read_at has already held offset and length to the
// size given at opening.
int read_memory(void* user, std::uint64_t offset, void* dst, std::size_t len) {
    std::memcpy(dst, static_cast<Memory*>(user)->data + offset, len);
    return 0;
}

}  // namespace

// `source` may hold a pointer to this object's own `fd` or `memory`, so a range must stay at one
// address; it lives on the heap and is handed out by pointer. `reader` is declared after `source`
// and is therefore destroyed before it.
struct veskc_range {
    ReadAtSource source;
    std::unique_ptr<vc::RangeReader> reader;
    std::vector<veskc_block_info> blocks;  // from the listing, on first use
    veskc_error error{VESKC_OK, ""};
    // What the fd and memory readers read through.
    int fd = -1;
    Memory memory{nullptr};

    veskc_range(veskc_read_at_fn read_at, void* user, std::uint64_t size)
        : source(read_at, user, size) {}
};

namespace {

// `own` points the source at what the range holds for it, if anything.
template <class Own>
veskc_range* open_range(veskc_read_at_fn read_at, void* user, std::uint64_t size,
                        const veskc_unpack_options* options, veskc_error* err, Own&& own) {
    veskc_range* range = nullptr;
    guarded(err, [&] {
        if (read_at == nullptr) invalid("read_at is NULL");
        const vc::UnpackOptions o = unpack_options(options);
        auto made = std::make_unique<veskc_range>(read_at, user, size);
        // Runs once the range has its final address and before the reader is made, so that a read
        // during the reader's construction already finds its user pointer. If anything here
        // throws, `made` frees the range and the host gets null, with the reason in `err`.
        own(*made);
        made->reader = std::make_unique<vc::RangeReader>(made->source, o);
        range = made.release();
    });
    return range;
}

// Runs a call on `range`, keeping its message.
template <class Work>
veskc_status on_range(veskc_range* range, Work&& work) noexcept {
    // Without a range there is nowhere to keep a message, so only the status tells. Otherwise the
    // last call's error is cleared first: a failure does not block later calls. The error is
    // written without a lock, so one range takes one call at a time.
    if (range == nullptr) return VESKC_INVALID_ARGUMENT;
    range->error = {VESKC_OK, ""};
    return guarded(&range->error, std::forward<Work>(work));
}

// Copies the first struct_size bytes of `full` into the host's struct.
template <class Struct>
void give_struct(Struct* host, Struct full, const char* name) {
    if (host == nullptr) invalid(std::string(name) + " is NULL");
    // Read before the copy below overwrites the host's struct, then put into `full` so that the
    // host's value survives. If Struct had 64 bytes, a host giving 40 would get the first 40, and
    // one giving 72 would get 64 and then 8 zero bytes.
    const std::size_t size = host->struct_size;
    if (size < sizeof(std::size_t)) invalid(std::string(name) + ".struct_size is not set");
    full.struct_size = size;
    const std::size_t n = std::min(size, sizeof(Struct));
    std::memcpy(host, &full, n);
    if (size > n) std::memset(reinterpret_cast<unsigned char*>(host) + n, 0, size - n);
}

}  // namespace

extern "C" {

veskc_range* veskc_range_open(veskc_read_at_fn read_at, void* user, uint64_t size,
                              const veskc_unpack_options* options, veskc_error* err) {
    return open_range(read_at, user, size, options, err, [](veskc_range&) {});
}

// The range keeps the descriptor's number but does not own it: the host keeps it open while the
// range is in use and closes it afterwards.
veskc_range* veskc_range_open_fd(int fd, const veskc_unpack_options* options, veskc_error* err) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        set_error(err, VESKC_IO, (std::string("fstat: ") + std::strerror(errno)).c_str());
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(err, VESKC_INVALID_ARGUMENT, "cannot seek in a pipe or other stream");
        return nullptr;
    }
    return open_range(read_fd, nullptr, static_cast<std::uint64_t>(st.st_size), options, err,
                      [&](veskc_range& r) {
                          r.fd = fd;
                          r.source.set_user(&r.fd);
                      });
}

// The bytes are not copied, so `src` must stay valid and unchanged until the range is freed.
veskc_range* veskc_range_open_memory(const void* src, size_t size,
                                     const veskc_unpack_options* options, veskc_error* err) {
    if (src == nullptr && size != 0) {
        set_error(err, VESKC_INVALID_ARGUMENT, "src is NULL");
        return nullptr;
    }
    return open_range(read_memory, nullptr, size, options, err, [&](veskc_range& r) {
        r.memory.data = static_cast<const std::uint8_t*>(src);
        r.source.set_user(&r.memory);
    });
}

void veskc_range_free(veskc_range* range) {
    delete range;
}

veskc_status veskc_range_info(veskc_range* range, veskc_container_info* info) {
    return on_range(range, [&] {
        const vc::ContainerInfo& c = range->reader->info();
        veskc_container_info full{};
        full.version = c.version;
        full.int_width = c.mode == vc::Mode::text ? 0 : c.int_width;
        full.block_size = c.block_size;
        full.blocks = c.stats.blocks;
        full.transformed = c.stats.transformed_blocks;
        full.original_bytes = c.stats.text_bytes;
        full.container_bytes = c.stats.container_bytes;
        full.members = c.members;
        give_struct(info, full, "info");
    });
}

veskc_status veskc_range_block(veskc_range* range, uint64_t number, veskc_block_info* info) {
    return on_range(range, [&] {
        if (info == nullptr) invalid("info is NULL");
        const std::uint64_t count = range->reader->info().stats.blocks;
        if (number >= count) {
            invalid("block " + std::to_string(number) + " of " + std::to_string(count));
        }
        // Empty means not yet listed, since a container without blocks was refused by the check on
        // `number`. The table is built in a local vector and moved in only when complete, so a
        // failed listing leaves it empty and the next call tries again.
        if (range->blocks.empty()) {
            std::vector<veskc_block_info> blocks;
            blocks.reserve(static_cast<std::size_t>(count));
            std::uint64_t text_at = 0;
            // The listing reads through the source's in-order position, which an earlier failed
            // attempt may have left partway.
            range->source.rewind();
            vc::list(range->source, [&](const vc::BlockInfo& b) {
                veskc_block_info entry{};
                entry.number = b.number;
                entry.offset = b.offset;
                entry.stored_bytes = b.stored_bytes;
                // The sum of the text lengths before this block: blocks of 100, 100 and 40 bytes
                // start at 0, 100 and 200.
                entry.original_offset = text_at;
                entry.original_bytes = b.text_bytes;
                entry.transformed = b.transformed ? 1 : 0;
                entry.member = b.member;
                text_at += b.text_bytes;
                blocks.push_back(entry);
            });
            // `number` was checked against the reader's count, so the table must have that many
            // entries before it is indexed.
            if (blocks.size() != count) {
                throw vc::Error(vc::ErrorKind::corrupt, "the index changed since it was read");
            }
            range->blocks = std::move(blocks);
        }
        give_struct(info, range->blocks[static_cast<std::size_t>(number)], "info");
    });
}

veskc_status veskc_range_read(veskc_range* range, uint64_t offset, void* dst, size_t len,
                              size_t* got) {
    return on_range(range, [&] {
        if (dst == nullptr && len != 0) invalid("dst is NULL");
        // An empty read skips the reader, so `dst` may be null and `offset` is not checked. `got`
        // is written only on success.
        const std::size_t n =
            len == 0 ? 0 : range->reader->read(offset, static_cast<std::uint8_t*>(dst), len);
        if (got != nullptr) *got = n;
    });
}

// Points into the range itself: the text changes with the next call on the range that records an
// error, and is gone once the range is freed.
const char* veskc_range_error(const veskc_range* range) {
    return range == nullptr ? "" : range->error.message;
}

}  // extern "C"
