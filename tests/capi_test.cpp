// libveskc through its C header alone, as a host in another language uses
// it: round trips by every path (whole buffers, streams cut anywhere, range
// reads), the same bytes as the vesk tool, every status with its message,
// contexts that stay failed, and contexts on several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "veskc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Also the default block size of pack_opts below, so an input of a few MiB already spans several
// blocks. It is 64 bits wide like the offsets it is added to.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Identifier-rich text, so the transform has something to keep.
Bytes sample_text(std::size_t size, unsigned seed = 11) {
    // About one pick in eleven is the 0xff byte, which the transform has to escape, so ordinary
    // samples exercise the escape path too.
    static const char* const kWords[] = {"static",  "uint32_t", "return", "buffer_length",
                                         "counter", "(",        ");\n",   " ",
                                         "{",       "}\n",      "\xff"};
    // The generator's sequence is fixed by the C++ standard, and `%` is used where a library
    // distribution could differ between platforms. The same size and seed therefore give the same
    // bytes on each run.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The loop may overshoot by part of a word; this cuts the text to the exact size, which the
    // tests on sizes and block edges rely on.
    out.resize(size);
    return out;
}

// A slowly rising series with noise: the integer filter pays off.
Bytes sample_ints(std::size_t size, unsigned width) {
    std::mt19937_64 rng(5);
    Bytes out(size);
    std::uint64_t v = 1000;
    // Stores the low `width` bytes of v, lowest first; at width 2 the series wraps past 65535.
    // When size is not a multiple of width the last value is cut short: 2 MiB + 3 at width 8 ends
    // in three bytes of a value. Width must not be 0, or the loop would not advance.
    for (std::size_t i = 0; i < size; i += width) {
        v += rng() % 7;
        for (unsigned k = 0; k < width && i + k < size; ++k) out[i + k] = std::uint8_t(v >> 8 * k);
    }
    return out;
}

// Noise that Zstandard cannot shrink, for the tests where the container has to come out larger
// than its input.
Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = std::uint8_t(rng());
    return out;
}

veskc_pack_options pack_opts(std::uint32_t int_width = 0, std::uint64_t block = kMiB,
                             std::uint32_t threads = 2) {
    veskc_pack_options o;
    // Init has to come first: it fills in struct_size and the defaults, and would overwrite the
    // fields set below. What this helper does not take, such as level and transform, the caller
    // changes afterwards.
    veskc_pack_options_init(&o);
    o.int_width = int_width;
    o.block_size = block;
    o.threads = threads;
    return o;
}

veskc_unpack_options unpack_opts(std::uint32_t threads = 2) {
    veskc_unpack_options o;
    // Sets struct_size, max_output 0 (no cap) and the default memory limit, so a test needs to
    // change only the field it is about.
    veskc_unpack_options_init(&o);
    o.threads = threads;
    return o;
}

// Packs in one call into a buffer of exactly the bound, so a bound that is too small shows up here
// as a failure. A null `o` means the defaults. The result is cut to the written length so that
// containers can be compared byte for byte.
Bytes compress(const Bytes& data, const veskc_pack_options* o) {
    veskc_error err{};
    const std::uint64_t bound = veskc_compress_bound(data.size(), o, &err);
    // A bound of 0 is the refusal value, not a size: even empty input gives a container with a
    // header.
    EXPECT_NE(bound, 0u) << err.message;
    Bytes out(bound);
    std::size_t written = 0;
    EXPECT_EQ(veskc_compress(out.data(), out.size(), &written, data.data(), data.size(), o, &err),
              VESKC_OK)
        << err.message;
    out.resize(written);
    return out;
}

// A status and its message, from whichever path produced them.
struct Outcome {
    // The message stays empty on success. After a failed stream, `bytes` keeps what came out
    // before the failure, which some tests measure; after a failed whole-buffer call it is only
    // the buffer and its contents mean nothing.
    veskc_status status = VESKC_OK;
    std::string message;
    Bytes bytes;
};

// Asks for the size first, because veskc_decompress refuses a buffer that is not exactly that
// long. A damaged container may be refused by either call; both write to the same `err`, so the
// message belongs to the one that failed.
Outcome decompress(const Bytes& container, const veskc_unpack_options* o = nullptr) {
    Outcome out;
    veskc_error err{};
    std::uint64_t size = 0;
    out.status = veskc_decompressed_size(container.data(), container.size(), &size, &err);
    if (out.status == VESKC_OK) {
        out.bytes.resize(size);
        out.status = veskc_decompress(out.bytes.data(), out.bytes.size(), container.data(),
                                      container.size(), o, &err);
    }
    if (out.status != VESKC_OK) out.message = err.message;
    return out;
}

// Pieces of random sizes (0 included) both ways.
std::size_t piece(std::mt19937& rng, std::size_t max) {
    // One draw in eight gives an empty piece; the others give 1 to max bytes. With max 1 the input
    // therefore arrives one byte at a time, with empty calls in between.
    return rng() % 8 == 0 ? 0 : 1 + rng() % max;
}

// Packs through a context, cutting the input into random pieces and giving each call between 1 and
// 65536 bytes of room. The result must equal that of compress for the same data and options,
// whatever the seed.
Bytes stream_pack(const Bytes& data, const veskc_pack_options* o, unsigned seed) {
    std::mt19937 rng(seed);
    veskc_error err{};
    veskc_pack_ctx* ctx = veskc_pack_create(o, &err);
    EXPECT_NE(ctx, nullptr) << err.message;
    Bytes out;
    Bytes buf(1 << 16);
    std::size_t at = 0;
    // The count only limits the number of pieces; the normal way out is the break after the piece
    // that carried VESKC_END.
    for (int calls = 0; calls < 1000000; ++calls) {
        const std::size_t n = std::min(piece(rng, 300000), data.size() - at);
        // The piece that reaches the end of the data carries END. Empty data gets there at once: n
        // is 0 and the first call already says END.
        const int end = at + n == data.size() ? VESKC_END : VESKC_CONTINUE;
        veskc_in in{data.data() + at, n, 0};
        std::size_t pending = 0;
        // The body runs at least once, since even an empty piece has to deliver its END flag. It
        // repeats until the piece is consumed and nothing is pending, because one call may stop
        // for lack of room with output still held back.
        do {
            veskc_out o_{buf.data(), 1 + rng() % buf.size(), 0};
            EXPECT_EQ(veskc_pack_stream(ctx, &in, &o_, end, &pending), VESKC_OK)
                << veskc_pack_ctx_error(ctx);
            // Only the first o_.pos bytes were written by this call; the rest of `buf` is left
            // over from earlier ones.
            out.insert(out.end(), buf.begin(), buf.begin() + long(o_.pos));
        } while (in.pos < in.size || pending != 0);
        at += n;
        if (end == VESKC_END) break;
    }
    veskc_pack_free(ctx);
    return out;
}

