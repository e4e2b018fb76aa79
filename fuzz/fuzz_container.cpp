// The container reader over whole containers (every version) from memory:
// it either gives bytes back or throws vesk::container::Error, and it gives
// the same verdict and bytes whether the data comes at once or in small
// pieces, on one thread or two. What it accepts, the index listing agrees
// with, range reads give the same bytes, and packing it again gives it back;
// what the listing accepts and range reads decode block by block, it accepts.
// Range reads over any input, valid or not, either return or throw Error.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vesk_container.hpp"

using namespace vesk_fuzz;
namespace vc = vesk::container;

namespace {

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> bytes;
};

// Reads everything, in pieces of `piece` bytes at most when it is not 0.
Outcome unpack(const std::uint8_t* data, std::size_t size, unsigned threads, std::size_t piece) {
    Outcome out;
    std::size_t at = 0;
    auto source = piece == 0 ? vc::memory_source({data, size})
                             : vc::callback_source([&](std::uint8_t* to, std::size_t cap) {
                                   std::size_t n = std::min({cap, piece, size - at});
                                   if (n != 0) std::memcpy(to, data + at, n);
                                   at += n;
                                   return n;
                               });
    auto sink = vc::memory_sink(out.bytes);
    vc::UnpackOptions options;
    options.threads = threads;
    try {
        vc::unpack(*source, *sink, options);
        out.ok = true;
    } catch (const vc::Error& e) {
        out.error = e.what();
    }
    return out;
}

// What reading through the index made of the input.
struct ThroughIndex {
    bool opened = false;         // the header, the footer and the index passed
    vc::ErrorKind refusal = {};  // when not opened
    bool read = false;           // and every range and block read without a fault
    bool every_frame = false;    // and that decoded every frame the container has
};

// A few ranges through the index: the start, one picked by `choice`, the
// last byte and past the end; then every block in order.
ThroughIndex read_ranges(const std::uint8_t* data, std::size_t size, std::uint64_t choice,
                         const Outcome& whole) {
    ThroughIndex through;
    auto source = vc::memory_source({data, size});
    std::unique_ptr<vc::RangeReader> opened;
    try {
        opened = std::make_unique<vc::RangeReader>(*source, vc::UnpackOptions{});
    } catch (const vc::Error& e) {
        through.refusal = e.kind();
        return through;
    }
    through.opened = true;
    vc::RangeReader& reader = *opened;
    try {
        const std::uint64_t total = reader.size();
        if (whole.ok) VESK_FUZZ_ASSERT(total == whole.bytes.size());
        const std::uint64_t picked = total == 0 ? 0 : (choice >> 8) % total;
        const std::uint64_t ranges[][2] = {{0, 100},
                                           {picked, (choice >> 40) % 70000},
                                           {total == 0 ? 0 : total - 1, 2},
                                           {total + 5, 10}};
        std::vector<std::uint8_t> out;
        for (const auto& r : ranges) {
            out.assign(static_cast<std::size_t>(r[1]), 0);
            std::size_t n = reader.read(r[0], out.data(), out.size());
            std::uint64_t expected =
                r[0] >= total ? 0 : std::min<std::uint64_t>(r[1], total - r[0]);
            VESK_FUZZ_ASSERT(n == expected);
            if (whole.ok && n != 0) {
                VESK_FUZZ_ASSERT(std::memcmp(out.data(), whole.bytes.data() + r[0], n) == 0);
            }
        }
        for (std::uint64_t at = 0; at < total;) {
            std::span<const std::uint8_t> chunk = reader.chunk_at(at);
            VESK_FUZZ_ASSERT(!chunk.empty());
            if (whole.ok) {
                VESK_FUZZ_ASSERT(std::memcmp(chunk.data(), whole.bytes.data() + at, chunk.size()) ==
                                 0);
            }
            at += chunk.size();
        }
        through.read = true;
        // An empty version-1 container still has a frame, which no range
        // touches.
        through.every_frame = total != 0 || reader.info().version != 1;
    } catch (const vc::Error&) {
    }
    return through;
}

// The listing from the index: its verdict, and the text its blocks hold.
bool listed(const std::uint8_t* data, std::size_t size, vc::ContainerInfo& info,
            std::uint64_t& block_bytes) {
    auto source = vc::memory_source({data, size});
    try {
        info =
            vc::list(*source, [&](const vc::BlockInfo& block) { block_bytes += block.text_bytes; });
        return true;
    } catch (const vc::Error&) {
        return false;
    }
}

// Whether the listing read through finds a version-1 container among others.
bool walked_has_joined_version1(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto stream = vc::callback_source([&](std::uint8_t* out, std::size_t cap) {
        std::size_t n = std::min(cap, size - at);
        std::memcpy(out, data + at, n);
        at += n;
        return n;
    });
    bool version1 = false;
    vc::ContainerInfo all = vc::list(*stream, {}, [&](const vc::ContainerInfo& member) {
        version1 = version1 || member.version == 1;
    });
    return version1 && all.members > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::uint64_t choice = reader.take_u64(1);
    const std::uint8_t* bytes = reader.rest();
    const std::size_t length = reader.rest_size();
    GuardedBuffer input(bytes, length);

    const Outcome whole = unpack(input.data(), length, 1, 0);
    const Outcome pieces = unpack(input.data(), length, (choice & 1) ? 2 : 1, choice % 7 + 1);
    VESK_FUZZ_ASSERT(whole.ok == pieces.ok && whole.error == pieces.error);
    const ThroughIndex through = read_ranges(input.data(), length, choice, whole);
    vc::ContainerInfo info;
    std::uint64_t listed_bytes = 0;
    const bool list_ok = listed(input.data(), length, info, listed_bytes);
    // The listing and the range reader read the same header, footer and
    // index; the range reader alone may add its memory limits.
    VESK_FUZZ_ASSERT(list_ok == through.opened ||
                     (list_ok && through.refusal == vc::ErrorKind::limit));
    // The listing reads no block, so it accepts damage inside them that the
    // reader refuses. But once every block was also found and decoded where
    // the index says, whatever else the reader refuses (bytes between the
    // index and the footer, after the footer or after a version-1 frame) the
    // listing must have refused too.
    if (list_ok && through.every_frame) VESK_FUZZ_ASSERT(whole.ok);
    if (!whole.ok) return 0;
    // A version-1 container among others has no footer to be found by from
    // the end: read through only.
    if (!list_ok && walked_has_joined_version1(input.data(), length)) return 0;
    VESK_FUZZ_ASSERT(list_ok && through.read);
    VESK_FUZZ_ASSERT(whole.bytes == pieces.bytes);
    VESK_FUZZ_ASSERT(info.stats.text_bytes == whole.bytes.size());
    VESK_FUZZ_ASSERT(listed_bytes == whole.bytes.size());
    VESK_FUZZ_ASSERT(info.stats.container_bytes == length);

    if (whole.bytes.size() <= 65536) {
        vc::PackOptions options;
        options.mode = info.mode;
        options.int_width = info.int_width;
        options.block_size = vc::kMinBlockSize;
        options.threads = 1;
        VESK_FUZZ_ASSERT(vc::decompress(vc::compress(whole.bytes, options)) == whole.bytes);
    }
    return 0;
}
