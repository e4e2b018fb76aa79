// The container library's C++ interface, as the Python package uses it:
// writes and reads in pieces of any size give the same container and bytes
// as whole buffers, listing agrees, and every failure has its kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vesk_container.hpp"

namespace vc = vesk::container;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Identifier-rich text over more than two 1 MiB blocks.
Bytes sample_text(std::size_t size) {
    static const char* const kWords[] = {
        "static", "uint32_t", "return", "buffer_length", "container", "(", ");\n", " ", "{", "}\n"};
    std::mt19937 rng(11);
    Bytes out;
    while (out.size() < size) {
        const char* w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

vc::PackOptions small_blocks(unsigned threads) {
    vc::PackOptions o;
    o.block_size = vc::kMinBlockSize;
    o.threads = threads;
    return o;
}

Bytes read_stored(const std::string& name) {
    std::ifstream in(std::string(VESK_STORED_CONTAINERS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

vc::ErrorKind kind_of(const Bytes& container) {
    try {
        vc::decompress(container);
    } catch (const vc::Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return vc::ErrorKind::invalid_argument;
}

TEST(ContainerApi, PiecesGiveTheSameContainerAndBytesAsWholeBuffers) {
    const Bytes text = sample_text(2 * vc::kMinBlockSize + 4321);
    const Bytes whole = vc::compress(text, small_blocks(2));
    EXPECT_EQ(vc::decompress(whole, {1}), text);

    // Uneven writes that straddle block boundaries.
    Bytes written;
    {
        auto sink = vc::memory_sink(written);
        vc::Writer writer(*sink, small_blocks(3));
        std::size_t at = 0;
        for (std::size_t step = 1; at < text.size(); step = step * 7 % 300007 + 1) {
            std::size_t n = std::min(step, text.size() - at);
            writer.write({text.data() + at, n});
            at += n;
        }
        writer.finish();
        EXPECT_EQ(writer.stats().text_bytes, text.size());
        EXPECT_EQ(writer.stats().container_bytes, whole.size());
    }
    EXPECT_EQ(written, whole);

    // Uneven reads from a source that gives a few bytes at a time.
    std::size_t offered = 0;
    auto source = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
        std::size_t n = std::min({cap, std::size_t{4093}, whole.size() - offered});
        std::memcpy(out, whole.data() + offered, n);
        offered += n;
        return n;
    });
    vc::Reader reader(*source, {2});
    Bytes read;
    std::uint8_t piece[777];
    for (std::size_t n; (n = reader.read(piece, sizeof piece)) != 0;) {
        read.insert(read.end(), piece, piece + n);
    }
    EXPECT_EQ(read, text);
    EXPECT_EQ(reader.stats().blocks, 3u);

    // The index from the end of a buffer, and walked from a stream.
    auto memory = vc::memory_source(whole);
    std::vector<vc::BlockInfo> blocks;
    vc::ContainerInfo info =
        vc::list(*memory, [&](const vc::BlockInfo& b) { blocks.push_back(b); });
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.stats.text_bytes, text.size());
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].text_bytes, 4321u);
    offered = 0;
    EXPECT_EQ(vc::list(*source).stats.container_bytes, whole.size());
}

// Streams up to 8 MiB decode whole, longer ones through Zstandard's window:
// the longer path round-trips too, with one worker and with two, and damage
// in its frame fails by block.
TEST(ContainerApi, AStreamTooLongToDecodeWholeStillRoundTripsAndFailsByBlock) {
    // Letters and spaces: the stream is about as long as the text.
    std::mt19937 rng(7);
    Bytes text((9 << 20) + 12345);
    for (std::uint8_t& b : text)
        b = rng() % 6 == 0 ? ' ' : static_cast<std::uint8_t>('a' + rng() % 26);
    vc::PackOptions o;
    o.transform = vc::Transform::always;
    o.level = 1;
    o.block_size = std::size_t{16} << 20;
    const Bytes packed = vc::compress(text, o);
    ASSERT_GT(vc::steps::stx_encode(text, o.max_entries, o.sample_bytes).size(),
              std::size_t{8} << 20);
    Bytes damaged = packed;
    damaged[packed.size() / 2] ^= 0x10;
    for (unsigned threads : {1u, 2u}) {
        EXPECT_TRUE(vc::decompress(packed, {threads}) == text) << threads << " threads";
        try {
            vc::decompress(damaged, {threads});
            ADD_FAILURE() << "the damaged block was read";
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), vc::ErrorKind::corrupt);
            EXPECT_NE(std::string(e.what()).find("block 0:"), std::string::npos) << e.what();
        }
    }
}

TEST(ContainerApi, EveryFailureHasItsKind) {
    const Bytes text = sample_text(5000);
    const Bytes good = vc::compress(text);
    Bytes truncated(good.begin(), good.end() - 3);
    Bytes foreign = good;
    foreign[0] = 'X';
    Bytes newer = good;
    newer[4] = 9;
    Bytes damaged = good;
    damaged[good.size() / 2] ^= 1;
    EXPECT_EQ(kind_of(truncated), vc::ErrorKind::truncated);
    EXPECT_EQ(kind_of(foreign), vc::ErrorKind::not_container);
    EXPECT_EQ(kind_of(newer), vc::ErrorKind::unsupported);
    EXPECT_EQ(kind_of(damaged), vc::ErrorKind::corrupt);

    Bytes out;
    auto sink = vc::memory_sink(out);
    vc::PackOptions bad_level, bad_block, bad_threads;
    bad_level.level = 99;
    bad_block.block_size = 1000;
    bad_threads.threads = vc::kMaxThreads + 1;
    for (const vc::PackOptions& o : {bad_level, bad_block, bad_threads}) {
        try {
            vc::Writer writer(*sink, o);
            ADD_FAILURE() << "options accepted";
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), vc::ErrorKind::invalid_argument);
        }
    }
}

TEST(ContainerApi, ACallersExceptionPassesThroughAndTheWriterStaysFailed) {
    struct Full : std::runtime_error {
        Full() : std::runtime_error("full") {}
    };
    auto sink = vc::callback_sink([](const std::uint8_t*, std::size_t) { throw Full(); });
    vc::Writer writer(*sink, small_blocks(2));
    const Bytes text = sample_text(vc::kMinBlockSize + 10);
    EXPECT_THROW(
        {
            writer.write(text);
            writer.finish();
        },
        Full);
    try {
        writer.finish();
        ADD_FAILURE() << "a failed writer finished";
    } catch (const vc::Error& e) {
        EXPECT_EQ(e.kind(), vc::ErrorKind::invalid_argument);
    }
}

