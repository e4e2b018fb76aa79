// The HDF5 plugin's chunk format. Taken as a stored chunk, any bytes are
// refused or decoded without a read or write past a buffer, and what decodes
// stores again as a chunk that decodes to the same bytes. Taken as a chunk's
// data, any bytes at each width store and decode back unchanged.
#include <cstring>
#include <vector>

#include "chunk.hpp"
#include "fuzz_support.hpp"

using namespace vesk_fuzz;
namespace h5 = vesk::h5;

namespace {

// Stores `data` at `width` and checks that it decodes back.
void round_trip(std::span<const std::uint8_t> data, unsigned width) {
    std::vector<std::uint8_t> stored(h5::encoded_bound(data.size()));
    std::size_t size = h5::encode_chunk(data, width, 1, stored.data());
    GuardedBuffer chunk(stored.data(), size);
    VESK_FUZZ_ASSERT(h5::decoded_length({chunk.data(), size}) == data.size());
    GuardedBuffer back(data.size());
    h5::decode_chunk({chunk.data(), size}, back.data());
    VESK_FUZZ_ASSERT(data.empty() || std::memcmp(back.data(), data.data(), data.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    auto mode = static_cast<unsigned>(reader.take_u64(1));
    GuardedBuffer input(reader.rest(), reader.rest_size());
    std::span<const std::uint8_t> bytes(input.data(), input.size());
    if ((mode & 1) == 0) {
        static constexpr unsigned kWidths[] = {2, 4, 8};
        round_trip(bytes, kWidths[(mode >> 1) % 3]);
        return 0;
    }
    std::size_t length = 0;
    try {
        length = h5::decoded_length(bytes);
    } catch (const h5::ChunkError&) {
        return 0;
    }
    // A header may claim up to 4 GiB before the frame proves it; the plugin
    // compares the claim with the dataset's chunk size first.
    if (length > GuardedBuffer::kSlotCapacity) return 0;
    GuardedBuffer out(length);
    try {
        h5::decode_chunk(bytes, out.data());
    } catch (const h5::ChunkError&) {
        return 0;
    }
    round_trip({out.data(), length}, bytes[4]);
    return 0;
}
