// One-shot decode of arbitrary bytes with a fuzzer-chosen text length: a
// status always, output written only on success.
#include "fuzz_support.hpp"
#include "vesk_native.h"

using namespace vesk_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    // Texts run to at most 32 times their stream; longer lengths only fail.
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    GuardedBuffer stream(reader.rest(), reader.rest_size());
    GuardedBuffer output(output_len);
    output.fill(0xA5);
    const vesk_status status =
        vesk_structured_text_decode(stream.data(), stream.size(), output.data(), output_len);
    VESK_FUZZ_ASSERT(status == STATUS_OK || status == STATUS_MALFORMED_INPUT);
    if (status != STATUS_OK) {
        for (std::size_t i = 0; i < output_len; ++i) VESK_FUZZ_ASSERT(output.data()[i] == 0xA5);
    }
    return 0;
}