// Reading through a source that counts what it gave, a few bytes at a time.
struct CountingSource {
    explicit CountingSource(const Bytes& bytes)
        : source(vc::callback_source([this, &bytes](std::uint8_t* out, std::size_t cap) {
              std::size_t n = std::min({cap, std::size_t{4093}, bytes.size() - offered});
              std::memcpy(out, bytes.data() + offered, n);
              offered += n;
              return n;
          })) {}
    std::size_t offered = 0;
    std::unique_ptr<vc::Source> source;
};

std::vector<vc::BlockInfo> blocks_of(const Bytes& container) {
    std::vector<vc::BlockInfo> blocks;
    auto source = vc::memory_source(container);
    vc::list(*source, [&](const vc::BlockInfo& b) { blocks.push_back(b); });
    return blocks;
}

TEST(ContainerMemory, ALimitBelowOneWorkerRefusesBeforeAnyBlockIsRead) {
    const Bytes text = sample_text(2 * vc::kMinBlockSize + 10);
    for (vc::Mode mode : {vc::Mode::text, vc::Mode::ints}) {
        vc::PackOptions o = small_blocks(1);
        o.mode = mode;
        const Bytes packed = vc::compress(text, o);
        const std::uint64_t one = vc::unpack_memory(mode, vc::kMinBlockSize, 1);
        EXPECT_EQ(vc::decompress(packed, {.threads = 4, .memory_limit = one}), text);

        CountingSource in(packed);
        try {
            vc::test(*in.source, {.threads = 1, .memory_limit = one - 1});
            ADD_FAILURE() << "a limit below one worker's need was accepted";
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), vc::ErrorKind::limit);
            EXPECT_NE(std::string(e.what()).find("blocks of 1 MiB need about"), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("memory limit"), std::string::npos) << e.what();
        }
        EXPECT_LT(in.offered, blocks_of(packed)[0].offset + 4) << "a block was read";
    }
    // The default holds the largest blocks, with room to spare for the rest
    // of a process.
    for (vc::Mode mode : {vc::Mode::text, vc::Mode::ints}) {
        EXPECT_LE(vc::unpack_memory(mode, vc::kMaxBlockSize, 1), vc::kDefaultMemoryLimit);
    }
}

TEST(ContainerMemory, ReadAheadFollowsTheWorkersTheCoresAndTheLimitAllow) {
    const Bytes text = sample_text(8 * vc::kMinBlockSize);
    const Bytes packed = vc::compress(text, small_blocks(2));
    const std::vector<vc::BlockInfo> blocks = blocks_of(packed);
    const unsigned cores = vc::default_threads();
    auto memory_for = [](unsigned workers) {
        return vc::unpack_memory(vc::Mode::text, vc::kMinBlockSize, workers);
    };
    struct Case {
        unsigned threads;
        std::uint64_t memory_limit;
        unsigned workers;
    };
    const Case cases[] = {
        {1, vc::kDefaultMemoryLimit, 1},     {4, memory_for(1), 1},
        {4, memory_for(2) - 1, 1},           {4, memory_for(2), std::min(2u, cores)},
        {0, vc::kDefaultMemoryLimit, cores}, {vc::kMaxThreads, vc::kDefaultMemoryLimit, cores},
    };
    for (const Case& c : cases) {
        CountingSource in(packed);
        vc::Reader reader(*in.source, {.threads = c.threads, .memory_limit = c.memory_limit});
        auto first = reader.next_chunk();
        ASSERT_EQ(first.size(), vc::kMinBlockSize);
        // A frame for each worker, the block being handed on among them:
        // none is read that no worker would decode while it is handed on.
        EXPECT_EQ(in.offered, blocks[c.workers].offset)
            << "threads " << c.threads << ", limit " << c.memory_limit;
    }
}

TEST(ContainerMemory, MaxOutputRefusesTheBlockThatWouldPassIt) {
    const Bytes text = sample_text(3 * vc::kMinBlockSize + 10);
    const Bytes packed = vc::compress(text, small_blocks(2));
    EXPECT_EQ(vc::decompress(packed, {.max_output = text.size()}), text);
    for (unsigned threads : {1u, 4u}) {
        for (std::uint64_t limit : {std::uint64_t{1}, vc::kMinBlockSize + 1, text.size() - 1}) {
            Bytes out;
            auto sink = vc::memory_sink(out);
            auto source = vc::memory_source(packed);
            try {
                vc::unpack(*source, *sink, {.threads = threads, .max_output = limit});
                ADD_FAILURE() << "more than " << limit << " bytes given";
            } catch (const vc::Error& e) {
                EXPECT_EQ(e.kind(), vc::ErrorKind::limit);
                EXPECT_NE(std::string(e.what()).find(std::to_string(limit)), std::string::npos);
            }
            // Every whole block within the limit, and nothing of the next.
            EXPECT_EQ(out.size(), limit / vc::kMinBlockSize * vc::kMinBlockSize);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin()));
        }
    }
}

