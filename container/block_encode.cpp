#include "block_encode.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace vesk::container::detail {
namespace {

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

// The delta-transpose filter keeps the length, so its stream says nothing
// of the frame. A block of ints larger than the sample is decided on pieces
// spread over it, compressed filtered and plain at a fast level; a smaller
// one is compressed both ways, which costs no more than the sample would.
constexpr std::size_t kIntsPieces = 16;
constexpr std::size_t kIntsPieceBytes = std::size_t{16} << 10;  // whole words
constexpr std::size_t kIntsSampleBytes = kIntsPieces * kIntsPieceBytes;
constexpr int kIntsProbeLevel = 1;

// The transformed stream of `input` in `stream`, or false when the
// transform cannot make it smaller.
bool transform(const PackOptions& options, std::span<const std::uint8_t> input, Buffer& stream) {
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
bool filter_pays(const PackOptions& options, std::span<const std::uint8_t> input,
                 EncodeScratch& w) {
    if (!w.probe) w.probe = std::make_unique<Compressor>(std::min(options.level, kIntsProbeLevel));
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

// The stream's frame into `out` and the text's into `w.other`. The two
// share nothing, and a block that needs both is the longest of all: at
// the end of the input it would keep one core busy while the others
// wait. So a helper makes the text's frame as soon as a worker is idle;
// if none is by the time the stream's frame is made, the worker makes
// it itself.
void compress_both(const PackOptions& options, std::span<const std::uint8_t> input, Buffer& out,
                   EncodeScratch& w, Crew& crew) {
    enum class Plain { waiting, helping, declined };
    Plain plain = Plain::waiting;  // guarded by crew.mutex
    std::exception_ptr plain_error;
    std::thread helper;
    if (crew.threads > 1 && input.size() >= kBothAtOnceMinBytes) {
        if (!w.plain) w.plain = std::make_unique<Compressor>(options.level);
        try {
            helper = std::thread([&] {
                {
                    std::unique_lock<std::mutex> lock(crew.mutex);
                    crew.changed.wait(
                        lock, [&] { return plain == Plain::declined || crew.busy < crew.threads; });
                    if (plain == Plain::declined) return;
                    plain = Plain::helping;
                    ++crew.busy;
                }
                try {
                    w.plain->compress(input, w.other, kBlockHeaderSize);
                } catch (...) {
                    plain_error = std::current_exception();
                }
                crew.leave();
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
            std::lock_guard<std::mutex> lock(crew.mutex);
            if (plain == Plain::waiting) plain = Plain::declined;
            taken = plain == Plain::helping;
        }
        crew.changed.notify_all();
        helper.join();
        return taken;
    };
    try {
        w.zstd->compress(w.stream.view(), out, kBlockHeaderSize);
    } catch (...) {
        helped();
        throw;
    }
    if (!helped()) return w.zstd->compress(input, w.other, kBlockHeaderSize);
    if (plain_error) std::rethrow_exception(plain_error);
}

}  // namespace

void Crew::enter() {
    std::lock_guard<std::mutex> lock(mutex);
    ++busy;
}

void Crew::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --busy;
    }
    changed.notify_all();
}

void encode_block(const PackOptions& options, std::span<const std::uint8_t> input, BlockHeader& h,
                  Buffer& out, EncodeScratch& w, Crew& crew,
                  const std::function<void()>& release_input) {
    if (!w.zstd) w.zstd = std::make_unique<Compressor>(options.level);
    h.text_len = static_cast<std::uint32_t>(input.size());
    h.text_hash = xxh3(input);
    bool wanted = options.transform != Transform::never;
    bool decided = false;  // whether the automatic choice is already made
    if (wanted && options.mode == Mode::ints && options.transform == Transform::automatic &&
        input.size() > kIntsSampleBytes) {
        decided = true;
        wanted = filter_pays(options, input, w);
    }
    h.transformed = wanted && transform(options, input, w.stream);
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
        w.zstd->compress(input, out, kBlockHeaderSize);
    } else if (!both) {
        release_input();  // `input` is the reader's again
        w.zstd->compress(w.stream.view(), out, kBlockHeaderSize);
    } else {
        compress_both(options, input, out, w, crew);
        if (w.other.size() <= out.size()) {
            std::swap(out, w.other);
            h.transformed = false;
            h.stream_len = h.text_len;
        }
    }
    h.frame_len = static_cast<std::uint32_t>(out.size() - kBlockHeaderSize);
    write_block_header(h, out.data());
}

}  // namespace vesk::container::detail
