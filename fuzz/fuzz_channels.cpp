// Split then channel decode must agree with the one-shot decoder; channel
// decode of arbitrary channel pairs must never misbehave.
#include <vector>

#include "fuzz_support.hpp"
#include "vesk_native.h"

using namespace vesk_fuzz;

namespace {

// Gives each channel and the output a buffer of its own, decodes, and checks the outcome. `text`
// is assigned only on STATUS_OK, so a caller must look at the status before reading it.
vesk_status decode_pair(const std::uint8_t* main_data, std::size_t main_len,
                        const std::uint8_t* index_data, std::size_t index_len,
                        std::size_t output_len, std::vector<std::uint8_t>& text) {
    GuardedBuffer main_channel(main_data, main_len);
    GuardedBuffer index_channel(index_data, index_len);
    GuardedBuffer output(output_len);
    // A known fill lets the failure branch below tell whether the decoder wrote anything.
    output.fill(0x5A);
    const vesk_status status = vesk_structured_text_decode_channels(
        main_channel.data(), main_len, index_channel.data(), index_len, output.data(), output_len);
    VESK_FUZZ_ASSERT(status == STATUS_OK || status == STATUS_MALFORMED_INPUT);
    if (status == STATUS_OK) {
        text.assign(output.data(), output.data() + output_len);
    } else {
        // A refused pair must leave the whole output as it was, with no partial text.
        for (std::size_t i = 0; i < output_len; ++i) VESK_FUZZ_ASSERT(output.data()[i] == 0x5A);
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    // Texts run to at most 32 times their stream; longer lengths only fail.
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    const bool arbitrary_pair = reader.take_bool();
    const std::size_t split_at = reader.take_u64(2);
    const std::uint8_t* bytes = reader.rest();
    const std::size_t length = reader.rest_size();

    if (arbitrary_pair) {
        // The modulus is length + 1 so that either channel can be empty: with length 10, a
        // split_at of 25 gives 3 main bytes and 7 index bytes.
        const std::size_t main_len = length == 0 ? 0 : split_at % (length + 1);
        std::vector<std::uint8_t> text;
        decode_pair(bytes, main_len, bytes + main_len, length - main_len, output_len, text);
        return 0;
    }

    GuardedBuffer stream(bytes, length);
    // Anything from 0 to length, so the main channel may run out of room, while the index channel
    // has room for the whole stream.
    const std::size_t main_cap = split_at % (length + 1);
    const std::size_t index_cap = length;
    GuardedBuffer main_out(main_cap), index_out(index_cap);
    std::size_t main_len = 0, index_len = 0;
    const vesk_status split =
        vesk_structured_text_split_channels(stream.data(), length, main_out.data(), main_cap,
                                            &main_len, index_out.data(), index_cap, &index_len);
    VESK_FUZZ_ASSERT(split == STATUS_OK || split == STATUS_MALFORMED_INPUT ||
                     split == STATUS_OUTPUT_TOO_SMALL);

    GuardedBuffer one_shot(output_len);
    const vesk_status expected =
        vesk_structured_text_decode(stream.data(), length, one_shot.data(), output_len);
    if (split == STATUS_MALFORMED_INPUT) {
        VESK_FUZZ_ASSERT(expected == STATUS_MALFORMED_INPUT);
        return 0;
    }
    // Only STATUS_OUTPUT_TOO_SMALL leaves here; it tells nothing about the stream, so there is no
    // verdict to compare.
    if (split != STATUS_OK) return 0;
    VESK_FUZZ_ASSERT(main_len + index_len == length && main_len <= main_cap);
    std::vector<std::uint8_t> text;
    const vesk_status from_channels =
        decode_pair(main_out.data(), main_len, index_out.data(), index_len, output_len, text);
    // Failures must agree too, such as a valid stream decoded with the wrong output_len.
    VESK_FUZZ_ASSERT(from_channels == expected);
    if (expected == STATUS_OK) {
        // An empty vector's data() may be null, so memcmp is skipped for zero length.
        VESK_FUZZ_ASSERT(output_len == 0 ||
                         std::memcmp(text.data(), one_shot.data(), output_len) == 0);
    }
    return 0;
}
