#include "stx/decode/decode.hpp"

#include <cstring>

#include "stx/decode/body_decode.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

vesk_status decode_stream(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                          std::size_t output_len, const BodyKernel& kernel) noexcept {
    StreamHeader header;
    if (!read_header(input, input_len, header)) return STATUS_MALFORMED_INPUT;
    // The text is built aside so that a failure leaves `output` untouched.
    HeapArray<std::uint8_t> text(output_len);
    InlineEscapeCodes codes{input, input_len};
    if (!decode_body(input, input_len, header, text.data(), output_len, codes, kernel)) {
        return STATUS_MALFORMED_INPUT;
    }
    if (output_len != 0) std::memcpy(output, text.data(), output_len);
    return STATUS_OK;
}

vesk_status split_channels(const std::uint8_t* input, std::size_t input_len, std::uint8_t* main_out,
                           std::size_t main_cap, std::size_t* main_len, std::uint8_t* index_out,
                           std::size_t index_cap, std::size_t* index_len) noexcept {
    StreamHeader header;
    if (!read_header(input, input_len, header)) return STATUS_MALFORMED_INPUT;

    HeapArray<std::uint8_t> main_channel(input_len);
    HeapVector<std::uint8_t> index_channel;
    std::memcpy(main_channel.data(), input, header.body_offset);
    std::size_t main_size = header.body_offset;
    std::size_t position = header.body_offset;
    while (position < input_len) {
        const void* found = std::memchr(input + position, kEscapeByte, input_len - position);
        // The escape byte itself stays in the main channel.
        const std::size_t run_end =
            found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - input) + 1
                  : input_len;
        std::memcpy(main_channel.data() + main_size, input + position, run_end - position);
        main_size += run_end - position;
        if (found == nullptr) break;
        if (run_end == input_len) return STATUS_MALFORMED_INPUT;
        const std::uint8_t code = input[run_end];
        if (code != kLiteralEscapeCode && code >= header.entry_count) return STATUS_MALFORMED_INPUT;
        index_channel.push_back(code);
        position = run_end + 1;
    }

    if (main_size > main_cap || index_channel.size() > index_cap) return STATUS_OUTPUT_TOO_SMALL;
    std::memcpy(main_out, main_channel.data(), main_size);
    if (!index_channel.empty()) std::memcpy(index_out, index_channel.data(), index_channel.size());
    *main_len = main_size;
    *index_len = index_channel.size();
    return STATUS_OK;
}

vesk_status decode_channels(const std::uint8_t* main_channel, std::size_t main_len,
                            const std::uint8_t* index_channel, std::size_t index_len,
                            std::uint8_t* output, std::size_t output_len,
                            const BodyKernel& kernel) noexcept {
    StreamHeader header;
    if (!read_header(main_channel, main_len, header)) return STATUS_MALFORMED_INPUT;
    HeapArray<std::uint8_t> text(output_len);
    ChannelEscapeCodes codes{index_channel, index_len};
    if (!decode_body(main_channel, main_len, header, text.data(), output_len, codes, kernel) ||
        codes.used != index_len) {
        return STATUS_MALFORMED_INPUT;
    }
    if (output_len != 0) std::memcpy(output, text.data(), output_len);
    return STATUS_OK;
}

}  // namespace vesk::stx
