#include "stx/decode/decode.hpp"

#include <cstring>

#include "common/fatal.hpp"
#include "stx/decode/body_decode.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

// Each of these counts the body before it writes anything: a stream that is
// broken, or that decodes to any other length than stated, leaves the host's
// buffers untouched, and no stated length, however large, asks for memory.
// Once counted, the body decodes straight into the host's buffer and cannot
// fail.

vesk_status decode_stream(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                          std::size_t output_len, const BodyKernel& kernel,
                          const BodyCountKernel& counter) noexcept {
    StreamHeader header;
    if (!read_header(input, input_len, header)) return STATUS_MALFORMED_INPUT;
    const std::size_t body_len = input_len - header.body_offset;
    const BodyTally tally =
        counter.inline_body(input + header.body_offset, body_len, code_lengths(header));
    if (tally.broken || decoded_length(body_len, tally) != output_len) {
        return STATUS_MALFORMED_INPUT;
    }
    InlineEscapeCodes codes{input, input_len};
    VESK_CHECK(decode_body(input, input_len, header, output, output_len, codes, kernel));
    return STATUS_OK;
}

vesk_status split_channels(const std::uint8_t* input, std::size_t input_len, std::uint8_t* main_out,
                           std::size_t main_cap, std::size_t* main_len, std::uint8_t* index_out,
                           std::size_t index_cap, std::size_t* index_len,
                           const BodyCountKernel& counter) noexcept {
    StreamHeader header;
    if (!read_header(input, input_len, header)) return STATUS_MALFORMED_INPUT;
    const std::uint8_t* const body = input + header.body_offset;
    const std::size_t body_len = input_len - header.body_offset;
    const BodyTally tally = counter.inline_body(body, body_len, code_lengths(header));
    if (tally.broken) return STATUS_MALFORMED_INPUT;
    // One code per escape leaves the stream for the index channel.
    const std::size_t index_size = tally.escapes;
    const std::size_t main_size = input_len - index_size;
    if (main_size > main_cap || index_size > index_cap) return STATUS_OUTPUT_TOO_SMALL;
    std::memcpy(main_out, input, header.body_offset);
    counter.split(body, body_len, index_size, main_out + header.body_offset, index_out);
    *main_len = main_size;
    *index_len = index_size;
    return STATUS_OK;
}

vesk_status decode_channels(const std::uint8_t* main_channel, std::size_t main_len,
                            const std::uint8_t* index_channel, std::size_t index_len,
                            std::uint8_t* output, std::size_t output_len, const BodyKernel& kernel,
                            const BodyCountKernel& counter) noexcept {
    StreamHeader header;
    if (!read_header(main_channel, main_len, header)) return STATUS_MALFORMED_INPUT;
    // One code per escape byte, each naming a target.
    const std::size_t body_len = main_len - header.body_offset;
    const std::size_t escapes = counter.escape_bytes(main_channel + header.body_offset, body_len);
    if (escapes != index_len) return STATUS_MALFORMED_INPUT;
    const BodyTally tally = counter.codes(index_channel, index_len, code_lengths(header));
    if (tally.broken || body_len - escapes + tally.target_bytes != output_len) {
        return STATUS_MALFORMED_INPUT;
    }
    ChannelEscapeCodes codes{index_channel, index_len};
    VESK_CHECK(decode_body(main_channel, main_len, header, output, output_len, codes, kernel) &&
               codes.used == index_len);
    return STATUS_OK;
}

}  // namespace vesk::stx
