// Encode with fuzzer-chosen limits: the stream is deterministic, the same from
// every build of the body loop the CPU runs, fits the documented capacity
// exactly, and every decoder gives the input back.
#include <cstdint>
#include <vector>

#include "fuzz_decoders.hpp"
#include "stx/encode/encode.hpp"
#include "stx/encode/scan_kernels.hpp"

using namespace vesk_fuzz;

// Encodes one text under fuzzer-chosen limits and holds every later step to that first stream.
// Each supported scan kernel must reproduce it, then a second encode must fill a buffer of exactly
// its length, and one with a byte less must fail. Last, the stream goes through all four decoders,
// which must return the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::size_t entries_choice = reader.take_u64(1);
    // 255 becomes SIZE_MAX, in effect no limit; other values pass as they are, 0 included.
    const std::size_t max_entries = entries_choice == 255 ? SIZE_MAX : entries_choice;
    const std::size_t sample_choice = reader.take_u64(2);
    const std::size_t sample_bytes = sample_choice == 0xFFFF ? SIZE_MAX : sample_choice;
    GuardedBuffer text(reader.rest(), reader.rest_size());
    const std::size_t n = text.size();

    std::size_t escapes = 0;
    for (std::size_t i = 0; i < n; ++i) escapes += text.data()[i] == 0xFF;
    // Each 0xFF byte in the text may cost one byte more: 10 bytes with two 0xFF give 10 + 6 + 2 =
    // 18. For an empty text the bound is 6, so with the check below the stream must be exactly 6
    // bytes.
    const std::size_t bound = n + 6 + escapes;
    GuardedBuffer first(bound);
    std::size_t first_len = 0;
    VESK_FUZZ_ASSERT(vesk_structured_text_encode(text.data(), n, max_entries, sample_bytes,
                                                 first.data(), bound, &first_len) == STATUS_OK);
    VESK_FUZZ_ASSERT(first_len <= bound && first_len >= 6);

    for (const vesk::stx::ScanKernel& kernel : vesk::stx::scan_kernels()) {
        // Running an unsupported kernel could execute instructions this CPU lacks.
        if (!kernel.supported) continue;
        const vesk::stx::OutputBuffer stream = vesk::stx::encode_stream(
            text.data(), n, max_entries, sample_bytes, vesk::stx::BodyTokens::kScan, &kernel);
        VESK_FUZZ_ASSERT(stream.size() == first_len &&
                         std::memcmp(stream.data(), first.data(), first_len) == 0);
    }

    // The same stream again, into a buffer of exactly its length; one byte
    // less is too small and leaves buffer and length alone.
    GuardedBuffer second(first_len);
    std::size_t second_len = 0;
    VESK_FUZZ_ASSERT(vesk_structured_text_encode(text.data(), n, max_entries, sample_bytes,
                                                 second.data(), first_len,
                                                 &second_len) == STATUS_OK);
    VESK_FUZZ_ASSERT(second_len == first_len &&
                     std::memcmp(first.data(), second.data(), first_len) == 0);
    // A marker value, to show that the failing call does not write the length. The capacity
    // first_len - 1 cannot wrap, as first_len is at least 6.
    std::size_t untouched = 12345;
    second.fill(0x77);
    VESK_FUZZ_ASSERT(vesk_structured_text_encode(text.data(), n, max_entries, sample_bytes,
                                                 second.data(), first_len - 1,
                                                 &untouched) == STATUS_OUTPUT_TOO_SMALL);
    VESK_FUZZ_ASSERT(untouched == 12345);
    for (std::size_t i = 0; i < first_len; ++i) VESK_FUZZ_ASSERT(second.data()[i] == 0x77);

    // The limit choices serve again as piece seed and scratch size; the + 1 keeps the scratch size
    // from being 0.
    const AllVerdicts all =
        decode_all_ways(first.data(), first_len, n, sample_choice, entries_choice % 300 + 1);
    for (const DecoderVerdict* verdict :
         {&all.one_shot, &all.channels, &all.streaming, &all.compressed}) {
        // The size is checked first, so the memcmp below cannot read past a shorter text.
        VESK_FUZZ_ASSERT(verdict->status == STATUS_OK && verdict->text.size() == n);
        VESK_FUZZ_ASSERT(n == 0 || std::memcmp(verdict->text.data(), text.data(), n) == 0);
    }
    return 0;
}