// Feeds `container` in random pieces (the last with VESKC_END unless
// `no_end`) and drains into random room; the first failure ends it.
Outcome stream_unpack(const Bytes& container, const veskc_unpack_options* o, unsigned seed,
                      std::size_t max_piece = 200000) {
    std::mt19937 rng(seed);
    Outcome out;
    veskc_error err{};
    veskc_unpack_ctx* ctx = veskc_unpack_create(o, &err);
    EXPECT_NE(ctx, nullptr) << err.message;
    Bytes buf(1 << 17);
    std::size_t at = 0;
    // Goes on until the context says it is done, not until the input runs out. Once all input is
    // given, further rounds pass an empty piece with END, and the limit on calls stops a context
    // that would not finish, which the check after the loop then reports.
    for (int calls = 0; calls < 1000000 && !veskc_unpack_done(ctx); ++calls) {
        const std::size_t n = std::min(piece(rng, max_piece), container.size() - at);
        const int end = at + n == container.size() ? VESKC_END : VESKC_CONTINUE;
        veskc_in in{container.data() + at, n, 0};
        std::size_t pending = 0;
        do {
            veskc_out o_{buf.data(), 1 + rng() % buf.size(), 0};
            out.status = veskc_unpack_stream(ctx, &in, &o_, end, &pending);
            out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + long(o_.pos));
            if (out.status != VESKC_OK) {
                // The message has to be copied before the free, since it belongs to the context.
                // The bytes drained so far, including those of the failing call, stay in the
                // outcome.
                out.message = veskc_unpack_ctx_error(ctx);
                veskc_unpack_free(ctx);
                return out;
            }
        } while (in.pos < in.size || pending != 0);
        at += n;
    }
    EXPECT_TRUE(veskc_unpack_done(ctx));
    veskc_unpack_free(ctx);
    return out;
}

int read_vector(void* user, std::uint64_t offset, void* dst, std::size_t len) {
    const Bytes& c = *static_cast<const Bytes*>(user);
    // Compares len with the remaining bytes and does not add offset and len, as that sum could
    // wrap. With a size of 100, offset 100 and len 1 are refused because 1 > 0. Any nonzero return
    // tells the library that the read failed.
    if (offset > c.size() || len > c.size() - offset) return 1;
    std::memcpy(dst, c.data() + offset, len);
    return 0;
}

std::string tool() {
    return VESK_TOOL;
}

std::filesystem::path scratch(const std::string& name) {
    // The process id keeps test processes that run at the same time from sharing a file. The
    // caller removes the file.
    return std::filesystem::temp_directory_path() /
           ("veskc_test_" + std::to_string(getpid()) + "_" + name);
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the tool or a descriptor opened next sees all of it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator takes the raw characters; istream_iterator would skip whitespace bytes
    // and change the data.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- round trips ---------------------------------------------------------

struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t int_width;
};

// With 1 MiB blocks, blocks_text makes four blocks, the last of 12345 bytes. The integer cases are
// chosen to leave a rest: 2 MiB + 7 at width 2 ends in one odd byte, 2 MiB + 5 at width 4
// likewise, and 2 MiB + 3 at width 8 leaves three. The last case is shorter than a single integer.
const Case kCases[] = {
    {"empty", 0, 0},
    {"one_byte", 1, 0},
    {"one_block_text", 300000, 0},
    {"blocks_text", 3 * kMiB + 12345, 0},
    {"blocks_ints2", 2 * kMiB + 7, 2},
    {"blocks_ints4", 2 * kMiB + 5, 4},
    {"blocks_ints8", 2 * kMiB + 3, 8},
    {"one_byte_ints8", 1, 8},
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, EveryPathGivesTheOriginalAndTheSameContainer) {
    const Case& c = GetParam();
    const Bytes data = c.int_width == 0 ? sample_text(c.size) : sample_ints(c.size, c.int_width);
    const veskc_pack_options po = pack_opts(c.int_width);
    const veskc_unpack_options uo = unpack_opts();

    const Bytes container = compress(data, &po);
    // Two seeds cut the input at different places and leave different room, yet both must match
    // the one-call container: the bytes may depend on data and options only.
    EXPECT_EQ(stream_pack(data, &po, 1), container);
    EXPECT_EQ(stream_pack(data, &po, 2), container);

    veskc_error err{};
    EXPECT_EQ(veskc_verify(container.data(), container.size(), &uo, &err), VESKC_OK) << err.message;
    const Outcome whole = decompress(container, &uo);
    ASSERT_EQ(whole.status, VESKC_OK) << whole.message;
    EXPECT_EQ(whole.bytes, data);
    for (unsigned seed : {3u, 4u}) {
        const Outcome streamed = stream_unpack(container, &uo, seed);
        ASSERT_EQ(streamed.status, VESKC_OK) << streamed.message;
        EXPECT_EQ(streamed.bytes, data);
    }
    // Pieces of one byte at a time for the small ones, to reach every edge.
    if (container.size() < 4096) {
        const Outcome bytewise = stream_unpack(container, &uo, 5, 1);
        EXPECT_EQ(bytewise.status, VESKC_OK) << bytewise.message;
        EXPECT_EQ(bytewise.bytes, data);
    }
}

// The case name becomes part of the test's name, so names in kCases must be unique and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capi, WholeInputAtOnceWithEndAndLittleRoom) {
    // All the input in the first call with END, then output 7 bytes at a time.
    const Bytes data = sample_text(2 * kMiB + 99);
    const veskc_pack_options po = pack_opts();
    const Bytes container = compress(data, &po);
    veskc_unpack_ctx* ctx = veskc_unpack_create(nullptr, nullptr);
    veskc_in in{container.data(), container.size(), 0};
    Bytes got;
    std::uint8_t buf[7];
    // The same `in` goes into each call, with in.pos carrying the progress, so it must not be
    // reset. 2 MiB + 99 bytes at 7 per call need at least 299,608 calls; the limit of ten million
    // only ends a context that stops making progress.
    for (int i = 0; !veskc_unpack_done(ctx) && i < 10000000; ++i) {
        veskc_out out{buf, sizeof buf, 0};
        ASSERT_EQ(veskc_unpack_stream(ctx, &in, &out, VESKC_END, nullptr), VESKC_OK)
            << veskc_unpack_ctx_error(ctx);
        got.insert(got.end(), buf, buf + out.pos);
    }
    EXPECT_EQ(in.pos, in.size);
    EXPECT_EQ(got, data);
    // Done stays done: a further call gives nothing and succeeds.
    veskc_out out{buf, sizeof buf, 0};
    // Starts at 1 so that the 0 expected below must have been written by the call.
    size_t pending = 1;
    EXPECT_EQ(veskc_unpack_stream(ctx, &in, &out, VESKC_END, &pending), VESKC_OK);
    EXPECT_EQ(out.pos, 0u);
    EXPECT_EQ(pending, 0u);
    veskc_unpack_free(ctx);
}

