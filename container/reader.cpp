// Unpacking and listing: the caller's thread walks the container, reading
// each frame as its bytes arrive; workers decode and verify blocks; blocks
// leave in order; the index and the footer are checked at the end.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec.hpp"
#include "format.hpp"
#include "io.hpp"
#include "pipeline.hpp"
#include "vesk_container.hpp"

namespace vesk::container {

using namespace detail;

namespace {

// Magic, frame header descriptor, one block header, content checksum.
constexpr std::uint32_t kSmallestFrame = 4 + 1 + 3 + 4;

// An XXH3-64 over bytes given piece by piece.
class RunningHash {
  public:
    RunningHash() : state_(XXH3_createState()) {
        if (state_ == nullptr) throw std::bad_alloc();
        XXH3_64bits_reset(state_);
    }
    ~RunningHash() { XXH3_freeState(state_); }
    RunningHash(const RunningHash&) = delete;
    RunningHash& operator=(const RunningHash&) = delete;
    void add(const std::uint8_t* data, std::size_t n) { XXH3_64bits_update(state_, data, n); }
    std::uint64_t digest() const { return XXH3_64bits_digest(state_); }

  private:
    XXH3_state_t* state_;
};

// "corrupt container: X" becomes "corrupt container: block N: X".
Error in_block(const Error& e, std::uint64_t number) {
    std::string what = e.what();
    std::string where = "block " + std::to_string(number) + ": ";
    auto colon = what.find(": ");
    what.insert(colon == std::string::npos ? 0 : colon + 2, where);
    return Error(e.kind(), what);
}

[[noreturn]] void output_limit(std::uint64_t limit) {
    fail(ErrorKind::limit,
         "the container holds more than the output limit of " + std::to_string(limit) + " bytes");
}

// Walks a container in order: the header, each block header (the frame read
// into a buffer or skipped), then the index and the footer, checking every
// field on the way. Reads nothing it does not need.
class Walker {
  public:
    explicit Walker(Source& source) : source_(source) {}

    // Blocks whose text would take the total past `limit` (0: none) are
    // refused before their frame is read.
    void limit_text(std::uint64_t limit) { text_limit_ = limit; }

    // Reads the header; returns the version (1 or 2).
    int start() {
        std::uint8_t head[kV1HeaderSize];
        std::size_t got = read_full(source_, head, 5);
        offset_ = got;
        check_start(head, got);
        version_ = head[4];
        std::size_t size = version_ == 1 ? kV1HeaderSize : kFileHeaderSize;
        got += read_full(source_, head + 5, size - 5);
        offset_ = got;
        if (got < size) {
            truncated(std::to_string(got) + " bytes, the header alone has " + std::to_string(size));
        }
        if (version_ == 1) {
            v1_ = parse_v1_header(head);
            if (v1_.frame_len > ZSTD_compressBound(v1_.stream_len)) {
                corrupt("the frame length " + std::to_string(v1_.frame_len) +
                        " is more than a frame of " + std::to_string(v1_.stream_len) +
                        " bytes can take");
            }
        } else {
            file_ = parse_file_header(head);
        }
        return version_;
    }

