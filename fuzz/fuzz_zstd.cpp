// The Zstandard-driven decoder over the real Zstandard library, with a
// fuzzer-chosen chunk size: over frames made from the fuzz bytes (whose
// verdict must be the one-shot decoder's) and over the raw fuzz bytes.
#include <zstd.h>

#include <vector>

#include "fuzz_decoders.hpp"
#include "zstd_host.hpp"

using namespace vesk_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::size_t output_len = reader.take_u64(2) % (32 * size + 64);
    const std::size_t mode = reader.take_u64(1);
    const std::size_t chunk_choice = reader.take_u64(2);
    // Mostly small chunks, where the cuts fall inside units; now and then the
    // largest allowed.
    const std::size_t chunk_size = (mode & 0x80) ? (std::size_t{1} << 24) : chunk_choice % 300 + 1;
    const std::uint8_t* bytes = reader.rest();
    const std::size_t length = reader.rest_size();

    GuardedBuffer output(output_len);
    std::vector<std::uint8_t> expected(output_len + 1);
    if (mode & 1) {
        // Raw bytes as the frame, with a fuzzer-chosen stream length.
        GuardedBuffer input(bytes, length);
        const vesk_status status = vesk_test::zstd_host_decode(
            input.data(), length, chunk_choice, output.data(), output_len, chunk_size);
        VESK_FUZZ_ASSERT(status == STATUS_OK || status == STATUS_MALFORMED_INPUT ||
                         status == STATUS_DECOMPRESSOR_FAILED);
        return 0;
    }

    std::vector<std::uint8_t> frame;
    const std::size_t frame_len = compress_frame(bytes, length, frame);
    // A stated stream length one off either way must fail.
    const std::size_t stx_len = length + ((mode >> 1) % 3) - 1;
    GuardedBuffer input(frame.data(), frame_len);
    const vesk_status status = vesk_test::zstd_host_decode(input.data(), frame_len, stx_len,
                                                           output.data(), output_len, chunk_size);
    const vesk_status one_shot = vesk_structured_text_decode(
        bytes == nullptr ? expected.data() : bytes, length, expected.data(), output_len);
    if (stx_len != length) {
        VESK_FUZZ_ASSERT(status == STATUS_MALFORMED_INPUT);
    } else {
        VESK_FUZZ_ASSERT(status == one_shot);
        if (status == STATUS_OK && output_len != 0) {
            VESK_FUZZ_ASSERT(std::memcmp(output.data(), expected.data(), output_len) == 0);
        }
    }
    return 0;
}