TEST(Capi, UnpackWaitsForInputWithoutEnd) {
    // Without END the whole container is not done: the library cannot know
    // that nothing follows the footer.
    const Bytes container = compress(sample_text(1000), nullptr);
    veskc_unpack_ctx* ctx = veskc_unpack_create(nullptr, nullptr);
    Bytes out(2000);
    veskc_in in{container.data(), container.size(), 0};
    veskc_out o{out.data(), out.size(), 0};
    size_t pending = 1;
    // Another container could follow this one and would be read as its continuation, so all the
    // text comes out but the context keeps waiting.
    ASSERT_EQ(veskc_unpack_stream(ctx, &in, &o, VESKC_CONTINUE, &pending), VESKC_OK);
    EXPECT_EQ(in.pos, in.size);
    EXPECT_EQ(o.pos, 1000u);
    EXPECT_EQ(pending, 0u);
    EXPECT_FALSE(veskc_unpack_done(ctx));
    // END may come alone, with a null pointer and no bytes. `o` keeps its position of 1000, since
    // nothing more is due.
    veskc_in none{nullptr, 0, 0};
    ASSERT_EQ(veskc_unpack_stream(ctx, &none, &o, VESKC_END, &pending), VESKC_OK);
    EXPECT_TRUE(veskc_unpack_done(ctx));
    veskc_unpack_free(ctx);
}

TEST(Capi, FreeingContextsMidwayStopsThem) {
    const Bytes data = sample_text(3 * kMiB);
    const veskc_pack_options po = pack_opts();
    const Bytes container = compress(data, &po);
    // Cut 0 leaves a context that has seen no input, 10 stops inside the 16-byte container header,
    // and half the container stops after real blocks have been handed over, when work may still be
    // under way. There is nothing to compare afterwards: a crash or a hang in the free is the
    // failure.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, container.size() / 2}) {
        veskc_unpack_ctx* u = veskc_unpack_create(nullptr, nullptr);
        Bytes out(1000);
        veskc_in in{container.data(), cut, 0};
        veskc_out o{out.data(), out.size(), 0};
        EXPECT_EQ(veskc_unpack_stream(u, &in, &o, VESKC_CONTINUE, nullptr), VESKC_OK);
        veskc_unpack_free(u);
        veskc_pack_ctx* p = veskc_pack_create(&po, nullptr);
        veskc_in pin{data.data(), cut, 0};
        // `o` is passed on without resetting its position, so the packer gets the room the
        // unpacker left, possibly none. Lack of room is not an error.
        EXPECT_EQ(veskc_pack_stream(p, &pin, &o, VESKC_CONTINUE, nullptr), VESKC_OK);
        veskc_pack_free(p);
    }
}

// --- the same bytes as the tool -------------------------------------------

TEST(Capi, SameContainerAsTheTool) {
    struct Set {
        const char* flags;
        std::uint32_t int_width;
        int level;
        std::uint32_t transform;
        std::uint64_t block;
    };
    // Each row states one choice twice, as tool flags and as library options. Where a flag is
    // absent the row holds the tool's default: level 3, 32 MiB blocks, automatic transform. A bare
    // --ints means width 4. A changed default in the tool or in the library needs a changed row
    // here.
    const Set sets[] = {
        {"", 0, 3, VESKC_TRANSFORM_AUTO, 32 * kMiB},
        {"--ints=8 -6", 8, 6, VESKC_TRANSFORM_AUTO, 32 * kMiB},
        {"--ints=2 -B 1MiB", 2, 3, VESKC_TRANSFORM_AUTO, kMiB},
        {"--ints -1", 4, 1, VESKC_TRANSFORM_AUTO, 32 * kMiB},
        {"-9 -B 1MiB --transform always", 0, 9, VESKC_TRANSFORM_ALWAYS, kMiB},
        {"-B 2MiB --transform never", 0, 3, VESKC_TRANSFORM_NEVER, 2 * kMiB},
    };
    const auto input = scratch("tool_in");
    const auto output = scratch("tool_out");
    for (const Set& s : sets) {
        SCOPED_TRACE(s.flags);
        const Bytes data = s.int_width == 0 ? sample_text(2 * kMiB + 333)
                                            : sample_ints(2 * kMiB + 333, s.int_width);
        write_file(input, data);
        const std::string command =
            tool() + " -q -c " + s.flags + " " + input.string() + " > " + output.string();
        // Stops the test when the tool fails, so that an output file left by the previous row is
        // not taken for this one's.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        veskc_pack_options o = pack_opts(s.int_width, s.block, 0);
        // pack_opts has no parameters for these two, so they are set on its result.
        o.level = s.level;
        o.transform = s.transform;
        const Bytes expected = read_file(output);
        EXPECT_EQ(compress(data, &o), expected);
        EXPECT_EQ(stream_pack(data, &o, 9), expected);
    }
    std::filesystem::remove(input);
    std::filesystem::remove(output);
}

// --- the bound ------------------------------------------------------------

TEST(Capi, CompressBoundHoldsForTheWorstInputs) {
    Bytes ff_heavy = sample_text(3 * kMiB + 17, 3);
    // A 0xFF in the text takes two bytes in the transformed stream, so making every other byte
    // 0xFF lengthens the literals by about half before Zstandard sees them.
    for (std::size_t i = 0; i < ff_heavy.size(); i += 2) ff_heavy[i] = 0xFF;
    // Random bytes, one in 16 made 0xFF: the stream is 6% longer than the
    // text and still compresses to about 2% more than it, past
    // ZSTD_compressBound of the text.
    Bytes random_ff = random_bytes(2 * kMiB + 9, 4);
    for (std::size_t i = 0; i < random_ff.size(); i += 16) random_ff[i] = 0xFF;
    struct Worst {
        const char* name;
        Bytes data;
        std::uint32_t transform;
        std::uint32_t int_width;
    };
    // Most rows force the transform, because the automatic choice could drop it where it makes the
    // data grow, and then the growth would go untested. The sizes just over a whole number of MiB
    // add a last block of a few bytes, which still pays for a full block header.
    const Worst worst[] = {
        {"random", random_bytes(3 * kMiB + 1, 1), VESKC_TRANSFORM_AUTO, 0},
        {"random_always", random_bytes(2 * kMiB + 5, 2), VESKC_TRANSFORM_ALWAYS, 0},
        {"ff_always", ff_heavy, VESKC_TRANSFORM_ALWAYS, 0},
        {"random_ff_always", random_ff, VESKC_TRANSFORM_ALWAYS, 0},
        {"all_ff_always", Bytes(kMiB + 3, 0xFF), VESKC_TRANSFORM_ALWAYS, 0},
        {"random_ints8", random_bytes(2 * kMiB + 8, 3), VESKC_TRANSFORM_ALWAYS, 8},
        {"one_byte", Bytes(1, 0xFF), VESKC_TRANSFORM_ALWAYS, 0},
        {"empty", Bytes(), VESKC_TRANSFORM_AUTO, 0},
    };
    for (const Worst& w : worst) {
        SCOPED_TRACE(w.name);
        // Small blocks mean the most headers per byte of text, which is where a bound that forgets
        // an overhead would be exceeded first.
        veskc_pack_options o = pack_opts(w.int_width, kMiB);  // the smallest blocks
        o.transform = w.transform;
        o.level = 1;
        const std::uint64_t bound = veskc_compress_bound(w.data.size(), &o, nullptr);
        Bytes out(bound);
        std::size_t written = 0;
        ASSERT_EQ(veskc_compress(out.data(), out.size(), &written, w.data.data(), w.data.size(), &o,
                                 nullptr),
                  VESKC_OK);
        EXPECT_LE(written, bound);
        // One byte short of the container is refused, and says why.
        veskc_error err{};
        // The size argument is computed before the call, so passing &written as well does no harm.
        // It cannot wrap below zero, as even the empty container has bytes. A destination one byte
        // short of the need must be refused although the bound itself is larger.
        EXPECT_EQ(veskc_compress(out.data(), written - 1, &written, w.data.data(), w.data.size(),
                                 &o, &err),
                  VESKC_DST_TOO_SMALL);
        EXPECT_EQ(err.status, VESKC_DST_TOO_SMALL);
        EXPECT_NE(std::string(err.message).find("dst holds"), std::string::npos) << err.message;
    }
}

