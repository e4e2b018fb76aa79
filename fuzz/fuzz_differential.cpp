// Arbitrary bytes and lengths: the one-shot, channel, streaming and
// compressed-stream decoders give the same verdict, and the same text on
// success.
#include "fuzz_decoders.hpp"

using namespace vesk_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    const std::uint64_t piece_seed = reader.take_u64(2);
    const std::size_t chunk_size = reader.take_u64(2) % 4096 + 1;
    const AllVerdicts all =
        decode_all_ways(reader.rest(), reader.rest_size(), output_len, piece_seed, chunk_size);
    VESK_FUZZ_ASSERT(all.one_shot.status == STATUS_OK ||
                     all.one_shot.status == STATUS_MALFORMED_INPUT);
    VESK_FUZZ_ASSERT(same(all.one_shot, all.channels));
    VESK_FUZZ_ASSERT(same(all.one_shot, all.streaming));
    VESK_FUZZ_ASSERT(same(all.one_shot, all.compressed));
    return 0;
}