    const FileHeader& file() const { return file_; }
    const V1Header& v1() const { return v1_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t text_bytes() const { return text_; }

    // The next block's header, and its frame into `frame` (or skipped when
    // null); false once the index begins.
    bool next_block(BlockHeader& h, Buffer* frame) {
        std::uint8_t head[kBlockHeaderSize];
        std::uint64_t at = offset_;
        std::size_t got = read_full(source_, head, kTagSize);
        offset_ += got;
        if (got < kTagSize) {
            truncated("the data ends after " + std::to_string(blocks_) +
                      " block(s), before the index");
        }
        if (has_tag(head, kIndexTag)) {
            index_offset_ = at;
            return false;
        }
        if (!has_tag(head, kBlockTag)) {
            corrupt("no block or index at offset " + std::to_string(at) + " (after block " +
                    std::to_string(blocks_) + ")");
        }
        got = read_full(source_, head + kTagSize, kBlockHeaderSize - kTagSize);
        offset_ += got;
        if (got < kBlockHeaderSize - kTagSize) {
            truncated("block " + std::to_string(blocks_) + " ends inside its header");
        }
        h = parse_block_header(head, file_, blocks_);
        if (text_limit_ != 0 && h.text_len > text_limit_ - std::min(text_, text_limit_)) {
            output_limit(text_limit_);
        }
        if (h.frame_len < kSmallestFrame || h.frame_len > ZSTD_compressBound(h.stream_len)) {
            corrupt("block " + std::to_string(h.number) + ": frame length " +
                    std::to_string(h.frame_len) + " does not fit a frame of " +
                    std::to_string(h.stream_len) + " bytes");
        }
        std::size_t came = frame != nullptr
                               ? (frame->clear(), read_growing(source_, *frame, h.frame_len))
                               : skip(h.frame_len);
        offset_ += came;
        if (came < h.frame_len) {
            truncated("block " + std::to_string(h.number) + ": the frame has " +
                      std::to_string(came) + " of " + std::to_string(h.frame_len) + " bytes");
        }
        std::uint8_t entry[kIndexEntrySize];
        write_index_entry(index_entry_of(h, at), entry);
        derived_.add(entry, sizeof entry);
        blocks_ += 1;
        text_ += h.text_len;
        return true;
    }

    // The index after the last block (its tag read by next_block), the
    // footer, and the end of the source.
    void finish() {
        std::uint8_t head[kIndexHeaderSize];
        std::memcpy(head, kIndexTag, kTagSize);
        std::size_t got = read_full(source_, head + kTagSize, kIndexHeaderSize - kTagSize);
        offset_ += got;
        if (got < kIndexHeaderSize - kTagSize) truncated("the index ends early");
        RunningHash index_hash;
        index_hash.add(head, sizeof head);
        std::uint64_t count = parse_index_header(head);
        if (count != blocks_) {
            corrupt("the index lists " + std::to_string(count) + " block(s), the container holds " +
                    std::to_string(blocks_));
        }
        RunningHash listed;
        std::uint8_t entries[kIndexEntrySize * 256];
        for (std::uint64_t left = count; left != 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 256));
            got = read_full(source_, entries, n * kIndexEntrySize);
            offset_ += got;
            if (got < n * kIndexEntrySize) truncated("the index ends early");
            for (std::size_t i = 0; i < n; ++i) parse_index_entry(entries + i * kIndexEntrySize);
            index_hash.add(entries, got);
            listed.add(entries, got);
            left -= n;
        }
        std::uint8_t footer[kFooterSize];
        got = read_full(source_, footer, sizeof footer);
        offset_ += got;
        if (got < sizeof footer) truncated("the footer ends early");
        Footer f = parse_footer(footer);
        index_hash.add(footer, 16);
        if (f.index_hash != index_hash.digest()) corrupt("index checksum mismatch");
        if (listed.digest() != derived_.digest()) corrupt("the index does not match the blocks");
        if (f.index_offset != index_offset_ || f.text_len != text_) {
            corrupt("the footer does not match the blocks");
        }
        expect_end("the footer");
    }

    // After the last byte of the container, the source must end.
    void expect_end(const char* after) {
        std::uint64_t extra = skip(UINT64_MAX);
        if (extra != 0) {
            corrupt(std::to_string(extra) + " unexpected bytes after " + after);
        }
    }

    // Reads and drops up to `length` bytes; returns how many there were.
    std::uint64_t skip(std::uint64_t length) {
        std::uint8_t scratch[1 << 16];
        std::uint64_t done = 0;
        while (done < length) {
            std::size_t n = source_.read(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                      sizeof scratch, length - done)));
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    Source& source() { return source_; }