// --- damaged containers ---------------------------------------------------

// Every path gives the same status for a damaged container, with a message.
void expect_refused(const Bytes& container, veskc_status status, const char* words,
                    veskc_unpack_options uo = unpack_opts()) {
    // The one-call decoder, the verifier and the stream are separate ways into the library, so
    // each is asked for both the status and the wording. The stream runs with a fixed seed, which
    // makes a failure repeatable.
    const Outcome whole = decompress(container, &uo);
    EXPECT_EQ(whole.status, status) << veskc_status_name(whole.status) << ": " << whole.message;
    EXPECT_NE(whole.message.find(words), std::string::npos) << whole.message;
    veskc_error err{};
    EXPECT_EQ(veskc_verify(container.data(), container.size(), &uo, &err), status) << err.message;
    EXPECT_NE(std::string(err.message).find(words), std::string::npos) << err.message;
    const Outcome streamed = stream_unpack(container, &uo, 7);
    EXPECT_EQ(streamed.status, status) << streamed.message;
    EXPECT_NE(streamed.message.find(words), std::string::npos) << streamed.message;
}

TEST(Capi, DamagedContainersGiveTheirStatusAndAMessage) {
    const Bytes data = sample_text(3 * kMiB + 5);
    const veskc_pack_options po = pack_opts();
    const Bytes good = compress(data, &po);

    // The cuts fall inside the 16-byte header, just before the last byte, and halfway through, so
    // running out of input is met in three different states.
    expect_refused(Bytes(good.begin(), good.begin() + 10), VESKC_TRUNCATED, "");
    expect_refused(Bytes(good.begin(), good.end() - 1), VESKC_TRUNCATED, "");
    expect_refused(Bytes(good.begin(), good.begin() + long(good.size() / 2)), VESKC_TRUNCATED, "");
    // As long as the real container, so the refusal must come from the content and not from the
    // length.
    Bytes text(good.size(), 'x');
    expect_refused(text, VESKC_NOT_CONTAINER, "not a vesk container");
    Bytes future = good;
    // Byte 4 holds the format version, which the message then repeats.
    future[4] = 9;
    expect_refused(future, VESKC_UNSUPPORTED, "version 9");
    Bytes extra = good;
    // Only the refusal of a stray zero byte is fixed here, not which status it gets.
    extra.push_back(0);
    EXPECT_NE(decompress(extra).status, VESKC_OK);
    EXPECT_NE(stream_unpack(extra, nullptr, 1).status, VESKC_OK);
}

TEST(Capi, AFlippedByteInABlockNamesTheBlockByEveryPath) {
    const Bytes data = sample_text(3 * kMiB + 5);
    const veskc_pack_options po = pack_opts();
    Bytes bad = compress(data, &po);
    // Into the middle of block 2's frame: walk the block headers.
    std::size_t at = 16;
    for (int i = 0; i < 2; ++i) {
        std::uint32_t frame = 0;
        std::memcpy(&frame, bad.data() + at + 24, 4);
        at += 40 + frame;
    }
    // Skips the block header and goes 100 bytes into the frame. An XOR with a nonzero value is
    // sure to change the byte.
    bad[at + 40 + 100] ^= 0x55;
    expect_refused(bad, VESKC_CORRUPT, "block 2");
    // The blocks before it came out whole in the stream.
    const Outcome streamed = stream_unpack(bad, nullptr, 3);
    // Blocks are numbered from 0, so blocks 0 and 1 give 2 MiB and nothing of the damaged third
    // block is handed out.
    EXPECT_EQ(streamed.bytes.size(), 2 * kMiB);
    // A range read of another block still works; of block 2, refuses.
    veskc_range* r = veskc_range_open_memory(bad.data(), bad.size(), nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    Bytes out(10);
    size_t got = 0;
    EXPECT_EQ(veskc_range_read(r, 2 * kMiB + 5, out.data(), out.size(), &got), VESKC_CORRUPT);
    EXPECT_NE(std::string(veskc_range_error(r)).find("block 2"), std::string::npos);
    // Unlike a stream context, a range reader survives a failed read: the next one can succeed and
    // also clears the error message, as the empty string below shows.
    EXPECT_EQ(veskc_range_read(r, 5, out.data(), out.size(), &got), VESKC_OK);
    EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(data.begin() + 5, data.begin() + 15));
    EXPECT_STREQ(veskc_range_error(r), "");
    veskc_range_free(r);
}

TEST(Capi, FlippingAnyByteOfASmallContainerFailsOrGivesTheOriginal) {
    // A bit of a frame that Zstandard never reads may flip unnoticed; any
    // other flip fails, and both paths say the same.
    const Bytes data = sample_text(5000);
    const Bytes good = compress(data, nullptr);
    int failed = 0;
    // Each byte costs a decode by both paths, so the work grows with the square of the container's
    // size; that is why the text is only 5000 bytes.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        const Outcome whole = decompress(bad);
        // The seed changes with the byte, so the cuts fall in other places for each damaged copy.
        const Outcome streamed = stream_unpack(bad, nullptr, unsigned(i));
        ASSERT_EQ(streamed.status, whole.status) << "byte " << i << ": " << streamed.message;
        if (whole.status == VESKC_OK) {
            ASSERT_EQ(whole.bytes, data) << "byte " << i;
            ASSERT_EQ(streamed.bytes, data) << "byte " << i;
        } else {
            ++failed;
            ASSERT_FALSE(whole.message.empty());
        }
    }
    // Keeps the test from passing when damage goes unseen: a container of 1000 bytes would need at
    // least 901 failures.
    EXPECT_GT(failed, int(good.size() * 9 / 10));
}

// --- limits ---------------------------------------------------------------

