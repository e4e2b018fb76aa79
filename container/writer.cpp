// Packing: blocks cut from the input, transformed and compressed by the
// workers, written in order, then the index and the footer.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "codec.hpp"
#include "format.hpp"
#include "io.hpp"
#include "pipeline.hpp"
#include "vesk_container.hpp"
#include "workers.hpp"

namespace vesk::container {

using namespace detail;

namespace {

struct Slot {
    Buffer input;                            // the block's bytes, copied...
    bool holds_input = false;                // (while `input` is lent to the slot)
    std::span<const std::uint8_t> borrowed;  // ...or the caller's, where they outlive the block
    std::span<const std::uint8_t> bytes() const {
        return borrowed.data() != nullptr ? borrowed : input.view();
    }
    Buffer out;  // block header and frame, as written
    BlockHeader header;
};

// What a worker needs only while it works on a block.
struct Scratch {
    std::unique_ptr<Compressor> zstd;   // made on first use
    std::unique_ptr<Compressor> plain;  // the second frame's, when both are made at once
    std::unique_ptr<Compressor> probe;  // the ints estimate's, made on first use
    Buffer stream;                      // the transformed block
    Buffer other;                       // the frame not kept
    Buffer sample;                      // the ints estimate's pieces, plain and filtered
};

// A thread that packs again reuses the last packing's worker buffers and one
// block slot, so a small compress() takes no fresh pages for them; those of
// larger blocks go back to the system.
constexpr std::size_t kKeptBufferBytes = 2 * (std::size_t{16} << 20) + 64;

struct Kept {
    Scratch scratch;
    std::unique_ptr<Slot> slot;
    Buffer input;
};
thread_local Kept t_kept_packing;

bool worth_keeping(const Buffer& b) {
    return b.capacity() <= kKeptBufferBytes;
}

// A packing's first worker and the thread's kept buffers trade places: at
// the start it takes them, at the end it leaves its own.
void trade_buffers(Scratch& worker) {
    std::swap(worker.stream, t_kept_packing.scratch.stream);
    std::swap(worker.other, t_kept_packing.scratch.other);
    std::swap(worker.sample, t_kept_packing.scratch.sample);
}

// How short a transformed stream must be for its frame to be kept without
// compressing the text as well (the automatic choice, below): from this
// size on, 85% of the text or less...
constexpr std::size_t kShortStreamMinBytes = std::size_t{1} << 20;
// ...and above this size, 98% or less, where the dictionary costs next to
// nothing.
constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;

// A block from this size on makes its two frames at once when a worker is
// idle: below it, a thread of its own costs more than it saves.
constexpr std::size_t kBothAtOnceMinBytes = std::size_t{1} << 20;

// What is read past a full first block to tell whether it is the last.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

// The delta-transpose filter keeps the length, so its stream says nothing
// of the frame. A block of ints larger than the sample is decided on pieces
// spread over it, compressed filtered and plain at a fast level; a smaller
// one is compressed both ways, which costs no more than the sample would.
constexpr std::size_t kIntsPieces = 16;
constexpr std::size_t kIntsPieceBytes = std::size_t{16} << 10;  // whole words
constexpr std::size_t kIntsSampleBytes = kIntsPieces * kIntsPieceBytes;
constexpr int kIntsProbeLevel = 1;

// The writer's work; Writer::Impl is this, and compress() drives it directly.
struct Packer {
    Packer(Sink& s, const PackOptions& o)
        : sink(s),
          options(o),
          threads(resolve_threads(o.threads)),
          scratch(threads),
          pipeline(threads, [this](Slot& slot, unsigned worker) { encode(slot, worker); }) {
        trade_buffers(scratch[0]);
        if (t_kept_packing.slot) pipeline.give_back(std::move(t_kept_packing.slot));
        if (t_kept_packing.input.capacity() != 0) {
            inputs.push_back(std::move(t_kept_packing.input));
            inputs_made = 1;
        }
    }

