// The streaming decoder fed in fuzzer-chosen pieces (0 and 1 bytes included):
// per update, nothing is written past the decoded length or the capacity;
// at the end, the verdict and the text are the one-shot decoder's.
#include <vector>

#include "fuzz_support.hpp"
#include "stx/decode/stream_decoder.hpp"
#include "vesk_native.h"

using namespace vesk_fuzz;

namespace {

constexpr std::uint8_t kUnwritten = 0xC3;

// Sizes 0, 1, 2 and small ones often, now and then the rest of the input.
std::size_t next_piece(std::uint64_t& state, std::size_t left) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t pick = state % 16;
    if (pick < 3) return pick < left ? pick : left;
    if (pick == 15) return left;
    const std::size_t size = (state >> 8) % 80;
    return size < left ? size : left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    const std::size_t cap_choice = reader.take_u64(1);
    std::uint64_t piece_state = reader.take_u64(4) | 1;
    // Usually room for the whole text; sometimes less, which must fail.
    const std::size_t output_cap =
        (cap_choice & 1) ? output_len - (cap_choice >> 1) % (output_len + 1) : output_len;
    GuardedBuffer stream(reader.rest(), reader.rest_size());

    GuardedBuffer output(output_cap);
    output.fill(kUnwritten);
    vesk::stx::StreamDecoder decoder(output_len);
    bool failed = false;
    std::size_t position = 0;
    while (true) {
        const std::size_t piece = next_piece(piece_state, stream.size() - position);
        GuardedBuffer chunk(stream.data() + position, piece);
        const std::size_t before = decoder.decoded_length();
        const bool fed = decoder.feed(chunk.data(), piece, output.data(), output_cap);
        const std::size_t after = decoder.decoded_length();
        VESK_FUZZ_ASSERT(after >= before && after <= output_cap && after <= output_len);
        // A failed decoder stays failed, also for an empty piece.
        VESK_FUZZ_ASSERT(!(failed && fed));
        failed = failed || !fed;
        // The bytes just past the decoded prefix are still unwritten.
        for (std::size_t i = after; i < output_cap && i < after + 64; ++i) {
            VESK_FUZZ_ASSERT(output.data()[i] == kUnwritten);
        }
        position += piece;
        if (position == stream.size() && piece == 0) break;
    }
    for (std::size_t i = decoder.decoded_length(); i < output_cap; ++i) {
        VESK_FUZZ_ASSERT(output.data()[i] == kUnwritten);
    }

    const vesk_status finished = decoder.check_finished();
    VESK_FUZZ_ASSERT(finished == decoder.check_finished());
    std::vector<std::uint8_t> expected(output_len + 1);
    const vesk_status one_shot =
        vesk_structured_text_decode(stream.data(), stream.size(), expected.data(), output_len);
    if (output_cap < output_len) {
        VESK_FUZZ_ASSERT(finished == STATUS_MALFORMED_INPUT);
    } else {
        VESK_FUZZ_ASSERT(finished == one_shot);
        if (one_shot == STATUS_OK && output_len != 0) {
            VESK_FUZZ_ASSERT(std::memcmp(output.data(), expected.data(), output_len) == 0);
        }
    }
    return 0;
}