// A version-1 container (one frame, read and never written): magic, version,
// mode, flags, the three lengths and a CRC-32 of the 32 bytes before it.
Bytes v1_container(const Bytes& text) {
    Bytes frame = vc::steps::zstd_compress(text, 3);
    Bytes out(36 + frame.size());
    std::memcpy(out.data(), "VESK\x01", 5);
    auto put64 = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put64(8, text.size());
    put64(16, text.size());
    put64(24, frame.size());
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < 32; ++i) {
        crc ^= out[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) out[32 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    std::memcpy(out.data() + 36, frame.data(), frame.size());
    return out;
}

TEST(ContainerMemory, AVersionOneContainerIsHeldToTheSameLimits) {
    const Bytes text = sample_text(6 * vc::kMinBlockSize);
    const Bytes v1 = v1_container(text);
    EXPECT_EQ(vc::decompress(v1), text);
    EXPECT_EQ(vc::decompress(v1, {.max_output = text.size()}), text);
    struct Case {
        vc::UnpackOptions options;
        const char* message;
    };
    const Case cases[] = {
        {{.memory_limit = 8 << 20}, "a version-1 container of 6 MiB needs about"},
        {{.memory_limit = 64 << 10}, "a version-1 container of 6 MiB needs about"},
        {{.max_output = text.size() - 1}, "output limit"},
    };
    for (const Case& c : cases) {
        try {
            vc::decompress(v1, c.options);
            ADD_FAILURE() << c.message;
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), vc::ErrorKind::limit);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Containers written by the writer of the day the format was fixed
// (tests/fixtures/containers, made by make_containers.py there with the same
// options): writer and reader drifting together, say a field written and
// read at a different width, shows only against stored bytes. Those of an
// earlier format are read, no longer written.
TEST(ContainerApi, StoredContainersAreWrittenAgainByteForByteAndReadBack) {
    struct Stored {
        const char* name;
        const char* input;      // "" for an empty input
        std::size_t repeat_to;  // the input repeated to this size; 0: as it is
        vc::PackOptions options;
        int version = 2;
        bool written = true;  // what today's writer makes of the input
    };
    auto with = [](auto change) {
        vc::PackOptions o;
        change(o);
        return o;
    };
    const Stored stored[] = {
        {"empty.vesk", "", 0, {}},
        {"text.vesk", "text.in", 0, {}},
        {"text_19_always.vesk", "text.in", 0, with([](vc::PackOptions& o) {
             o.level = 19;
             o.transform = vc::Transform::always;
         })},
        {"text_1_never.vesk", "text.in", 0, with([](vc::PackOptions& o) {
             o.level = 1;
             o.transform = vc::Transform::never;
         })},
        {"text_few_entries.vesk", "text.in", 0, with([](vc::PackOptions& o) {
             o.transform = vc::Transform::always;
             o.max_entries = 8;
             o.sample_bytes = 2048;
         })},
        {"ints.vesk", "words.in", 0, with([](vc::PackOptions& o) { o.mode = vc::Mode::ints; })},
        {"ints2.vesk", "words.in", 0, with([](vc::PackOptions& o) {
             o.mode = vc::Mode::ints;
             o.int_width = 2;
         }),
         3},
        {"ints8_v4.vesk", "wide.in", 0, with([](vc::PackOptions& o) {
             o.mode = vc::Mode::ints;
             o.int_width = 8;
         }),
         4},
        {"ints8_level6.vesk", "wide.in", 0, with([](vc::PackOptions& o) {
             o.mode = vc::Mode::ints;
             o.int_width = 8;
             o.level = 6;
         }),
         4},
        // 8-byte ints as low and high words filtered apart.
        {"ints8.vesk", "wide.in", 0, with([](vc::PackOptions& o) {
             o.mode = vc::Mode::ints;
             o.int_width = 8;
         }),
         3, false},
        {"text_blocks.vesk", "text.in", 2 * vc::kMinBlockSize + 4321,
         with([](vc::PackOptions& o) { o.block_size = vc::kMinBlockSize; })},
    };
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.name);
        const Bytes container = read_stored(s.name);
        Bytes input = *s.input != 0 ? read_stored(s.input) : Bytes{};
        if (s.repeat_to != 0) {
            Bytes whole;
            while (whole.size() < s.repeat_to)
                whole.insert(whole.end(), input.begin(), input.end());
            whole.resize(s.repeat_to);
            input = std::move(whole);
        }
        for (unsigned threads : {1u, 3u}) {
            if (!s.written) break;
            vc::PackOptions o = s.options;
            o.threads = threads;
            const Bytes written = vc::compress(input, o);
            EXPECT_TRUE(written == container)
                << threads << " thread(s): " << written.size() << " bytes written, "
                << container.size() << " stored";
        }
        EXPECT_TRUE(vc::decompress(container, {2}) == input);
        if (input.size() > 0) {
            auto source = vc::memory_source(container);
            vc::RangeReader range(*source, {});
            const std::size_t tail = std::min<std::size_t>(input.size(), 100);
            Bytes end(tail);
            ASSERT_EQ(range.read(input.size() - tail, end.data(), tail), tail);
            EXPECT_TRUE(std::equal(end.begin(), end.end(), input.end() - tail));
        }

        const std::size_t block_size = s.options.block_size;
        const std::uint64_t blocks = (input.size() + block_size - 1) / block_size;
        auto memory = vc::memory_source(container);
        std::size_t offered = 0;
        auto stream = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
            std::size_t n = std::min(cap, container.size() - offered);
            std::memcpy(out, container.data() + offered, n);
            offered += n;
            return n;
        });
        for (vc::Source* source : {memory.get(), stream.get()}) {
            const vc::ContainerInfo info = vc::list(*source);
            EXPECT_EQ(info.version, s.version);
            EXPECT_EQ(info.mode, s.options.mode);
            EXPECT_EQ(info.int_width, s.options.int_width);
            EXPECT_EQ(info.block_size, block_size);
            EXPECT_EQ(info.stats.blocks, blocks);
            EXPECT_EQ(info.stats.text_bytes, input.size());
            EXPECT_EQ(info.stats.container_bytes, container.size());
        }
    }
}

// The level reaches every block's frame, on every worker.
TEST(ContainerApi, TheLevelIsApplied) {
    const Bytes text = sample_text(vc::kMinBlockSize + 200000);
    for (vc::Transform transform : {vc::Transform::never, vc::Transform::always}) {
        std::size_t sizes[2];
        int levels[2] = {1, 19};
        for (int i = 0; i < 2; ++i) {
            vc::PackOptions o = small_blocks(2);
            o.transform = transform;
            o.level = levels[i];
            const Bytes packed = vc::compress(text, o);
            EXPECT_TRUE(vc::decompress(packed) == text);
            sizes[i] = packed.size();
        }
        EXPECT_LT(sizes[1], sizes[0] - sizes[0] / 10) << "level 19 against level 1";
    }
}

// Memory that can be read at any offset, counting the bytes it gives.
class CountingSeekable final : public vc::Source {
  public:
    explicit CountingSeekable(const Bytes& bytes) : bytes_(bytes) {}
    std::size_t read(std::uint8_t*, std::size_t) override {
        ADD_FAILURE() << "read through instead of at an offset";
        return 0;
    }
    std::optional<std::uint64_t> size() override { return bytes_.size(); }
    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        std::memcpy(out, bytes_.data() + offset, length);
        given += length;
    }
    std::uint64_t given = 0;

  private:
    const Bytes& bytes_;
};