TEST(Capi, MemoryLimitAndMaxOutputRefuseByEveryPath) {
    const Bytes data = sample_text(3 * kMiB);
    const veskc_pack_options po = pack_opts();
    const Bytes container = compress(data, &po);

    veskc_unpack_options low = unpack_opts();
    // Too little for this container although its blocks are only 1 MiB and the text would need
    // three of them one at a time. The refusal must be a limit status, not a failed allocation.
    low.memory_limit = 2 * kMiB;
    expect_refused(container, VESKC_LIMIT, "memory limit", low);
    veskc_error err{};
    EXPECT_EQ(veskc_range_open_memory(container.data(), container.size(), &low, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_LIMIT);

    veskc_unpack_options capped = unpack_opts();
    // The third block would end at 3 MiB, past the cap, so the stream delivers exactly two blocks.
    // One byte of the cap stays unused, as blocks come out whole or not at all. The one-call
    // decoder and the range reader refuse the container outright.
    capped.max_output = 2 * kMiB + 1;
    Bytes out(data.size());
    EXPECT_EQ(
        veskc_decompress(out.data(), out.size(), container.data(), container.size(), &capped, &err),
        VESKC_LIMIT);
    const Outcome streamed = stream_unpack(container, &capped, 2);
    EXPECT_EQ(streamed.status, VESKC_LIMIT);
    EXPECT_EQ(streamed.bytes.size(), 2 * kMiB);  // the blocks within the cap
    EXPECT_EQ(veskc_range_open_memory(container.data(), container.size(), &capped, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_LIMIT);
    // The cap is inclusive: a text of exactly max_output bytes passes.
    capped.max_output = data.size();
    EXPECT_EQ(
        veskc_decompress(out.data(), out.size(), container.data(), container.size(), &capped, &err),
        VESKC_OK);
}

TEST(Capi, WrongSizesToDecompress) {
    const Bytes data = sample_text(4000);
    const Bytes container = compress(data, nullptr);
    // One byte longer than the text, so that the call with size + 1 describes room that exists.
    // The fill 0xAB does not occur in sample_text, so finding it in out[0] afterwards shows that
    // no text was written there.
    Bytes out(data.size() + 1, 0xAB);
    veskc_error err{};
    // Too much room is refused as well as too little: the size must be the text's exactly.
    for (std::size_t size : {data.size() - 1, data.size() + 1, std::size_t{0}}) {
        EXPECT_EQ(
            veskc_decompress(out.data(), size, container.data(), container.size(), nullptr, &err),
            VESKC_WRONG_SIZE);
        EXPECT_NE(std::string(err.message).find("holds 4000 bytes"), std::string::npos)
            << err.message;
    }
    EXPECT_EQ(out[0], 0xAB);  // nothing decoded
}

// --- range reads ----------------------------------------------------------

TEST(Capi, RandomRangesThroughTheCallbackEqualTheOriginal) {
    // With 1 MiB blocks this makes five, the last holding 11 bytes: two whole integers and three
    // bytes over.
    const Bytes data = sample_ints(4 * kMiB + 11, 4);
    const veskc_pack_options po = pack_opts(4);
    const Bytes container = compress(data, &po);
    veskc_error err{};
    // The cast is needed only because the callback's user pointer is not const; read_vector does
    // not write through it. The container must outlive the reader, which fetches from it on later
    // calls.
    veskc_range* r = veskc_range_open(read_vector, const_cast<Bytes*>(&container), container.size(),
                                      nullptr, &err);
    ASSERT_NE(r, nullptr) << err.message;

    veskc_container_info info{};
    // The caller states the size of its struct before the call; the block structs below need the
    // same.
    info.struct_size = sizeof info;
    ASSERT_EQ(veskc_range_info(r, &info), VESKC_OK);
    // The version recorded in a container may be lower than the number veskc_format_version gives.
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.int_width, 4u);
    EXPECT_EQ(info.block_size, kMiB);
    EXPECT_EQ(info.blocks, 5u);
    EXPECT_EQ(info.original_bytes, data.size());
    EXPECT_EQ(info.container_bytes, container.size());
    // Walks the blocks and adds up their sizes. The first starts at byte 16, after the container
    // header, and each next one where the last ended, so stored_bytes has to include the block's
    // own header and there are no gaps.
    std::uint64_t text_at = 0, stored_at = 16;
    for (std::uint64_t b = 0; b < info.blocks; ++b) {
        veskc_block_info block{};
        block.struct_size = sizeof block;
        ASSERT_EQ(veskc_range_block(r, b, &block), VESKC_OK) << veskc_range_error(r);
        EXPECT_EQ(block.number, b);
        EXPECT_EQ(block.offset, stored_at);
        EXPECT_EQ(block.original_offset, text_at);
        EXPECT_EQ(block.original_bytes, b + 1 < info.blocks ? kMiB : 11u);
        text_at += block.original_bytes;
        stored_at += block.stored_bytes;
    }
    EXPECT_EQ(text_at, data.size());
    veskc_block_info past{};
    past.struct_size = sizeof past;
    // Block numbers end at blocks - 1, so the count itself is already out of range.
    EXPECT_EQ(veskc_range_block(r, info.blocks, &past), VESKC_INVALID_ARGUMENT);

    std::mt19937_64 rng(8);
    Bytes out;
    for (int i = 0; i < 300; ++i) {
        // Offsets run up to 99 past the end, so some reads start where there is no text. These
        // succeed with a count of 0 and are not errors.
        const std::uint64_t offset = rng() % (data.size() + 100);
        // About a third of the reads may be nearly 3 MiB long and cross several blocks; the others
        // stay under 5000 bytes and mostly fall inside one. A length of 0 can occur too.
        const std::size_t len = rng() % 3 == 0 ? rng() % (3 * kMiB) : rng() % 5000;
        out.assign(len, 0);
        size_t got = 0;
        ASSERT_EQ(veskc_range_read(r, offset, out.data(), len, &got), VESKC_OK)
            << veskc_range_error(r);
        // The first test has to come before the subtraction, which would wrap for an offset past
        // the end.
        const std::size_t expected =
            offset >= data.size() ? 0 : std::min<std::size_t>(len, data.size() - offset);
        ASSERT_EQ(got, expected);
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + long(got), data.begin() + long(offset)));
    }
    veskc_range_free(r);
}