    // Only once every block was taken back: no worker touches the buffers.
    ~Packer() {
        if (pipeline.in_flight() != 0) return;
        Scratch& w = scratch[0];
        for (Buffer* b : {&w.stream, &w.other, &w.sample}) {
            if (!worth_keeping(*b)) *b = Buffer();
        }
        trade_buffers(w);
        std::unique_ptr<Slot> slot = pipeline.take_free();
        if (worth_keeping(slot->input) && worth_keeping(slot->out))
            t_kept_packing.slot = std::move(slot);
        if (!inputs.empty() && worth_keeping(inputs.back()))
            t_kept_packing.input = std::move(inputs.back());
    }

    Sink& sink;
    const PackOptions options;
    const unsigned threads;
    std::vector<Scratch> scratch;  // one per worker, touched by that worker alone
    // The blocks' input buffers, no more than one per worker: each comes
    // back as soon as its block no longer needs it, which is before the
    // stream is compressed when only the stream is, so the reader fills
    // memory already touched while the workers compress.
    std::mutex inputs_mutex;
    std::condition_variable input_back;
    std::vector<Buffer> inputs;
    unsigned inputs_made = 0;

    // Workers in encode() and helpers at work, for compress_both().
    std::mutex busy_mutex;
    std::condition_variable busy_changed;
    unsigned busy = 0;
    std::unique_ptr<Slot> filling;
    std::vector<std::uint8_t> index;
    Stats stats;
    ProgressFn progress;
    bool started = false;
    bool finished = false;
    bool failed = false;
    bool several = false;     // whether a block was submitted with more to follow
    Buffer probe;             // the first bytes after a full first block
    Pipeline<Slot> pipeline;  // last: its workers stop before the rest goes

    // The transformed stream of the block in `stream`, or false when the
    // transform cannot make it smaller.
    bool transform(std::span<const std::uint8_t> input, Buffer& stream) {
        if (options.mode == Mode::ints) {
            stream.resize(input.size());
            int_filter(options.int_width, input, stream.data());
            return true;
        }
        // With room for the longest stream, the encoder writes in place
        // rather than through a working buffer of its own.
        if (!stx_encode(input, options.max_entries, options.sample_bytes, stream,
                        stx_room(input.size()))) {
            fail(ErrorKind::invalid_argument, "the encoder needed more than its bound");
        }
        // A stream longer than the text holds more 0xFF escapes than
        // references save: kept only when forced.
        return options.transform == Transform::always || stream.size() < input.size();
    }

    // Whether the filter makes the frame of a block of ints (larger than the
    // sample) smaller, judged on the sample.
    bool filter_pays(std::span<const std::uint8_t> input, Scratch& w) {
        if (!w.probe)
            w.probe = std::make_unique<Compressor>(std::min(options.level, kIntsProbeLevel));
        std::size_t step = input.size() / kIntsPieces / options.int_width * options.int_width;
        w.sample.resize(2 * kIntsSampleBytes);
        std::uint8_t* plain = w.sample.data();
        std::uint8_t* filtered = plain + kIntsSampleBytes;
        for (std::size_t i = 0; i < kIntsPieces; ++i) {
            std::span<const std::uint8_t> piece = input.subspan(i * step, kIntsPieceBytes);
            std::memcpy(plain + i * kIntsPieceBytes, piece.data(), piece.size());
            int_filter(options.int_width, piece, filtered + i * kIntsPieceBytes);
        }
        w.probe->compress({plain, kIntsSampleBytes}, w.other, 0);
        std::size_t plain_frame = w.other.size();
        w.probe->compress({filtered, kIntsSampleBytes}, w.other, 0);
        return w.other.size() < plain_frame;
    }

