// Packing: blocks cut from the input, transformed and compressed by the
// workers, written in order, then the index and the footer.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "block_encode.hpp"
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

// A thread that packs again reuses the last packing's worker buffers and one
// block slot, so a small compress() takes no fresh pages for them; those of
// larger blocks go back to the system.
constexpr std::size_t kKeptBufferBytes = 2 * (std::size_t{16} << 20) + 64;

struct Kept {
    EncodeScratch scratch;
    std::unique_ptr<Slot> slot;
    Buffer input;
};
thread_local Kept t_kept_packing;

bool worth_keeping(const Buffer& b) {
    return b.capacity() <= kKeptBufferBytes;
}

// A packing's first worker and the thread's kept buffers trade places: at
// the start it takes them, at the end it leaves its own.
void trade_buffers(EncodeScratch& worker) {
    std::swap(worker.stream, t_kept_packing.scratch.stream);
    std::swap(worker.other, t_kept_packing.scratch.other);
    std::swap(worker.sample, t_kept_packing.scratch.sample);
}

// What is read past a full first block to tell whether it is the last.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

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
        EncodeScratch& w = scratch[0];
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
    std::vector<EncodeScratch> scratch;  // one per worker, touched by that worker alone
    // The blocks' input buffers, no more than one per worker: each comes
    // back as soon as its block no longer needs it, which is before the
    // stream is compressed when only the stream is, so the reader fills
    // memory already touched while the workers compress.
    std::mutex inputs_mutex;
    std::condition_variable input_back;
    std::vector<Buffer> inputs;
    unsigned inputs_made = 0;

    Crew crew{threads};  // workers in encode() and the helpers of encode_block()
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

    void encode(Slot& s, unsigned worker) {
        crew.enter();
        struct Leave {
            Packer& packer;
            Slot& slot;
            ~Leave() {
                packer.give_input(slot);
                packer.crew.leave();
            }
        } leave{*this, s};
        encode_block(options, s.bytes(), s.header, s.out, scratch[worker], crew,
                     [&] { give_input(s); });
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