  private:
    Source& source_;
    int version_ = 0;
    FileHeader file_;
    V1Header v1_;
    std::uint64_t offset_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t text_ = 0;
    std::uint64_t index_offset_ = 0;
    std::uint64_t text_limit_ = 0;
    RunningHash derived_;
};

// What a worker holds besides its blocks: libzstd's context and stream
// buffers, the structured-text decoder's chunk and tables.
constexpr std::uint64_t kWorkerBytes = std::uint64_t{4} << 20;
// The caller's side: walker, index pieces, the pipeline's bookkeeping.
constexpr std::uint64_t kReaderBytes = std::uint64_t{1} << 20;
// libzstd refuses frames whose window is above 2^27 unless asked; its
// streaming decoder then holds the window and a block or two more.
constexpr std::uint64_t kLargestWindow = (std::uint64_t{1} << 27) + (std::uint64_t{1} << 20);

// What a worker holds besides the frame while it decodes a block: the
// window of the streaming decoder (text) or the planes (ints).
std::uint64_t decode_scratch(Mode mode, bool transformed, std::uint64_t stream_len) {
    std::uint64_t scratch = !transformed         ? 0
                            : mode == Mode::text ? std::min(stream_len, kLargestWindow)
                                                 : stream_len;
    return scratch + kWorkerBytes;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string about_mib(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return "about " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

// `needing` names what needs the memory: "blocks of 128 MiB need".
[[noreturn]] void over_memory(const std::string& needing, std::uint64_t need, std::uint64_t limit) {
    fail(ErrorKind::limit,
         needing + " " + about_mib(need) + " to unpack; the memory limit is " + size_text(limit));
}

// Decode workers for blocks of `block_size`: those asked for, no more than
// the cores and than the memory limit holds.
unsigned unpack_workers(Mode mode, std::uint64_t block_size, const UnpackOptions& options) {
    std::uint64_t one = unpack_memory(mode, block_size, 1);
    if (one > options.memory_limit) {
        over_memory("blocks of " + size_text(block_size) + " need", one, options.memory_limit);
    }
    unsigned workers = std::min(resolve_threads(options.threads), default_threads());
    std::uint64_t each = unpack_memory(mode, block_size, 2) - one;
    std::uint64_t fit = 1 + (options.memory_limit - one) / each;
    return static_cast<unsigned>(std::min<std::uint64_t>(workers, fit));
}

// A version-1 container is one frame of known lengths, decoded on the
// caller's thread: its frame is read and checked, then its text is made.
void check_v1_memory(const V1Header& h, bool frame_checked, const UnpackOptions& options) {
    std::uint64_t need = kReaderBytes + h.frame_len;
    if (frame_checked) need += h.text_len + decode_scratch(h.mode, h.transformed, h.stream_len);
    if (need > options.memory_limit) {
        over_memory("a version-1 container of " + size_text(h.text_len) + " needs", need,
                    options.memory_limit);
    }
}

struct Slot {
    BlockHeader header;
    Buffer frame;
    Buffer text;
};

// What a worker needs only while it decodes a block.
struct Scratch {
    std::unique_ptr<Decompressor> zstd;  // made on first use
    Buffer planes;                       // transformed ints before the inverse filter
};

}  // namespace

struct Reader::Impl {
    Impl(Source& s, const UnpackOptions& o) : walker(s), options(o) {
        validate(options);
        walker.limit_text(options.max_output);
    }

    Walker walker;
    const UnpackOptions options;
    unsigned threads = 1;
    std::vector<Scratch> scratch;  // one per worker, touched by that worker alone
    Mode mode = Mode::text;
    bool started = false;
    bool blocks_ended = false;
    bool ended = false;
    bool failed = false;
    std::exception_ptr walk_error;
    std::unique_ptr<Slot> current;
    // The frame of the block being handed on, lent to the next block read:
    // only slots in flight hold a frame.
    Buffer spare_frame;
    std::span<const std::uint8_t> pending;
    Stats stats;
    ProgressFn progress;
    std::unique_ptr<Pipeline<Slot>> pipeline;  // last: its workers stop before the rest goes

    // Decodes one frame into the slot's text; `checksum` is false for
    // version 1, which has none of the original bytes.
    void decode_frame(Slot& s, unsigned worker, bool checksum) {
        const BlockHeader& h = s.header;
        Scratch& w = scratch[worker];
        if (!w.zstd) w.zstd = std::make_unique<Decompressor>();
        Decompressor& zstd = *w.zstd;
        std::span<const std::uint8_t> frame = s.frame.view();
        check_frame(frame, h.stream_len);
        s.text.resize(h.text_len);
        if (h.transformed && mode == Mode::text) {
            std::string complaint;
            vesk_status status =
                zstd.stx_decode(frame, h.stream_len, s.text.data(), h.text_len, complaint);
            if (status != STATUS_OK) {
                corrupt(complaint.empty() ? "the frame does not decode to its recorded lengths (" +
                                                status_text(status) + ")"
                                          : complaint);
            }
        } else if (h.transformed) {
            w.planes.resize(h.stream_len);
            zstd.decompress(frame, w.planes.data(), h.stream_len);
            inverse_delta_transpose(w.planes.view(), s.text.data());
        } else {
            zstd.decompress(frame, s.text.data(), h.text_len);
        }
        if (checksum && xxh3(s.text.view()) != h.text_hash) corrupt("text checksum mismatch");
    }

    void decode(Slot& s, unsigned worker) {
        try {
            decode_frame(s, worker, true);
        } catch (const Error& e) {
            throw in_block(e, s.header.number);
        }
    }

    void start() {
        started = true;
        if (walker.start() == 1) {
            make_pipeline(1);
            read_v1();
            return;
        }
        mode = walker.file().mode;
        make_pipeline(unpack_workers(mode, walker.file().block_size, options));
    }

    void make_pipeline(unsigned workers) {
        threads = workers;
        scratch.resize(workers);
        pipeline = std::make_unique<Pipeline<Slot>>(
            workers, [this](Slot& slot, unsigned worker) { decode(slot, worker); });
    }

    // A version-1 container is one frame, decoded on this thread.
    void read_v1() {
        const V1Header& v1 = walker.v1();
        mode = v1.mode;
        check_v1_memory(v1, false, options);
        if (options.max_output != 0 && v1.text_len > options.max_output) {
            output_limit(options.max_output);
        }
        current = pipeline->take_free();
        Slot& s = *current;
        s.header.transformed = v1.transformed;
        s.header.text_len = static_cast<std::uint32_t>(v1.text_len);
        s.header.stream_len = static_cast<std::uint32_t>(v1.stream_len);
        s.frame.clear();
        std::size_t came = read_growing(walker.source(), s.frame, v1.frame_len);
        if (came < v1.frame_len) {
            truncated("the frame has " + std::to_string(came) + " of " +
                      std::to_string(v1.frame_len) + " bytes");
        }
        walker.expect_end("the frame");
        check_frame(s.frame.view(), v1.stream_len);
        check_v1_memory(v1, true, options);
        decode_frame(s, 0, false);
        stats.container_bytes = kV1HeaderSize + v1.frame_len;
        stats.text_bytes = v1.text_len;
        stats.blocks = 1;
        stats.transformed_blocks = v1.transformed ? 1 : 0;
        pending = s.text.view();
        ended = true;
        if (progress) progress(stats);
    }

    // Frames are read ahead up to one per worker, so with the block being
    // handed on the reader holds one block more than it has workers. A fault
    // found while reading ahead waits until the blocks before it are handed
    // on, so the first fault in the data is the one reported, whatever the
    // number of threads.
    void fill() {
        while (!blocks_ended && pipeline->in_flight() < threads) {
            std::unique_ptr<Slot> slot = pipeline->take_free();
            if (slot->frame.capacity() == 0) slot->frame.swap(spare_frame);
            bool block = false;
            try {
                block = walker.next_block(slot->header, &slot->frame);
            } catch (const Error&) {
                walk_error = std::current_exception();
            }
            if (!block) {
                pipeline->give_back(std::move(slot));
                blocks_ended = true;
                break;
            }
            pipeline->submit(std::move(slot));
        }
    }

    std::span<const std::uint8_t> next_chunk() {
        if (!pending.empty()) return std::exchange(pending, {});
        if (current) pipeline->give_back(std::move(current));
        if (!started) {
            start();
            if (ended) return std::exchange(pending, {});
        }
        if (ended) return {};
        fill();
        if (pipeline->in_flight() != 0) {
            current = pipeline->take_oldest();
            if (spare_frame.capacity() == 0) spare_frame.swap(current->frame);
            stats.blocks += 1;
            stats.text_bytes += current->header.text_len;
            stats.transformed_blocks += current->header.transformed ? 1 : 0;
            stats.container_bytes = walker.offset();
            fill();  // the next frames are read while this block is handed on
            if (progress) progress(stats);
            return current->text.view();
        }
        if (walk_error) std::rethrow_exception(walk_error);
        walker.finish();
        stats.container_bytes = walker.offset();
        ended = true;
        if (progress) progress(stats);
        return {};
    }

    template <class Step>
    auto guarded(Step step) {
        if (failed) fail(ErrorKind::invalid_argument, "the reader failed earlier");
        try {
            return step();
        } catch (...) {
            failed = true;
            throw;
        }
    }
};

Reader::Reader(Source& source, const UnpackOptions& options)
    : impl_(std::make_unique<Impl>(source, options)) {}

Reader::~Reader() = default;

std::span<const std::uint8_t> Reader::next_chunk() {
    return impl_->guarded([&] { return impl_->next_chunk(); });
}

std::size_t Reader::read(std::uint8_t* out, std::size_t capacity) {
    return impl_->guarded([&] {
        if (capacity == 0) return std::size_t{0};
        if (impl_->pending.empty()) impl_->pending = impl_->next_chunk();
        std::size_t n = std::min(capacity, impl_->pending.size());
        if (n != 0) std::memcpy(out, impl_->pending.data(), n);
        impl_->pending = impl_->pending.subspan(n);
        return n;
    });
}

Stats Reader::stats() const {
    return impl_->stats;
}

void Reader::set_progress(ProgressFn progress) {
    impl_->progress = std::move(progress);
}

std::uint64_t unpack_memory(Mode mode, std::uint64_t block_size, unsigned workers) {
    // A slot's text for each worker and the block being handed on; the
    // frames only in flight.
    std::uint64_t w = std::max(workers, 1u);
    std::uint64_t stream = longest_stream(mode, true, block_size);
    return kReaderBytes + (w + 1) * block_size +
           w * (ZSTD_compressBound(stream) + decode_scratch(mode, true, stream));
}

}  // namespace vesk::container

namespace vesk::container {

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> container,
                                     const UnpackOptions& options) {
    std::vector<std::uint8_t> out;
    auto source = memory_source(container);
    Reader reader(*source, options);
    for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

Stats unpack(Source& in, Sink& out, const UnpackOptions& options, const ProgressFn& progress) {
    Reader reader(in, options);
    reader.set_progress(progress);
    for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
        out.write(chunk.data(), chunk.size());
    }
    return reader.stats();
}

Stats test(Source& in, const UnpackOptions& options, const ProgressFn& progress) {
    Reader reader(in, options);
    reader.set_progress(progress);
    while (!reader.next_chunk().empty()) {
    }
    return reader.stats();
}

namespace {

ContainerInfo v1_info(const V1Header& h) {
    ContainerInfo info;
    info.version = 1;
    info.mode = h.mode;
    info.stats = {h.text_len, kV1HeaderSize + h.frame_len, 1, h.transformed ? 1u : 0u};
    return info;
}

BlockInfo v1_block(const V1Header& h) {
    return {0, kV1HeaderSize, h.frame_len, h.text_len, h.transformed};
}

ContainerInfo list_walking(Source& in, const std::function<void(const BlockInfo&)>& each_block) {
    Walker walker(in);
    ContainerInfo info;
    info.version = walker.start();
    if (info.version == 1) {
        const V1Header& h = walker.v1();
        if (walker.skip(h.frame_len) < h.frame_len) truncated("the frame ends early");
        walker.expect_end("the frame");
        if (each_block) each_block(v1_block(h));
        return v1_info(h);
    }
    info.mode = walker.file().mode;
    info.block_size = walker.file().block_size;
    BlockHeader h;
    for (std::uint64_t at = walker.offset(); walker.next_block(h, nullptr); at = walker.offset()) {
        info.stats.transformed_blocks += h.transformed ? 1 : 0;
        if (each_block) {
            each_block({h.number, at, kBlockHeaderSize + h.frame_len, h.text_len, h.transformed});
        }
    }
    walker.finish();
    info.stats.blocks = walker.blocks();
    info.stats.text_bytes = walker.text_bytes();
    info.stats.container_bytes = walker.offset();
    return info;
}

// From the two ends of a container whose bytes can be read at any offset.
ContainerInfo list_seekable(Source& in, std::uint64_t size,
                            const std::function<void(const BlockInfo&)>& each_block) {
    std::uint8_t head[kV1HeaderSize];
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    in.read_at(0, head, got);
    check_start(head, std::min<std::size_t>(got, 5));
    ContainerInfo info;
    info.version = head[4];
    std::size_t header_size = info.version == 1 ? kV1HeaderSize : kFileHeaderSize;
    if (got < header_size) {
        truncated(std::to_string(got) + " bytes, the header alone has " +
                  std::to_string(header_size));
    }
    if (info.version == 1) {
        V1Header h = parse_v1_header(head);
        std::uint64_t present = size - kV1HeaderSize;
        if (present < h.frame_len) truncated("the frame ends early");
        if (present > h.frame_len) {
            corrupt(std::to_string(present - h.frame_len) + " unexpected bytes after the frame");
        }
        if (each_block) each_block(v1_block(h));
        return v1_info(h);
    }
    FileHeader file = parse_file_header(head);
    info.mode = file.mode;
    info.block_size = file.block_size;
    if (size < kFileHeaderSize + kIndexHeaderSize + kFooterSize) {
        truncated("no room for the index and the footer");
    }
    std::uint8_t footer_bytes[kFooterSize];
    in.read_at(size - kFooterSize, footer_bytes, kFooterSize);
    Footer footer = parse_footer(footer_bytes);
    std::uint64_t index_end = size - kFooterSize;
    if (footer.index_offset < kFileHeaderSize ||
        footer.index_offset > index_end - kIndexHeaderSize) {
        corrupt("the footer points outside the container");
    }
    std::uint8_t index_head[kIndexHeaderSize];
    in.read_at(footer.index_offset, index_head, kIndexHeaderSize);
    if (!has_tag(index_head, kIndexTag)) corrupt("no index where the footer points");
    std::uint64_t count = parse_index_header(index_head);
    std::uint64_t room = index_end - footer.index_offset - kIndexHeaderSize;
    if (room % kIndexEntrySize != 0 || room / kIndexEntrySize != count) {
        corrupt("the index does not fill the space before the footer");
    }

    // Twice through the entries: first every check, then the report, so a
    // damaged index reports nothing.
    std::uint8_t entries[kIndexEntrySize * 256];
    auto each_entry = [&](auto&& take) {
        for (std::uint64_t i = 0; i < count;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, 256));
            in.read_at(footer.index_offset + kIndexHeaderSize + i * kIndexEntrySize, entries,
                       n * kIndexEntrySize);
            take(i, n);
            i += n;
        }
    };
    RunningHash hash;
    hash.add(index_head, sizeof index_head);
    std::uint64_t next_offset = kFileHeaderSize;
    each_entry([&](std::uint64_t first, std::size_t n) {
        hash.add(entries, n * kIndexEntrySize);
        for (std::size_t k = 0; k < n; ++k) {
            IndexEntry e = parse_index_entry(entries + k * kIndexEntrySize);
            if (e.offset != next_offset || e.text_len == 0 || e.text_len > file.block_size ||
                e.stored_len <= kBlockHeaderSize) {
                corrupt("index entry " + std::to_string(first + k) + " is impossible");
            }
            next_offset += e.stored_len;
            info.stats.text_bytes += e.text_len;
            info.stats.transformed_blocks += (e.flags & kFlagTransformed) != 0 ? 1 : 0;
        }
    });
    hash.add(footer_bytes, 16);
    if (hash.digest() != footer.index_hash) corrupt("index checksum mismatch");
    if (next_offset != footer.index_offset || info.stats.text_bytes != footer.text_len) {
        corrupt("the index does not match the footer");
    }
    info.stats.blocks = count;
    info.stats.container_bytes = size;
    if (each_block) {
        each_entry([&](std::uint64_t first, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                IndexEntry e = parse_index_entry(entries + k * kIndexEntrySize);
                each_block({first + k, e.offset, e.stored_len, e.text_len,
                            (e.flags & kFlagTransformed) != 0});
            }
        });
    }
    return info;
}

}  // namespace

ContainerInfo list(Source& in, const std::function<void(const BlockInfo&)>& each_block) {
    if (std::optional<std::uint64_t> size = in.size()) return list_seekable(in, *size, each_block);
    return list_walking(in, each_block);
}

}  // namespace vesk::container