TEST(RangeReader, AnyRangeGivesTheOriginalBytes) {
    const Bytes text = sample_text(3 * vc::kMinBlockSize + 777);
    const std::uint64_t size = text.size();
    const std::uint64_t edge = vc::kMinBlockSize;
    struct Range {
        std::uint64_t offset;
        std::size_t length;
    };
    // Ends, block boundaries, ranges across them and past the end.
    std::vector<Range> ranges = {
        {0, 0},        {0, 1},          {0, text.size()}, {size - 1, 1}, {size - 1, 100},
        {size, 10},    {size + 99, 3},  {edge - 1, 2},    {edge, 1},     {edge - 5, 2 * edge + 10},
        {2 * edge, 0}, {3 * edge, 777}, {1, text.size()},
    };
    std::mt19937_64 rng(5);
    for (int i = 0; i < 40; ++i) {
        std::uint64_t offset = rng() % size;
        ranges.push_back({offset, static_cast<std::size_t>(rng() % (edge + edge / 2))});
    }
    struct Container {
        const char* what;
        Bytes bytes;
    };
    vc::PackOptions ints = small_blocks(2);
    ints.mode = vc::Mode::ints;
    const Container containers[] = {
        {"text", vc::compress(text, small_blocks(2))},
        {"ints", vc::compress(text, ints)},
        {"version 1", v1_container(text)},
    };
    for (const Container& c : containers) {
        auto source = vc::memory_source(c.bytes);
        // An output limit of exactly the original is no limit passed.
        vc::RangeReader reader(*source, {.max_output = size});
        ASSERT_EQ(reader.size(), size) << c.what;
        for (const Range& r : ranges) {
            Bytes out(r.length + 1, 0xEE);
            std::size_t n = reader.read(r.offset, out.data(), r.length);
            std::uint64_t start = std::min(r.offset, size);
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(r.length, size - start));
            ASSERT_EQ(n, want) << c.what << " at " << r.offset << " length " << r.length;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, text.begin() + start))
                << c.what << " at " << r.offset << " length " << r.length;
            EXPECT_EQ(out[n], 0xEE) << "written past the range";
        }
        // A chunk runs to the end of its block.
        auto chunk = reader.chunk_at(edge + 10);
        EXPECT_EQ(chunk.size(), c.bytes == containers[2].bytes ? size - edge - 10 : edge - 10);
        EXPECT_TRUE(reader.chunk_at(size).empty());
    }
    // A container of nothing has no block to find: every read ends at once.
    const Bytes empty = read_stored("empty.vesk");
    auto source = vc::memory_source(empty);
    vc::RangeReader reader(*source, {});
    ASSERT_EQ(reader.size(), 0u);
    Bytes out(4, 0xEE);
    EXPECT_EQ(reader.read(0, out.data(), 1), 0u);
    EXPECT_EQ(reader.read(3, out.data(), 4), 0u);
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

TEST(RangeReader, ReadsTheIndexAndOnlyTheBlocksARangeTouches) {
    const Bytes text = sample_text(6 * vc::kMinBlockSize + 100);
    const Bytes packed = vc::compress(text, small_blocks(2));
    const std::vector<vc::BlockInfo> blocks = blocks_of(packed);
    ASSERT_EQ(blocks.size(), 7u);
    const vc::BlockInfo& last = blocks.back();
    const std::uint64_t index_bytes = packed.size() - (last.offset + last.stored_bytes);

    CountingSeekable in(packed);
    vc::RangeReader reader(in, {.threads = 4});
    EXPECT_EQ(reader.info().stats.blocks, 7u);
    // The index is read twice: checked, then taken.
    EXPECT_LE(in.given, 2 * index_bytes + 64) << "more than the header and the index";

    std::uint64_t before = in.given;
    Bytes out(64);
    ASSERT_EQ(reader.read(text.size() - 64, out.data(), out.size()), 64u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), text.end() - 64));
    EXPECT_EQ(in.given - before, last.stored_bytes);
    // Across blocks 2 and 3, then back in block 3: the last block is kept.
    before = in.given;
    const std::uint64_t edge = 3 * vc::kMinBlockSize;
    ASSERT_EQ(reader.read(edge - 10, out.data(), 20), 20u);
    ASSERT_EQ(reader.read(edge + 100, out.data(), 20), 20u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, text.begin() + edge + 100));
    EXPECT_EQ(in.given - before, blocks[2].stored_bytes + blocks[3].stored_bytes);
}

TEST(RangeReader, RefusesWhatItCannotReadAndStaysUsableAfterABadBlock) {
    const Bytes text = sample_text(3 * vc::kMinBlockSize + 100);
    const Bytes packed = vc::compress(text, small_blocks(2));
    const std::vector<vc::BlockInfo> blocks = blocks_of(packed);
    auto error_of = [](auto&& call) -> std::pair<vc::ErrorKind, std::string> {
        try {
            call();
        } catch (const vc::Error& e) {
            return {e.kind(), e.what()};
        }
        ADD_FAILURE() << "no error";
        return {vc::ErrorKind::invalid_argument, ""};
    };
    struct Case {
        const char* what;
        std::function<void()> call;
        vc::ErrorKind kind;
        const char* message;
    };
    Bytes bad_index = packed;
    bad_index[packed.size() - 30] ^= 1;  // the last index entry
    const Case cases[] = {
        {"a pipe",
         [&] {
             CountingSource pipe(packed);
             vc::RangeReader reader(*pipe.source, {});
         },
         vc::ErrorKind::invalid_argument, "cannot seek in a pipe"},
        {"a damaged index",
         [&] {
             auto source = vc::memory_source(bad_index);
             vc::RangeReader reader(*source, {});
         },
         vc::ErrorKind::corrupt, "index"},
        {"a memory limit below one block",
         [&] {
             auto source = vc::memory_source(packed);
             vc::RangeReader reader(
                 *source,
                 {.memory_limit = vc::unpack_memory(vc::Mode::text, vc::kMinBlockSize, 1) - 1});
         },
         vc::ErrorKind::limit, "memory limit"},
        {"an output limit below the original",
         [&] {
             auto source = vc::memory_source(packed);
             vc::RangeReader reader(*source, {.max_output = text.size() - 1});
         },
         vc::ErrorKind::limit, "output limit"},
    };
    for (const Case& c : cases) {
        auto [kind, message] = error_of(c.call);
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    }

    // Damage in block 1's frame, and in its header: reads in block 1 fail
    // and give nothing, reads elsewhere still work.
    for (std::uint64_t at :
         {blocks[1].offset + blocks[1].stored_bytes / 2, blocks[1].offset + 20}) {
        Bytes damaged = packed;
        damaged[at] ^= 0x20;
        auto source = vc::memory_source(damaged);
        vc::RangeReader reader(*source, {});
        Bytes out(64, 0);
        // Twice in a row, then after another block: a failed block is
        // never kept.
        for (int round = 0; round < 3; ++round) {
            auto [kind, message] =
                error_of([&] { reader.read(vc::kMinBlockSize + 5, out.data(), out.size()); });
            EXPECT_EQ(kind, vc::ErrorKind::corrupt);
            EXPECT_NE(message.find("block 1: "), std::string::npos) << message;
            EXPECT_EQ(out, Bytes(64, 0));
            if (round == 0) continue;
            ASSERT_EQ(reader.read(2 * vc::kMinBlockSize, out.data(), out.size()), out.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin() + 2 * vc::kMinBlockSize));
            out.assign(64, 0);
        }
    }

    // A failed block's load must not leave the block kept before it
    // standing: an untransformed frame decodes straight into the kept text,
    // and its content checksum fails only once all of it is there.
    vc::PackOptions plain = small_blocks(2);
    plain.transform = vc::Transform::never;
    Bytes damaged = vc::compress(text, plain);
    const std::vector<vc::BlockInfo> plain_blocks = blocks_of(damaged);
    damaged[plain_blocks[1].offset + plain_blocks[1].stored_bytes - 1] ^= 0x20;
    auto source = vc::memory_source(damaged);
    vc::RangeReader reader(*source, {});
    Bytes out(64, 0);
    ASSERT_EQ(reader.read(5, out.data(), out.size()), out.size());
    auto [kind, message] =
        error_of([&] { reader.read(vc::kMinBlockSize + 5, out.data(), out.size()); });
    EXPECT_NE(message.find("block 1: "), std::string::npos) << message;
    ASSERT_EQ(reader.read(5, out.data(), out.size()), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin() + 5));
}

}  // namespace