TEST(Capi, RangeReadersOverAFileAndAFailingCallback) {
    const Bytes data = sample_text(2 * kMiB + 3);
    const veskc_pack_options po = pack_opts();
    const Bytes container = compress(data, &po);
    const auto path = scratch("range.vesk");
    write_file(path, container);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    veskc_range* r = veskc_range_open_fd(fd, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    Bytes out(1000);
    size_t got = 0;
    // Takes 500 bytes from the end of block 0 and 500 from the start of block 1, so the two pieces
    // have to be joined at the right place.
    ASSERT_EQ(veskc_range_read(r, kMiB - 500, out.data(), out.size(), &got), VESKC_OK);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + long(kMiB - 500)));
    // The reader reads through the descriptor, so it goes first; closing the descriptor remains
    // the caller's job.
    veskc_range_free(r);
    close(fd);
    std::filesystem::remove(path);

    int fds[2];
    // A pipe is a valid descriptor without random access, so it counts as a bad argument, while -1
    // below is no descriptor at all and is reported as an I/O error.
    ASSERT_EQ(pipe(fds), 0);
    veskc_error err{};
    EXPECT_EQ(veskc_range_open_fd(fds[0], nullptr, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_INVALID_ARGUMENT);
    EXPECT_NE(std::string(err.message).find("cannot seek"), std::string::npos);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(veskc_range_open_fd(-1, nullptr, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_IO);

    // A callback that fails on the second block: IO naming the offset, and
    // the reader stays usable for the first.
    struct Flaky {
        const Bytes* c;
        // Reads starting at or after this offset fail; 0 turns the failures off, which lets the
        // reader open normally first.
        std::uint64_t fail_from;
    } flaky{&container, 0};
    // Captures nothing, so it converts to the plain C function pointer the interface takes; its
    // state travels through `user`. It fails with -1 where read_vector returns 1, so both signs
    // get tried.
    auto read_flaky = [](void* user, std::uint64_t offset, void* dst, std::size_t len) {
        auto* f = static_cast<Flaky*>(user);
        if (f->fail_from != 0 && offset >= f->fail_from) return -1;
        return read_vector(const_cast<Bytes*>(f->c), offset, dst, len);
    };
    r = veskc_range_open(read_flaky, &flaky, container.size(), nullptr, &err);
    ASSERT_NE(r, nullptr) << err.message;
    veskc_block_info second{};
    second.struct_size = sizeof second;
    ASSERT_EQ(veskc_range_block(r, 1, &second), VESKC_OK);
    // Block 1 and all that follows it, the container's footer included, can no longer be read. The
    // read of block 0 further down still works, so the reader does not go back to the footer after
    // opening.
    flaky.fail_from = second.offset;
    EXPECT_EQ(veskc_range_read(r, kMiB + 10, out.data(), 10, &got), VESKC_IO);
    EXPECT_NE(std::string(veskc_range_error(r)).find("offset"), std::string::npos);
    EXPECT_EQ(veskc_range_read(r, 10, out.data(), 10, &got), VESKC_OK);
    EXPECT_EQ(got, 10u);
    veskc_range_free(r);
    // A failing callback at open.
    flaky.fail_from = 1;
    EXPECT_EQ(veskc_range_open(read_flaky, &flaky, container.size(), nullptr, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_IO);
    // A size larger than the container: its end is not a footer.
    EXPECT_EQ(veskc_range_open(read_vector, const_cast<Bytes*>(&container), container.size() + 1,
                               nullptr, &err),
              nullptr);
    EXPECT_NE(err.status, VESKC_OK);
}

TEST(Capi, RangeOfAnEmptyContainer) {
    const Bytes container = compress({}, nullptr);
    veskc_range* r = veskc_range_open_memory(container.data(), container.size(), nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    veskc_container_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(veskc_range_info(r, &info), VESKC_OK);
    EXPECT_EQ(info.blocks, 0u);
    EXPECT_EQ(info.original_bytes, 0u);
    std::uint8_t b = 0;
    // Starts at 1, so the 0 below must come from the call. Reading at offset 0 of an empty text is
    // a read at its end: it succeeds and gives nothing.
    size_t got = 1;
    EXPECT_EQ(veskc_range_read(r, 0, &b, 1, &got), VESKC_OK);
    EXPECT_EQ(got, 0u);
    veskc_range_free(r);
}

// --- arguments and options ------------------------------------------------

TEST(Capi, NullArgumentsAreRefusedBeforeAnythingIsRead) {
    const Bytes c = compress(sample_text(100), nullptr);
    std::uint8_t buf[200];
    size_t n = 0;
    std::uint64_t size = 0;
    veskc_in in{c.data(), c.size(), 0};
    veskc_out out{buf, sizeof buf, 0};
    // These calls lack a pointer they need, or pass a null buffer with a length above 0. None asks
    // for an error struct, so the refusal must also work without one. The failure message gives
    // the call's position in this list, counted from 0.
    const veskc_status statuses[] = {
        veskc_compress(buf, sizeof buf, nullptr, c.data(), c.size(), nullptr, nullptr),
        veskc_compress(buf, sizeof buf, &n, nullptr, 5, nullptr, nullptr),
        veskc_compress(nullptr, 5, &n, c.data(), c.size(), nullptr, nullptr),
        veskc_decompressed_size(c.data(), c.size(), nullptr, nullptr),
        veskc_decompressed_size(nullptr, 5, &size, nullptr),
        veskc_decompress(nullptr, 100, c.data(), c.size(), nullptr, nullptr),
        veskc_decompress(buf, 100, nullptr, c.size(), nullptr, nullptr),
        veskc_verify(nullptr, 3, nullptr, nullptr),
        veskc_pack_stream(nullptr, &in, &out, VESKC_END, nullptr),
        veskc_unpack_stream(nullptr, &in, &out, VESKC_END, nullptr),
        veskc_range_info(nullptr, nullptr),
        veskc_range_block(nullptr, 0, nullptr),
        veskc_range_read(nullptr, 0, buf, 1, nullptr),
    };
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(statuses[i], VESKC_INVALID_ARGUMENT) << "call " << i;
    }
    veskc_error err{};
    EXPECT_EQ(veskc_range_open(nullptr, nullptr, 10, nullptr, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_INVALID_ARGUMENT);
    EXPECT_EQ(veskc_range_open_memory(nullptr, 10, nullptr, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_INVALID_ARGUMENT);
    // A real reader, so that the next two refusals are due to the null result pointers and not to
    // a null reader.
    veskc_range* r = veskc_range_open_memory(c.data(), c.size(), nullptr, nullptr);
    EXPECT_EQ(veskc_range_info(r, nullptr), VESKC_INVALID_ARGUMENT);
    EXPECT_EQ(veskc_range_read(r, 0, nullptr, 1, nullptr), VESKC_INVALID_ARGUMENT);
    veskc_range_free(r);
    // Empty data may come as NULL.
    EXPECT_EQ(veskc_compress(buf, sizeof buf, &n, nullptr, 0, nullptr, nullptr), VESKC_OK);
    // A null destination is fine when its size is 0. `buf` and `n` still hold the empty container
    // made by the line before.
    EXPECT_EQ(veskc_decompress(nullptr, 0, buf, n, nullptr, nullptr), VESKC_OK);
    // Freeing NULL is nothing; the message getters say "".
    veskc_pack_free(nullptr);
    veskc_unpack_free(nullptr);
    veskc_range_free(nullptr);
    EXPECT_STREQ(veskc_pack_ctx_error(nullptr), "");
    EXPECT_STREQ(veskc_unpack_ctx_error(nullptr), "");
    EXPECT_STREQ(veskc_range_error(nullptr), "");
}

TEST(Capi, OptionsOutOfRangeNameTheOption) {
    // One row per option: `change` spoils an otherwise valid set, and `words` must turn up in the
    // message so that a host can tell which option was wrong.
    struct Bad {
        const char* name;
        void (*change)(veskc_pack_options&);
        const char* words;
    };
    const Bad bad[] = {
        {"level", [](veskc_pack_options& o) { o.level = 99; }, "level"},
        {"transform", [](veskc_pack_options& o) { o.transform = 7; }, "transform"},
        {"width", [](veskc_pack_options& o) { o.int_width = 3; }, "integers of width 3"},
        {"small_block", [](veskc_pack_options& o) { o.block_size = 1000; }, "block size 1000"},
        {"ints_block",
         [](veskc_pack_options& o) {
             // Both fields are needed for this case: 1 MiB + 4 is 1048580, large enough for a
             // block but not a multiple of 8, and it is refused because of the width chosen with
             // it.
             o.int_width = 8;
             o.block_size = kMiB + 4;
         },
         "multiple of 8"},
        {"threads", [](veskc_pack_options& o) { o.threads = 1000; }, "thread"},
        {"struct_size", [](veskc_pack_options& o) { o.struct_size = 8; }, "struct_size"},
    };
    const Bytes data = sample_text(100);
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        veskc_pack_options o = pack_opts();
        b.change(o);
        veskc_error err{};
        // Ample room for 100 bytes of text, so a refusal cannot be about the destination.
        std::uint8_t out[1000];
        size_t n = 0;
        EXPECT_EQ(veskc_compress(out, sizeof out, &n, data.data(), data.size(), &o, &err),
                  VESKC_INVALID_ARGUMENT);
        EXPECT_NE(std::string(err.message).find(b.words), std::string::npos) << err.message;
        // The bound has no status to return and signals bad options with 0; creating a context
        // signals them with a null pointer. All three take the same options and must agree.
        EXPECT_EQ(veskc_compress_bound(100, &o, &err), 0u);
        EXPECT_EQ(veskc_pack_create(&o, &err), nullptr);
        EXPECT_EQ(err.status, VESKC_INVALID_ARGUMENT);
    }
    veskc_unpack_options u = unpack_opts();
    u.threads = 100000;
    veskc_error err{};
    EXPECT_EQ(veskc_unpack_create(&u, &err), nullptr);
    EXPECT_EQ(err.status, VESKC_INVALID_ARGUMENT);
    // A struct from a later header: unknown fields must be 0.
    struct Later {
        // The known struct comes first, so its address is also that of the larger one, and
        // struct_size tells the library that more fields follow. Zero in them means the caller
        // asks for nothing new. A nonzero value is refused, because ignoring it would drop a
        // setting the caller relies on.
        veskc_unpack_options known;
        std::uint64_t extra;
    } later{};
    veskc_unpack_options_init(&later.known);
    later.known.struct_size = sizeof later;
    const Bytes c = compress(data, nullptr);
    EXPECT_EQ(veskc_verify(c.data(), c.size(), &later.known, nullptr), VESKC_OK);
    later.extra = 1;
    EXPECT_EQ(veskc_verify(c.data(), c.size(), &later.known, &err), VESKC_INVALID_ARGUMENT);
}

TEST(Capi, StatusesVersionsAndDefaults) {
    // Counts on the status values being consecutive. A gap, or a status without a name, would give
    // "unknown status", which lacks the prefix and fails.
    for (int s = VESKC_OK; s <= VESKC_INTERNAL; ++s) {
        const std::string name = veskc_status_name(static_cast<veskc_status>(s));
        EXPECT_EQ(name.rfind("VESKC_", 0), 0u) << s;
    }
    EXPECT_STREQ(veskc_status_name(static_cast<veskc_status>(99)), "unknown status");
    EXPECT_EQ(veskc_version_number(), unsigned(VESKC_VERSION_NUMBER));
    EXPECT_EQ(std::string(veskc_version_string()), std::to_string(VESKC_VERSION_MAJOR) + "." +
                                                       std::to_string(VESKC_VERSION_MINOR) + "." +
                                                       std::to_string(VESKC_VERSION_PATCH));
    EXPECT_EQ(veskc_format_version(), 4);
    // The defaults documented in the header.
    veskc_pack_options p;
    veskc_pack_options_init(&p);
    EXPECT_EQ(p.struct_size, sizeof p);
    EXPECT_EQ(p.level, 3);
    EXPECT_EQ(p.transform, unsigned(VESKC_TRANSFORM_AUTO));
    EXPECT_EQ(p.int_width, 0u);
    EXPECT_EQ(p.block_size, 32 * kMiB);
    EXPECT_EQ(p.max_entries, 254u);
    EXPECT_EQ(p.sample_bytes, 4 * kMiB);
    veskc_unpack_options u;
    veskc_unpack_options_init(&u);
    EXPECT_EQ(u.memory_limit, 768 * kMiB);
    // Zero means no cap, not a cap of nothing.
    EXPECT_EQ(u.max_output, 0u);
}

// --- contexts that failed -------------------------------------------------

TEST(Capi, AFailedContextStaysFailed) {
    const Bytes data = sample_text(3 * kMiB);
    const veskc_pack_options po = pack_opts();
    Bytes bad = compress(data, &po);
    // Byte 106: past the 16-byte container header and the 40-byte block header, 50 bytes into the
    // first frame.
    bad[16 + 40 + 50] ^= 0x10;  // block 0's frame
    veskc_unpack_ctx* u = veskc_unpack_create(nullptr, nullptr);
    Bytes out(1 << 16);
    veskc_in in{bad.data(), bad.size(), 0};
    veskc_out o{out.data(), out.size(), 0};
    const veskc_status first = veskc_unpack_stream(u, &in, &o, VESKC_END, nullptr);
    EXPECT_EQ(first, VESKC_CORRUPT);
    const std::string message = veskc_unpack_ctx_error(u);
    EXPECT_NE(message.find("block 0"), std::string::npos) << message;
    const Bytes good = compress(data, &po);
    veskc_in again{good.data(), good.size(), 0};
    // A good container does not revive the context: it repeats the first status and message. The
    // way on is to free it and create another.
    EXPECT_EQ(veskc_unpack_stream(u, &again, &o, VESKC_END, nullptr), first);
    EXPECT_EQ(veskc_unpack_ctx_error(u), message);
    veskc_unpack_free(u);

    // A bad call ends a packing context too.
    veskc_pack_ctx* p = veskc_pack_create(&po, nullptr);
    veskc_in pin{data.data(), 100, 0};
    // Null with a size of 10 claims room that is not there. Although this is the caller's mistake
    // and not bad data, it ends the context, so the correct call below gets the same refusal.
    veskc_out bad_out{nullptr, 10, 0};
    EXPECT_EQ(veskc_pack_stream(p, &pin, &bad_out, VESKC_CONTINUE, nullptr),
              VESKC_INVALID_ARGUMENT);
    const std::string pack_message = veskc_pack_ctx_error(p);
    EXPECT_FALSE(pack_message.empty());
    veskc_out fine{out.data(), out.size(), 0};
    EXPECT_EQ(veskc_pack_stream(p, &pin, &fine, VESKC_END, nullptr), VESKC_INVALID_ARGUMENT);
    EXPECT_EQ(veskc_pack_ctx_error(p), pack_message);
    veskc_pack_free(p);

    // CONTINUE after END, and input after the end.
    veskc_unpack_ctx* u2 = veskc_unpack_create(nullptr, nullptr);
    // Ten bytes are less than the 16-byte header, so with END the container is cut short, while
    // with CONTINUE the same bytes are merely a beginning.
    veskc_in part{good.data(), 10, 0};
    EXPECT_EQ(veskc_unpack_stream(u2, &part, &fine, VESKC_END, nullptr), VESKC_TRUNCATED);
    veskc_unpack_free(u2);
    veskc_unpack_ctx* u3 = veskc_unpack_create(nullptr, nullptr);
    veskc_in none{nullptr, 0, 0};
    veskc_out room{out.data(), out.size(), 0};
    EXPECT_EQ(veskc_unpack_stream(u3, &part, &room, VESKC_CONTINUE, nullptr), VESKC_OK);
    EXPECT_EQ(part.pos, 10u);
    // 5 is neither CONTINUE nor END. The valid END that follows is refused as well, since the bad
    // flag has ended the context.
    EXPECT_EQ(veskc_unpack_stream(u3, &none, &room, 5, nullptr), VESKC_INVALID_ARGUMENT);
    EXPECT_EQ(veskc_unpack_stream(u3, &none, &room, VESKC_END, nullptr), VESKC_INVALID_ARGUMENT);
    veskc_unpack_free(u3);
    veskc_pack_ctx* p2 = veskc_pack_create(nullptr, nullptr);
    veskc_in empty{nullptr, 0, 0};
    size_t pending = 0;
    do {
        // The output is thrown away, so the same room is offered again each time. The context has
        // ended only when END was given and nothing is pending, which makes the input below count
        // as late.
        room.pos = 0;
        ASSERT_EQ(veskc_pack_stream(p2, &empty, &room, VESKC_END, &pending), VESKC_OK);
    } while (pending != 0);
    // A finished packer does not start a second container by itself; that takes a new context.
    veskc_in late{data.data(), 5, 0};
    EXPECT_EQ(veskc_pack_stream(p2, &late, &room, VESKC_END, nullptr), VESKC_INVALID_ARGUMENT);
    EXPECT_NE(std::string(veskc_pack_ctx_error(p2)).find("after the end"), std::string::npos);
    veskc_pack_free(p2);
}

// --- threads --------------------------------------------------------------

TEST(Capi, ContextsOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::vector<Bytes> inputs;
    std::vector<Bytes> containers;
    const veskc_pack_options po = pack_opts(0, kMiB, 2);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets its own seed and length, so output that crossed over from another
        // context would not match. The expected containers are made here, before any thread
        // starts.
        inputs.push_back(sample_text(2 * kMiB + std::size_t(t) * 1000, unsigned(t)));
        containers.push_back(compress(inputs.back(), &po));
    }
    // Each thread writes only its own element, so no lock is needed. Results are counted here and
    // checked after the join.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run; the
        // vectors are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            const veskc_unpack_options uo = unpack_opts(2);
            for (int round = 0; round < 2; ++round) {
                if (stream_pack(inputs[t], &po, unsigned(t + round)) != containers[t]) {
                    ++failures[t];
                }
                const Outcome out = stream_unpack(containers[t], &uo, unsigned(t * 7 + round));
                if (out.status != VESKC_OK || out.bytes != inputs[t]) ++failures[t];
                veskc_range* r = veskc_range_open_memory(containers[t].data(), containers[t].size(),
                                                         &uo, nullptr);
                Bytes piece_out(5000);
                size_t got = 0;
                // The order guards the later steps: no read without a reader, and no comparison
                // unless the read succeeded. The range spans the border between the first two
                // blocks.
                if (r == nullptr ||
                    veskc_range_read(r, kMiB - 100, piece_out.data(), piece_out.size(), &got) !=
                        VESKC_OK ||
                    !std::equal(piece_out.begin(), piece_out.end(),
                                inputs[t].begin() + long(kMiB - 100))) {
                    ++failures[t];
                }
                veskc_range_free(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace

// Containers one after another read as one by every path of the interface.
TEST(Capi, ContainersOneAfterAnotherReadAsOne) {
    const veskc_pack_options text = pack_opts(0, kMiB);
    const veskc_pack_options ints = pack_opts(8, kMiB);
    // The members differ in width and options, and one is empty, so nothing learned from one
    // member may be carried into the next. Null options give 32 MiB blocks, so block sizes differ
    // as well.
    const std::vector<std::pair<Bytes, const veskc_pack_options*>> parts = {
        {sample_text(2 * kMiB + 5), &text},
        {Bytes{}, nullptr},
        {sample_ints(300'000, 8), &ints},
        {sample_text(999, 3), nullptr},
    };
    Bytes joined, whole;
    for (const auto& [data, options] : parts) {
        const Bytes c = compress(data, options);
        // Plain concatenation: no joining step or outer header is involved.
        joined.insert(joined.end(), c.begin(), c.end());
        whole.insert(whole.end(), data.begin(), data.end());
    }
    const veskc_unpack_options uo = unpack_opts();
    const Outcome at_once = decompress(joined, &uo);
    ASSERT_EQ(at_once.status, VESKC_OK) << at_once.message;
    EXPECT_EQ(at_once.bytes, whole);
    veskc_error err{};
    EXPECT_EQ(veskc_verify(joined.data(), joined.size(), &uo, &err), VESKC_OK) << err.message;
    for (unsigned seed : {6u, 7u}) {
        const Outcome streamed = stream_unpack(joined, &uo, seed);
        ASSERT_EQ(streamed.status, VESKC_OK) << streamed.message;
        EXPECT_EQ(streamed.bytes, whole);
    }

    veskc_range* r =
        veskc_range_open(read_vector, const_cast<Bytes*>(&joined), joined.size(), nullptr, &err);
    ASSERT_NE(r, nullptr) << err.message;
    veskc_container_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(veskc_range_info(r, &info), VESKC_OK);
    // The empty container counts as a member although it adds neither text nor blocks.
    EXPECT_EQ(info.members, parts.size());
    EXPECT_EQ(info.original_bytes, whole.size());
    EXPECT_EQ(info.container_bytes, joined.size());
    std::vector<std::uint64_t> members;
    // Block numbers run on across members, so `member` is what tells them apart. The text of 2 MiB
    // + 5 gives blocks of 1 MiB, 1 MiB and 5 bytes.
    for (std::uint64_t b = 0; b < info.blocks; ++b) {
        veskc_block_info block{};
        block.struct_size = sizeof block;
        ASSERT_EQ(veskc_range_block(r, b, &block), VESKC_OK) << veskc_range_error(r);
        members.push_back(block.member);
    }
    // Three blocks of text, one of 8-byte ints and one of text: the empty
    // member has none.
    EXPECT_EQ(members, (std::vector<std::uint64_t>{0, 0, 0, 2, 3}));
    std::mt19937_64 rng(9);
    Bytes out;
    for (int i = 0; i < 200; ++i) {
        // Offsets lie in the joined text and reads may cross members. For instance, 1000 bytes
        // from 2,097,000 take 152 bytes from block 1, the 5 bytes of block 2 and 843 bytes of the
        // integers, passing over the empty member.
        const std::uint64_t offset = rng() % whole.size();
        const std::size_t len = rng() % 400'000;
        out.assign(len, 0);
        size_t got = 0;
        ASSERT_EQ(veskc_range_read(r, offset, out.data(), len, &got), VESKC_OK)
            << veskc_range_error(r);
        ASSERT_EQ(got, std::min<std::size_t>(len, whole.size() - offset));
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + long(got), whole.begin() + long(offset)));
    }
    veskc_range_free(r);

    // What follows the last member is refused by every path.
    joined.push_back('x');
    EXPECT_EQ(decompress(joined, &uo).status, VESKC_CORRUPT);
    EXPECT_EQ(stream_unpack(joined, &uo, 8).status, VESKC_CORRUPT);
}