    void encode(Slot& s, unsigned worker) {
        enter();
        struct Leave {
            Packer& packer;
            Slot& slot;
            ~Leave() {
                packer.give_input(slot);
                packer.leave();
            }
        } leave{*this, s};
        Scratch& w = scratch[worker];
        if (!w.zstd) w.zstd = std::make_unique<Compressor>(options.level);
        std::span<const std::uint8_t> input = s.bytes();
        BlockHeader& h = s.header;
        h.text_len = static_cast<std::uint32_t>(input.size());
        h.text_hash = xxh3(input);
        bool wanted = options.transform != Transform::never;
        bool decided = false;  // whether the automatic choice is already made
        if (wanted && options.mode == Mode::ints && options.transform == Transform::automatic &&
            input.size() > kIntsSampleBytes) {
            decided = true;
            wanted = filter_pays(input, w);
        }
        h.transformed = wanted && transform(input, w.stream);
        h.stream_len = h.transformed ? static_cast<std::uint32_t>(w.stream.size()) : h.text_len;
        // Automatic choice: a text block whose stream is clearly shorter
        // keeps it; any other is compressed both ways. On the blocks of text
        // measured (docs/container.md), a stream at least 2% shorter in a
        // block above 4 MiB, or 15% shorter in one of 1 to 4 MiB, always gave
        // the smaller frame; in smaller blocks, the stream's length does not
        // tell.
        bool both = false;
        if (h.transformed && options.transform == Transform::automatic && !decided) {
            std::size_t n = input.size();
            bool clear = n > kLargeBlockBytes
                             ? w.stream.size() <= n / 50 * 49
                             : n >= kShortStreamMinBytes && w.stream.size() <= n / 20 * 17;
            both = !clear;
        }
        if (!h.transformed) {
            w.zstd->compress(input, s.out, kBlockHeaderSize);
        } else if (!both) {
            give_input(s);  // `input` is the reader's again
            w.zstd->compress(w.stream.view(), s.out, kBlockHeaderSize);
        } else {
            compress_both(input, s, w);
            if (w.other.size() <= s.out.size()) {
                std::swap(s.out, w.other);
                h.transformed = false;
                h.stream_len = h.text_len;
            }
        }
        h.frame_len = static_cast<std::uint32_t>(s.out.size() - kBlockHeaderSize);
        write_block_header(h, s.out.data());
    }

    Buffer take_input() {
        std::unique_lock<std::mutex> lock(inputs_mutex);
        input_back.wait(lock, [&] { return !inputs.empty() || inputs_made < threads; });
        if (inputs.empty()) {
            ++inputs_made;
            return {};
        }
        Buffer input = std::move(inputs.back());
        inputs.pop_back();
        return input;
    }

    void give_input(Slot& s) {
        if (!s.holds_input) return;
        {
            std::lock_guard<std::mutex> lock(inputs_mutex);
            inputs.push_back(std::move(s.input));
        }
        s.holds_input = false;
        input_back.notify_one();
    }

    void enter() {
        std::lock_guard<std::mutex> lock(busy_mutex);
        ++busy;
    }

    void leave() {
        {
            std::lock_guard<std::mutex> lock(busy_mutex);
            --busy;
        }
        busy_changed.notify_all();
    }

