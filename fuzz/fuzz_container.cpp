// The container reader over whole containers (every version) from memory:
// it either gives bytes back or throws vesk::container::Error, and it gives
// the same verdict and bytes whether the data comes at once or in small
// pieces, on one thread or two. What it accepts, the index listing agrees
// with, range reads give the same bytes, and packing it again gives it back.
// Range reads over any input, valid or not, either return or throw Error.
#include <cstring>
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

// A few ranges through the index: the start, one picked by `choice`, the
// last byte and past the end. Returns false when the reader refused.
bool read_ranges(const std::uint8_t* data, std::size_t size, std::uint64_t choice,
                 const Outcome& whole) {
    auto source = vc::memory_source({data, size});
    try {
        vc::RangeReader reader(*source, {});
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
        return true;
    } catch (const vc::Error&) {
        return false;
    }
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
    const bool ranges_read = read_ranges(input.data(), length, choice, whole);
    if (!whole.ok) return 0;
    VESK_FUZZ_ASSERT(ranges_read);
    VESK_FUZZ_ASSERT(whole.bytes == pieces.bytes);

    auto source = vc::memory_source({input.data(), length});
    std::uint64_t listed_bytes = 0;
    vc::ContainerInfo info =
        vc::list(*source, [&](const vc::BlockInfo& block) { listed_bytes += block.text_bytes; });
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