// Sanitizers bring their own operator new: the allocation check is left to
// the plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef VESK_COUNTS_ALLOCATIONS
#define VESK_COUNTS_ALLOCATIONS 1
#endif

// The largest single allocation through operator new while `watching`:
// block buffers under the huge-page size come from it. The default delete
// frees what malloc gave.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

#if VESK_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
#endif

namespace {

// The threads of this process now.
std::size_t threads_now() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

// Blocks of 1 MiB on two threads; the sink and the source note the most
// threads alive while the writer or reader is.
TEST(ContainerApi, OneBlockStartsNoThreadAndTakesNoWholeBlockOfMemory) {
    struct Case {
        std::size_t size;
        bool threads_started;
    };
    for (const Case& c : {Case{49, false}, Case{vc::kMinBlockSize - 1, false},
                          Case{vc::kMinBlockSize, false}, Case{3 * vc::kMinBlockSize, true}}) {
        SCOPED_TRACE(c.size);
        const Bytes text = sample_text(c.size);
        const std::size_t before = threads_now();
        std::size_t most = 0;
        Bytes packed;
        auto sink = vc::callback_sink([&](const std::uint8_t* data, std::size_t n) {
            most = std::max(most, threads_now());
            packed.insert(packed.end(), data, data + n);
        });
        if (c.size < vc::kMinBlockSize / 4) {
            g_largest = 0;
            g_watching = true;
        }
        {
            vc::Writer writer(*sink, small_blocks(2));
            writer.write(text);
            writer.finish();
        }
        std::size_t offered = 0;
        auto source = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
            most = std::max(most, threads_now());
            std::size_t n = std::min(cap, packed.size() - offered);
            std::memcpy(out, packed.data() + offered, n);
            offered += n;
            return n;
        });
        Bytes read;
        {
            vc::Reader reader(*source, {2});
            for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
                read.insert(read.end(), chunk.begin(), chunk.end());
            }
        }
        g_watching = false;
        EXPECT_TRUE(read == text);
        EXPECT_EQ(most > before, c.threads_started) << most << " threads, " << before << " before";
        if (VESK_COUNTS_ALLOCATIONS && c.size < vc::kMinBlockSize / 4) {
            EXPECT_LT(g_largest.load(), vc::kMinBlockSize / 4) << "for " << c.size << " bytes";
        }
    }
}

// Blocks land at their offsets in the caller's memory while they fit, and
// in the reader's own past its end; a damaged block after some that landed
// still fails by name, and those before it stay as they were decoded.
TEST(ContainerApi, BlocksDecodeIntoTheCallersMemoryWhereTheyFit) {
    const std::size_t block = vc::kMinBlockSize;
    const Bytes text = sample_text(3 * block + 777);
    const Bytes packed = vc::compress(text, small_blocks(2));
    const std::vector<vc::BlockInfo> blocks = blocks_of(packed);
    ASSERT_EQ(blocks.size(), 4u);
    for (unsigned threads : {1u, 3u}) {
        for (std::size_t room : {std::size_t{0}, block, block + block / 2, text.size() - 1,
                                 text.size(), text.size() + 100}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, room " << room);
            Bytes memory(room, 0xAA);
            auto source = vc::memory_source(packed);
            vc::Reader reader(*source, {threads});
            reader.decode_into({memory.data(), memory.size()});
            Bytes read;
            for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
                const bool fits = read.size() + chunk.size() <= room;
                // As addresses: past the end of `memory` no pointer may be formed.
                const bool in_place = reinterpret_cast<std::uintptr_t>(chunk.data()) ==
                                      reinterpret_cast<std::uintptr_t>(memory.data()) + read.size();
                EXPECT_EQ(in_place, fits) << "at " << read.size();
                read.insert(read.end(), chunk.begin(), chunk.end());
            }
            EXPECT_TRUE(read == text);
            const std::size_t landed = std::min(room, text.size()) / block * block;
            const std::size_t whole = room >= text.size() ? text.size() : landed;
            EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + whole, text.begin()));
            EXPECT_TRUE(std::all_of(memory.begin() + whole, memory.end(),
                                    [](std::uint8_t b) { return b == 0xAA; }));
        }
        Bytes damaged = packed;
        damaged[blocks[2].offset + blocks[2].stored_bytes / 2] ^= 0x10;
        Bytes memory(text.size());
        auto source = vc::memory_source(damaged);
        vc::Reader reader(*source, {threads});
        reader.decode_into({memory.data(), memory.size()});
        std::size_t handed = 0;
        try {
            for (auto chunk = reader.next_chunk(); !chunk.empty(); chunk = reader.next_chunk()) {
                handed += chunk.size();
            }
            ADD_FAILURE() << "the damaged block was read";
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), vc::ErrorKind::corrupt);
            EXPECT_NE(std::string(e.what()).find("block 2:"), std::string::npos) << e.what();
        }
        EXPECT_EQ(handed, 2 * block);
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 2 * block, text.begin()));
    }
}

// Words rising by small steps: the filter pays. Random words: it does not.
Bytes ints_input(bool rising, std::size_t words) {
    std::mt19937 rng(5);
    Bytes out(words * 4 + 3);
    std::uint32_t v = 1000;
    for (std::size_t i = 0; i < words; ++i) {
        v = rising ? v + rng() % 40 : static_cast<std::uint32_t>(rng());
        std::memcpy(out.data() + 4 * i, &v, 4);
    }
    return out;
}

