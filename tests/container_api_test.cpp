// The container library's C++ interface, as the Python package uses it:
// writes and reads in pieces of any size give the same container and bytes
// as whole buffers, listing agrees, and every failure has its kind.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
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

// Containers written by the writer of the day the format was fixed
// (tests/fixtures/containers, made by make_containers.py there with the same
// options): writer and reader drifting together, say a field written and
// read at a different width, shows only against stored bytes.
TEST(ContainerApi, StoredContainersAreWrittenAgainByteForByteAndReadBack) {
    struct Stored {
        const char* name;
        const char* input;      // "" for an empty input
        std::size_t repeat_to;  // the input repeated to this size; 0: as it is
        vc::PackOptions options;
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
            vc::PackOptions o = s.options;
            o.threads = threads;
            const Bytes written = vc::compress(input, o);
            EXPECT_TRUE(written == container)
                << threads << " thread(s): " << written.size() << " bytes written, "
                << container.size() << " stored";
        }
        EXPECT_TRUE(vc::decompress(container, {2}) == input);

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
            EXPECT_EQ(info.version, 2);
            EXPECT_EQ(info.mode, s.options.mode);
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

}  // namespace