    // The stream's frame into the slot and the text's into `other`. The two
    // share nothing, and a block that needs both is the longest of all: at
    // the end of the input it would keep one core busy while the others
    // wait. So a helper makes the text's frame as soon as a worker is idle;
    // if none is by the time the stream's frame is made, the worker makes
    // it itself.
    void compress_both(std::span<const std::uint8_t> input, Slot& s, Scratch& w) {
        enum class Plain { waiting, helping, declined };
        Plain plain = Plain::waiting;  // guarded by busy_mutex
        std::exception_ptr plain_error;
        std::thread helper;
        if (threads > 1 && input.size() >= kBothAtOnceMinBytes) {
            if (!w.plain) w.plain = std::make_unique<Compressor>(options.level);
            try {
                helper = std::thread([&] {
                    {
                        std::unique_lock<std::mutex> lock(busy_mutex);
                        busy_changed.wait(
                            lock, [&] { return plain == Plain::declined || busy < threads; });
                        if (plain == Plain::declined) return;
                        plain = Plain::helping;
                        ++busy;
                    }
                    try {
                        w.plain->compress(input, w.other, kBlockHeaderSize);
                    } catch (...) {
                        plain_error = std::current_exception();
                    }
                    leave();
                });
            } catch (const std::system_error&) {
                // no thread: the worker makes both
            }
        }
        // Whether the helper took the text's frame; after this it will not.
        auto helped = [&] {
            if (!helper.joinable()) return false;
            bool taken;
            {
                std::lock_guard<std::mutex> lock(busy_mutex);
                if (plain == Plain::waiting) plain = Plain::declined;
                taken = plain == Plain::helping;
            }
            busy_changed.notify_all();
            helper.join();
            return taken;
        };
        try {
            w.zstd->compress(w.stream.view(), s.out, kBlockHeaderSize);
        } catch (...) {
            helped();
            throw;
        }
        if (!helped()) return w.zstd->compress(input, w.other, kBlockHeaderSize);
        if (plain_error) std::rethrow_exception(plain_error);
    }

    void start() {
        if (started) return;
        std::uint8_t header[kFileHeaderSize];
        write_file_header({options.mode, static_cast<std::uint32_t>(options.block_size),
                           static_cast<std::uint8_t>(options.int_width)},
                          header);
        sink.write(header, sizeof header);
        stats.container_bytes = sizeof header;
        started = true;
    }

    void emit(std::unique_ptr<Slot> slot) {
        start();
        const BlockHeader& h = slot->header;
        sink.write(slot->out.data(), slot->out.size());
        std::uint8_t entry[kIndexEntrySize];
        write_index_entry(index_entry_of(h, stats.container_bytes), entry);
        index.insert(index.end(), entry, entry + sizeof entry);
        stats.container_bytes += slot->out.size();
        stats.text_bytes += h.text_len;
        stats.blocks += 1;
        stats.transformed_blocks += h.transformed ? 1 : 0;
        pipeline.give_back(std::move(slot));
        if (progress) progress(stats);
    }

    Slot& filling_slot() {
        if (!filling) {
            filling = pipeline.take_free();
            filling->borrowed = {};
        }
        return *filling;
    }

    Buffer& filling_input() {
        Slot& s = filling_slot();
        if (!s.holds_input) {
            s.input = take_input();
            s.input.clear();
            s.holds_input = true;
        }
        return s.input;
    }

    // `more`: whether another block is known to follow, which starts the
    // workers now rather than at the next submit.
    void submit(bool more) {
        filling->header.number = stats.blocks + pipeline.in_flight();
        if (more) {
            pipeline.start();
            several = true;
        }
        pipeline.submit(std::move(filling));
        // One block more than workers, so a worker that finishes finds the
        // next block waiting.
        while (pipeline.oldest_done()) emit(pipeline.take_oldest());
        while (pipeline.in_flight() > threads) emit(pipeline.take_oldest());
    }

    // A full first block waits for the next bytes before it is submitted:
    // until then it may be the only one, which starts no thread.
    bool first_waits() const { return threads > 1 && !several; }
    bool filling_full() const {
        return filling && filling->holds_input && filling->input.size() == options.block_size;
    }

    void write(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            if (filling_full()) submit(true);
            Buffer& input = filling_input();
            std::size_t n = std::min(data.size(), options.block_size - input.size());
            // The block grows with what comes, so a small input never costs
            // a whole block.
            append(input, data.first(n));
            data = data.subspan(n);
            if (filling_full() && !first_waits()) submit(true);
        }
    }