// A thread that packs again reuses what its last packing kept: each result
// must be what a thread that never packed before gives, whatever came first.
TEST(ContainerApi, EarlierPackingsInTheThreadLeaveNoTrace) {
    const Bytes text = sample_text(2 * vc::kMinBlockSize + 99);
    Bytes noise(vc::kMinBlockSize + 5);
    std::mt19937 rng(3);
    for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(rng());
    vc::PackOptions ints = small_blocks(1);
    ints.mode = vc::Mode::ints;
    ints.transform = vc::Transform::always;
    vc::PackOptions never = small_blocks(2);
    never.transform = vc::Transform::never;
    const std::vector<std::function<Bytes()>> packings = {
        [&] { return vc::compress(text, small_blocks(1)); },
        [&] {
            return vc::compress({text.data(), 3000}, small_blocks(1));
        },
        [&] { return vc::compress(noise, never); },
        [&] { return vc::compress(ints_input(true, 70000), ints); },
        [&] {  // copied into the slots, not borrowed
            Bytes out;
            auto sink = vc::memory_sink(out);
            vc::Writer writer(*sink, small_blocks(2));
            writer.write({text.data() + 7, 5000});
            writer.finish();
            return out;
        },
        [&] { return vc::compress(noise, small_blocks(2)); },
    };
    std::vector<Bytes> alone;
    for (const auto& pack : packings) {
        std::thread([&] { alone.push_back(pack()); }).join();
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < packings.size(); ++i) {
            std::size_t k = round == 0 ? i : packings.size() - 1 - i;
            EXPECT_EQ(packings[k](), alone[k]) << "packing " << k << ", round " << round;
        }
    }
}

// The automatic choice picks what `always` or `never` gives, in a block
// below the estimate's sample (compressed both ways) and in larger ones
// (decided on the sample), one block or several.
TEST(ContainerApi, IntsAutomaticChoiceMatchesTheForcedOne) {
    struct Case {
        bool rising;
        std::size_t words;
        vc::Transform expected;
    };
    const std::size_t block_words = vc::kMinBlockSize / 4;
    for (const Case& c :
         {Case{true, 1000, vc::Transform::always}, Case{false, 1000, vc::Transform::never},
          Case{true, 2 * block_words + 7, vc::Transform::always},
          Case{false, 2 * block_words + 7, vc::Transform::never}}) {
        SCOPED_TRACE(testing::Message() << c.rising << " " << c.words);
        const Bytes input = ints_input(c.rising, c.words);
        vc::PackOptions o = small_blocks(2);
        o.mode = vc::Mode::ints;
        const Bytes automatic = vc::compress(input, o);
        o.transform = c.expected;
        EXPECT_TRUE(automatic == vc::compress(input, o));
        EXPECT_TRUE(vc::decompress(automatic) == input);
    }
}

// Blocks of each kind the automatic choice meets: text whose stream is
// clearly shorter (its input goes back to the reader before the stream is
// compressed), text whose stream is not (compressed both ways, the text's
// frame perhaps on a helper), and random bytes (kept plain). Read from a
// source that gives uneven pieces, as a pipe does, every number of threads
// writes what one thread writes, and what compress() writes in place.
TEST(ContainerApi, EveryChoiceOfBlockGivesTheSameBytesOnAnyNumberOfThreads) {
    const std::size_t block = vc::kMinBlockSize;
    std::mt19937 rng(3);
    auto text = [&] {
        Bytes b = sample_text(block);
        std::rotate(b.begin(), b.begin() + rng() % 1000, b.end());
        return b;
    };
    // Half words, half random letters: a stream about 91% of the text.
    auto mixed = [&] {
        Bytes b = sample_text(block);
        for (std::size_t i = 0; i < b.size(); i += 2)
            b[i] = static_cast<std::uint8_t>('a' + rng() % 26);
        return b;
    };
    auto random = [&] {
        Bytes b(block);
        for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    Bytes input;
    for (const Bytes& b : {text(), mixed(), random(), text(), mixed(), text(), random(), text(),
                           mixed(), mixed(), text()}) {
        input.insert(input.end(), b.begin(), b.end());
    }
    input.resize(input.size() - block / 3);

    auto pack = [&](unsigned threads) {
        Bytes packed;
        auto sink = vc::memory_sink(packed);
        std::size_t offered = 0;
        auto source = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
            std::size_t n =
                std::min({cap, std::size_t{65536 + offered % 9001}, input.size() - offered});
            std::memcpy(out, input.data() + offered, n);
            offered += n;
            return n;
        });
        vc::pack(*source, *sink, small_blocks(threads));
        return packed;
    };
    const Bytes one = pack(1);
    std::vector<vc::BlockInfo> blocks = blocks_of(one);
    ASSERT_EQ(blocks.size(), 11u);
    EXPECT_TRUE(blocks[0].transformed);
    EXPECT_FALSE(blocks[2].transformed);
    EXPECT_TRUE(vc::decompress(one) == input);
    for (unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(pack(threads) == one);
        EXPECT_TRUE(vc::compress(input, small_blocks(threads)) == one);
    }
}

// The filter of each width on a few values worked by hand: 2-byte values
// difference at 16 bits (0xFFFF - 3 wraps to 0xFFFC); 8-byte values
// 0xFFFFFFFF then 0x1'00000001, whose low word wraps, so that the borrow
// takes the high word's step of one back to a difference of 2. Trailing
// bytes stay as they are.
TEST(IntFilter, EachWidthGivesItsPlanesAndTheExactInverse) {
    struct Case {
        unsigned width;
        Bytes in;
        Bytes planes;
    };
    const Case cases[] = {
        {2, {0x01, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0xAB}, {0x01, 0x02, 0xFC, 0x00, 0x00, 0xFF, 0xAB}},
        {4, {0x05, 0, 0, 0, 0x07, 0, 0, 0, 0xEE}, {0x05, 0x02, 0, 0, 0, 0, 0, 0, 0xEE}},
        {8,
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x11, 0x22},
         {0xFF, 0x02, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Bytes planes(c.in.size()), back(c.in.size());
        vc::int_filter(c.width, c.in, planes.data());
        EXPECT_EQ(planes, c.planes);
        vc::inverse_int_filter(c.width, planes, back.data());
        EXPECT_EQ(back, c.in);
    }
    for (unsigned width : {0u, 1u, 3u, 16u}) {
        Bytes out(8);
        EXPECT_THROW(vc::int_filter(width, Bytes(8), out.data()), vc::Error);
        EXPECT_THROW(vc::inverse_int_filter(width, Bytes(8), out.data()), vc::Error);
    }
}

// Plain differences modulo 2^(8 width), byte k of the i-th in plane k, then
// the trailing bytes: what the filter must give, written the slow way.
Bytes plain_planes(unsigned width, const Bytes& in) {
    const std::size_t n = in.size() / width;
    Bytes out(in);
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = 0;
        for (unsigned k = 0; k < width; ++k) v |= std::uint64_t{in[i * width + k]} << (8 * k);
        const std::uint64_t d = v - prev;
        prev = v;
        for (unsigned k = 0; k < width; ++k)
            out[k * n + i] = static_cast<std::uint8_t>(d >> (8 * k));
    }
    return out;
}

