// Unpacking: the caller's thread walks the container, reading each frame as
// its bytes arrive; workers decode and verify blocks; blocks leave in order;
// the index and the footer are checked at the end.
#include <algorithm>
#include <cstring>
#include <utility>

#include "block_decode.hpp"
#include "codec.hpp"
#include "format.hpp"
#include "io.hpp"
#include "pipeline.hpp"
#include "vesk_container.hpp"
#include "walker.hpp"
#include "workers.hpp"

namespace vesk::container {

using namespace detail;

namespace {

struct Slot {
    BlockHeader header;
    Buffer frame;
    std::span<const std::uint8_t> frame_view;  // in `frame` or lent by the source
    Buffer text;
    std::uint8_t* out = nullptr;  // the text: in `text` or the caller's memory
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
    std::vector<BlockDecoder> decoders;  // one per worker, touched by that worker alone
    FileHeader file;                     // of version 1: its mode alone
    bool started = false;
    bool blocks_ended = false;
    bool after_v1 = false;  // a version-1 member's text handed on, what follows not read
    bool ended = false;
    bool failed = false;
    std::exception_ptr walk_error;
    std::unique_ptr<Slot> current;
    // The frame of the block being handed on, lent to the next block read:
    // only slots in flight hold a frame.
    Buffer spare_frame;
    std::span<const std::uint8_t> pending;
    std::span<std::uint8_t> destination;  // decode_into's
    std::uint64_t placed = 0;             // text bytes of the blocks read so far
    Stats stats;
    ProgressFn progress;
    std::unique_ptr<Pipeline<Slot>> pipeline;  // last: its workers stop before the rest goes

    // Decodes one frame into the slot's text; `checksum` is false for
    // version 1, which has none of the original bytes.
    void decode_frame(Slot& s, unsigned worker, bool checksum) {
        decoders[worker].decode(s.header, file, s.frame_view, s.out, checksum);
    }

    void decode(Slot& s, unsigned worker) {
        try {
            decode_frame(s, worker, true);
        } catch (const Error& e) {
            throw in_block(e, s.header.number);
        }
    }

    // A member's blocks are decoded with its own header; the workers are
    // made again only where its blocks need another number of them, and
    // only between members, when none is in flight.
    void open_member(int version) {
        if (version == 1) {
            if (!pipeline) make_pipeline(1);
            read_v1();
            return;
        }
        file = walker.file();
        blocks_ended = false;
        unsigned workers = unpack_workers(file.mode, file.block_size, options);
        if (!pipeline || workers != threads) make_pipeline(workers);
    }

    void make_pipeline(unsigned workers) {
        pipeline.reset();
        threads = workers;
        decoders.resize(workers);
        pipeline = std::make_unique<Pipeline<Slot>>(
            workers, [this](Slot& slot, unsigned worker) { decode(slot, worker); });
    }

    // A version-1 member is one frame, decoded on this thread.
    void read_v1() {
        const V1Header& v1 = walker.v1();
        file = FileHeader{};
        file.mode = v1.mode;
        check_v1_memory(v1, false, options);
        std::uint64_t before = walker.earlier_text();
        if (options.max_output != 0 &&
            v1.text_len > options.max_output - std::min(before, options.max_output)) {
            over_output(options.max_output);
        }
        current = pipeline->take_free();
        Slot& s = *current;
        s.header = BlockHeader{};
        s.header.transformed = v1.transformed;
        s.header.text_len = static_cast<std::uint32_t>(v1.text_len);
        s.header.stream_len = static_cast<std::uint32_t>(v1.stream_len);
        s.frame.clear();
        std::size_t came = walker.read_frame(s.frame, v1.frame_len);
        if (came < v1.frame_len) {
            truncated("the frame has " + std::to_string(came) + " of " +
                      std::to_string(v1.frame_len) + " bytes");
        }
        check_frame(s.frame.view(), v1.stream_len);
        check_v1_memory(v1, true, options);
        s.frame_view = s.frame.view();
        place_text(s);
        decode_frame(s, 0, false);
        stats.container_bytes = walker.offset();
        stats.text_bytes += v1.text_len;
        stats.blocks += 1;
        stats.transformed_blocks += v1.transformed ? 1 : 0;
        pending = {s.out, s.header.text_len};
        after_v1 = true;
        if (progress) progress(stats);
    }

    // After a member's last byte: the next member, or the end.
    void next_member(const char* after) {
        int version = 0;
        if (walker.next_member(after, version)) {
            open_member(version);
        } else {
            ended = true;
        }
    }

    // Blocks are read ahead until the reader holds one per worker, the block
    // being handed on included: fresh pages cost more here than decoding
    // them, so no text buffer is made that a worker would not fill while the
    // writer works. A fault found while reading ahead waits until the blocks
    // before it are handed on, so the first fault in the data is the one
    // reported, whatever the number of threads.
    void fill() {
        while (!blocks_ended && pipeline->in_flight() + (current ? 1 : 0) < threads) {
            std::unique_ptr<Slot> slot = pipeline->take_free();
            if (slot->frame.capacity() == 0) slot->frame.swap(spare_frame);
            bool block = false;
            try {
                block = walker.next_block(slot->header, &slot->frame, &slot->frame_view);
            } catch (const Error&) {
                walk_error = std::current_exception();
            }
            if (!block) {
                pipeline->give_back(std::move(slot));
                blocks_ended = true;
                break;
            }
            place_text(*slot);
            pipeline->submit(std::move(slot));
        }
    }

    // The caller's memory while the block fits there at its offset in the
    // text, the slot's own buffer otherwise.
    void place_text(Slot& s) {
        std::uint64_t at = placed;
        placed += s.header.text_len;
        if (placed <= destination.size()) {
            s.out = destination.data() + at;
            return;
        }
        s.text.resize(s.header.text_len);
        s.out = s.text.data();
    }

    std::span<const std::uint8_t> next_chunk() {
        if (!pending.empty()) return std::exchange(pending, {});
        if (current) pipeline->give_back(std::move(current));
        if (!started) {
            started = true;
            open_member(walker.start());
        }
        while (!ended) {
            if (!pending.empty()) return std::exchange(pending, {});
            if (std::exchange(after_v1, false)) {
                // An empty version-1 text was never handed on: its slot
                // comes back here, before the next member's blocks count
                // the slots in use.
                if (current) pipeline->give_back(std::move(current));
                next_member("the frame");
                continue;
            }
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
                return {current->out, current->header.text_len};
            }
            if (walk_error) std::rethrow_exception(walk_error);
            walker.finish();
            stats.container_bytes = walker.offset();
            next_member("the footer");
            if (ended && progress) progress(stats);
        }
        return {};
    }

    template <class Step>
    auto guarded(Step step) {
        if (failed) fail(ErrorKind::invalid_argument, "the reader failed earlier");
        try {
            return step();
        } catch (const Error& e) {
            failed = true;
            if (walker.members() == 0) throw;
            // Past the first member, say which one.
            throw Error(e.kind(), "the container at offset " +
                                      std::to_string(walker.member_start()) + ": " + e.what());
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

void Reader::decode_into(std::span<std::uint8_t> out) {
    impl_->guarded([&] {
        if (impl_->started) {
            fail(ErrorKind::invalid_argument, "decode_into after the first read");
        }
        impl_->destination = out;
    });
}

Stats Reader::stats() const {
    return impl_->stats;
}

void Reader::set_progress(ProgressFn progress) {
    impl_->progress = std::move(progress);
}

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

}  // namespace vesk::container