    void append(Buffer& input, std::span<const std::uint8_t> data) {
        std::size_t n = data.size();
        if (n > input.capacity() - input.size()) {
            input.reserve(std::min(options.block_size, input.grown_capacity(input.size() + n)));
        }
        input.append(data.data(), n);
    }

    // Blocks read in place from a buffer that outlives the packing.
    void write_borrowed(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            std::size_t n = std::min(data.size(), options.block_size);
            filling_slot().borrowed = data.first(n);
            data = data.subspan(n);
            submit(!data.empty());
        }
    }

    void write_from(Source& source) {
        while (true) {
            Buffer& input = filling_input();
            std::size_t room = options.block_size - input.size();
            if (read_growing(source, input, room) < room) return;
            if (!first_waits()) {
                submit(true);
                continue;
            }
            // A little of the next block tells whether this one is the last.
            probe.clear();
            std::size_t n = read_growing(source, probe, std::min(kProbeBytes, options.block_size));
            submit(n != 0);
            if (n == 0) return;
            append(filling_input(), probe.view());
        }
    }

    void finish() {
        if (filling && filling->input.size() != 0) submit(false);
        while (pipeline.in_flight() != 0) emit(pipeline.take_oldest());
        start();
        std::uint8_t head[kIndexHeaderSize];
        write_index_header(stats.blocks, head);
        std::uint8_t footer[kFooterSize];
        Footer f{stats.container_bytes, stats.text_bytes, 0};
        write_footer(f, footer);
        RunningHash hash;
        hash.add(head, sizeof head);
        hash.add(index.data(), index.size());
        hash_footer_span(hash, footer);
        f.index_hash = hash.digest();
        write_footer(f, footer);
        sink.write(head, sizeof head);
        sink.write(index.data(), index.size());
        sink.write(footer, sizeof footer);
        stats.container_bytes += sizeof head + index.size() + sizeof footer;
        finished = true;
        if (progress) progress(stats);
    }

    template <class Step>
    void guarded(Step step) {
        if (failed || finished) {
            fail(ErrorKind::invalid_argument,
                 failed ? "the writer failed earlier" : "the writer is finished");
        }
        try {
            step();
        } catch (...) {
            failed = true;
            throw;
        }
    }
};

}  // namespace

struct Writer::Impl : Packer {
    using Packer::Packer;
};

Writer::Writer(Sink& sink, const PackOptions& options) {
    validate(options);
    impl_ = std::make_unique<Impl>(sink, options);
}

Writer::~Writer() = default;

void Writer::write(std::span<const std::uint8_t> data) {
    impl_->guarded([&] { impl_->write(data); });
}

void Writer::write_from(Source& source) {
    impl_->guarded([&] { impl_->write_from(source); });
}

void Writer::finish() {
    impl_->guarded([&] { impl_->finish(); });
}

Stats Writer::stats() const {
    return impl_->stats;
}

void Writer::set_progress(ProgressFn progress) {
    impl_->progress = std::move(progress);
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, const PackOptions& options) {
    // As a Writer would, without copying the input into its blocks.
    validate(options);
    // Room for the largest container, so the output is never copied as it
    // grows; only the pages it reaches are touched.
    std::size_t blocks = (data.size() + options.block_size - 1) / options.block_size;
    std::vector<std::uint8_t> out;
    out.reserve(kFileHeaderSize + blocks * (kBlockHeaderSize + kIndexEntrySize) +
                ZSTD_compressBound(data.size()) + blocks * ZSTD_compressBound(0) +
                kIndexHeaderSize + kFooterSize);
    auto sink = memory_sink(out);
    Packer packer(*sink, options);
    packer.write_borrowed(data);
    packer.finish();
    return out;
}

Stats pack(Source& in, Sink& out, const PackOptions& options, const ProgressFn& progress) {
    Writer writer(out, options);
    writer.set_progress(progress);
    writer.write_from(in);
    writer.finish();
    return writer.stats();
}

}  // namespace vesk::container