// Every width on series that rise (through a carry out of the low half),
// fall through zero (differences of either sign) or jump at random, at
// lengths around the 16 values the vector loops take at once, most leaving
// trailing bytes.
TEST(IntFilter, EachWidthIsPlainDifferencesInBytePlanes) {
    enum Kind { rising, through_zero, random };
    std::mt19937_64 rng(5);
    for (unsigned width : {2u, 4u, 8u}) {
        for (Kind kind : {rising, through_zero, random}) {
            for (std::size_t values : {0u, 1u, 15u, 16u, 17u, 33u, 1000u}) {
                for (std::size_t extra : {std::size_t{0}, std::size_t{width - 1}}) {
                    SCOPED_TRACE(testing::Message() << width << " bytes, kind " << kind << ", "
                                                    << values << " values + " << extra);
                    Bytes in(values * width + extra);
                    std::uint64_t v = width == 8 ? 0xFFFFFF00u : width == 4 ? 0xFFFFFF00u : 0xFF00u;
                    std::int64_t wave = 300;
                    for (std::size_t i = 0; i < values; ++i) {
                        if (kind == rising) v += rng() % 40;
                        if (kind == through_zero) v = static_cast<std::uint64_t>(wave -= 7);
                        if (kind == random) v = rng();
                        std::memcpy(in.data() + i * width, &v, width);
                    }
                    for (std::size_t i = 0; i < extra; ++i) in[values * width + i] = 0xA0 + i;
                    Bytes planes(in.size()), back(in.size());
                    vc::int_filter(width, in, planes.data());
                    EXPECT_EQ(planes, plain_planes(width, in));
                    vc::inverse_int_filter(width, planes, back.data());
                    EXPECT_EQ(back, in);
                }
            }
        }
    }
}

// Series of each width through the container: several blocks on several
// threads, lengths that leave trailing bytes, random values (where the
// automatic choice leaves the filter out) and rising ones (where it pays).
TEST(IntFilter, EveryWidthRoundTripsThroughTheContainer) {
    std::mt19937_64 rng(11);
    for (unsigned width : {2u, 4u, 8u}) {
        for (bool rising : {true, false}) {
            const std::size_t values = rising ? 2 * vc::kMinBlockSize / width + 5 : 3000;
            Bytes input(values * width + width - 1);
            std::uint64_t v = std::uint64_t{0xFFFF0000} << (width == 8 ? 8 : 0);
            for (std::size_t i = 0; i < values; ++i) {
                v = rising ? v + rng() % 50 : rng();
                std::memcpy(input.data() + i * width, &v, width);
            }
            input.back() = 0x5A;
            for (vc::Transform t : {vc::Transform::automatic, vc::Transform::always}) {
                SCOPED_TRACE(testing::Message() << width << " " << rising << " " << int(t));
                vc::PackOptions o = small_blocks(3);
                o.mode = vc::Mode::ints;
                o.int_width = width;
                o.transform = t;
                const Bytes packed = vc::compress(input, o);
                EXPECT_TRUE(vc::decompress(packed, {2}) == input);
                auto source = vc::memory_source(packed);
                EXPECT_EQ(vc::list(*source).int_width, width);
                vc::RangeReader range(*source, {});
                Bytes tail(100);
                ASSERT_EQ(range.read(input.size() - 100, tail.data(), 100), 100u);
                EXPECT_TRUE(std::equal(tail.begin(), tail.end(), input.end() - 100));
                if (rising && t == vc::Transform::automatic) {
                    o.mode = vc::Mode::text;
                    o.transform = vc::Transform::never;
                    EXPECT_LT(packed.size(), vc::compress(input, o).size() * 3 / 4);
                }
            }
        }
    }
}

TEST(IntFilter, WidthsOutsideTwoFourAndEightAndBlocksNotOfWholeValuesAreRefused) {
    Bytes out;
    auto sink = vc::memory_sink(out);
    vc::PackOptions o;
    o.mode = vc::Mode::ints;
    // One rule and one wording, whichever call meets the width first.
    Bytes values(8), planes(8);
    for (unsigned width : {0u, 1u, 3u, 16u}) {
        SCOPED_TRACE(width);
        o.int_width = width;
        std::string message =
            "integers of width " + std::to_string(width) + ": the widths are 2, 4 and 8 bytes";
        EXPECT_FALSE(vc::int_width_supported(width));
        for (auto call : std::initializer_list<std::function<void()>>{
                 [&] { vc::check_int_width(width); }, [&] { vc::validate(o); },
                 [&] { vc::Writer(*sink, o); },
                 [&] { vc::int_filter(width, values, planes.data()); }}) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const vc::Error& e) {
                EXPECT_EQ(e.kind(), vc::ErrorKind::invalid_argument);
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
    }
    for (unsigned width : {2u, 4u, 8u}) EXPECT_TRUE(vc::int_width_supported(width));
    o.int_width = 8;
    o.block_size = vc::kMinBlockSize + 4;
    EXPECT_THROW(vc::Writer(*sink, o), vc::Error);
    o.int_width = 4;
    EXPECT_NO_THROW(vc::Writer(*sink, o));
}

}  // namespace

// Containers written one after another read as one, every way a container
// is read: through (in any pieces, on any threads), listed from the indexes
// or read through, and by range.
TEST(Concatenated, MembersReadAsOneEveryWay) {
    auto ints8 = [] {
        vc::PackOptions o;
        o.mode = vc::Mode::ints;
        o.int_width = 8;
        o.level = 6;
        return o;
    };
    std::mt19937 rng(5);
    Bytes noise(300'000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::pair<Bytes, vc::PackOptions>> parts = {
        {sample_text(2 * vc::kMinBlockSize + 99), small_blocks(2)},
        {Bytes{}, {}},
        {noise, ints8()},
        {sample_text(5000), {}},
    };
    Bytes joined, whole;
    std::vector<std::uint64_t> starts;
    for (const auto& [data, options] : parts) {
        starts.push_back(joined.size());
        Bytes c = vc::compress(data, options);
        joined.insert(joined.end(), c.begin(), c.end());
        whole.insert(whole.end(), data.begin(), data.end());
    }
    for (unsigned threads : {1u, 3u}) EXPECT_TRUE(vc::decompress(joined, {threads}) == whole);

    // Pieces of a few bytes, so that members start and end inside them.
    std::size_t offered = 0;
    auto trickle = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
        std::size_t n = std::min({cap, joined.size() - offered, offered % 7 + 1});
        std::memcpy(out, joined.data() + offered, n);
        offered += n;
        return n;
    });
    Bytes through;
    auto sink = vc::memory_sink(through);
    vc::Stats unpacked = vc::unpack(*trickle, *sink, {2});
    EXPECT_TRUE(through == whole);
    EXPECT_EQ(unpacked.container_bytes, joined.size());
    EXPECT_EQ(unpacked.text_bytes, whole.size());

    // The listing by index and the one read through agree, member by member.
    struct Listing {
        vc::ContainerInfo total;
        std::vector<vc::ContainerInfo> members;
        std::vector<vc::BlockInfo> blocks;
    };
    auto listing = [&](vc::Source& in) {
        Listing l;
        l.total = vc::list(
            in, [&](const vc::BlockInfo& b) { l.blocks.push_back(b); },
            [&](const vc::ContainerInfo& m) { l.members.push_back(m); });
        return l;
    };
    auto memory = vc::memory_source(joined);
    offered = 0;
    auto stream = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
        std::size_t n = std::min(cap, joined.size() - offered);
        std::memcpy(out, joined.data() + offered, n);
        offered += n;
        return n;
    });
    const Listing by_index = listing(*memory);
    const Listing read_through = listing(*stream);
    for (const Listing* l : {&by_index, &read_through}) {
        EXPECT_EQ(l->total.members, parts.size());
        EXPECT_EQ(l->total.stats.container_bytes, joined.size());
        EXPECT_EQ(l->total.stats.text_bytes, whole.size());
        EXPECT_EQ(l->total.stats.blocks, unpacked.blocks);
        ASSERT_EQ(l->members.size(), parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k) {
            EXPECT_EQ(l->members[k].offset, starts[k]);
            EXPECT_EQ(l->members[k].stats.text_bytes, parts[k].first.size());
        }
        EXPECT_EQ(l->members[2].int_width, 8u);
        ASSERT_EQ(l->blocks.size(), l->total.stats.blocks);
    }
    for (std::size_t i = 0; i < by_index.blocks.size(); ++i) {
        const vc::BlockInfo &a = by_index.blocks[i], &b = read_through.blocks[i];
        EXPECT_EQ(std::tie(a.member, a.number, a.offset, a.stored_bytes, a.text_bytes),
                  std::tie(b.member, b.number, b.offset, b.stored_bytes, b.text_bytes));
    }

    // Ranges anywhere, across the seams too.
    vc::RangeReader range(*memory, {});
    EXPECT_EQ(range.size(), whole.size());
    EXPECT_EQ(range.info().members, parts.size());
    for (int i = 0; i < 200; ++i) {
        std::uint64_t at = rng() % whole.size();
        std::size_t want = rng() % 70'000;
        Bytes got(want);
        std::size_t n = range.read(at, got.data(), want);
        ASSERT_EQ(n, std::min<std::uint64_t>(want, whole.size() - at));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, whole.begin() + at)) << at;
    }
}

TEST(Concatenated, AFaultIsReportedInTheMemberThatHoldsIt) {
    const Bytes a = vc::compress(sample_text(10'000));
    const Bytes b = vc::compress(sample_text(20'000), small_blocks(1));
    auto joined = [&](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes two = joined({a, b});
    Bytes flipped = two;
    flipped[a.size() + 16 + 40 + 100] ^= 0x20;
    const std::string second = "the container at offset " + std::to_string(a.size()) + ": ";
    struct Case {
        const char* name;
        Bytes data;
        vc::ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"bytes after the last", joined({a, b, {'x', 'y'}}), vc::ErrorKind::corrupt,
         "2 unexpected bytes after the footer"},
        {"a magic and no more", joined({a, {'V', 'E', 'S', 'K'}}), vc::ErrorKind::truncated, ""},
        {"the second cut short", Bytes(two.begin(), two.end() - 9), vc::ErrorKind::truncated, ""},
        {"a frame damaged", flipped, vc::ErrorKind::corrupt, "block 0: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            vc::decompress(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const vc::Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(second, 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    // No bytes at all are no members, not an empty list of them.
    auto nothing = vc::memory_source({});
    EXPECT_THROW(vc::list(*nothing), vc::Error);
    EXPECT_THROW(vc::RangeReader(*nothing, {}), vc::Error);
    // The output limit counts every member's bytes.
    EXPECT_THROW(vc::decompress(two, {.max_output = 29'999}), vc::Error);
    EXPECT_EQ(vc::decompress(two, {.max_output = 30'000}).size(), 30'000u);
    auto memory = vc::memory_source(two);
    EXPECT_THROW(vc::RangeReader(*memory, {.max_output = 29'999}), vc::Error);
}

// A version-1 container has no footer to be found by from the end: read
// through it joins the others; listed or read by range it is refused as
// damage of a single container.
TEST(Concatenated, AVersionOneMemberIsReadThroughOnly) {
    const Bytes text = sample_text(3000);
    const Bytes v2 = vc::compress(text, small_blocks(1));
    // An empty one too: its text is no chunk to hand on.
    for (const Bytes& v1_text : {text, Bytes{}}) {
        const Bytes v1 = v1_container(v1_text);
        for (bool v1_first : {true, false}) {
            SCOPED_TRACE(std::to_string(v1_text.size()) + (v1_first ? " first" : " second"));
            Bytes joined = v1_first ? v1 : v2;
            const Bytes& next = v1_first ? v2 : v1;
            joined.insert(joined.end(), next.begin(), next.end());
            Bytes expected = v1_first ? v1_text : text;
            const Bytes& after = v1_first ? text : v1_text;
            expected.insert(expected.end(), after.begin(), after.end());
            for (unsigned threads : {1u, 2u})
                EXPECT_TRUE(vc::decompress(joined, {threads}) == expected);
            auto memory = vc::memory_source(joined);
            EXPECT_THROW(vc::RangeReader(*memory, {}), vc::Error);
        }
    }
}

// The stored concatenation is the stored containers joined, byte for byte.
TEST(Concatenated, TheStoredJoinedContainerIsItsMembers) {
    Bytes expected, text;
    for (const char* name : {"text.vesk", "empty.vesk", "ints8_v4.vesk"}) {
        Bytes c = read_stored(name);
        expected.insert(expected.end(), c.begin(), c.end());
    }
    EXPECT_TRUE(read_stored("joined.vesk") == expected);
    for (const char* name : {"text.in", "wide.in"}) {
        Bytes t = read_stored(name);
        text.insert(text.end(), t.begin(), t.end());
    }
    EXPECT_TRUE(vc::decompress(read_stored("joined.vesk")) == text);
}
