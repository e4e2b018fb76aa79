/*
 * Turns a block's frame back into text by one of three routes, picked from the two headers: an stx
 * stream decoded straight into the text, filtered ints restored by way of planes_, or plain zstd
 * output. The routes meet again at the optional hash check.
 */
#include "block_decode.hpp"

#include <string>

#include "int_filter.hpp"

namespace vesk::container::detail {

void BlockDecoder::decode(const BlockHeader& h, const FileHeader& file,
                          std::span<const std::uint8_t> frame, Buffer& text, bool checksum) {
    text.resize(h.text_len);
    decode(h, file, frame, text.data(), checksum);
}

void BlockDecoder::decode(const BlockHeader& h, const FileHeader& file,
                          std::span<const std::uint8_t> frame, std::uint8_t* text, bool checksum) {
    if (!zstd_) zstd_ = std::make_unique<Decompressor>();
    Decompressor& zstd = *zstd_;
    check_frame(frame, h.stream_len);
    if (h.transformed && file.mode == Mode::text) {
        std::string complaint;
        // Only stx_decode is handed complaint, so a failure of stx_decode_whole leaves it empty
        // and is reported through its status.
        vesk_status status =
            h.stream_len <= kWholeStream
                ? zstd.stx_decode_whole(frame, h.stream_len, text, h.text_len)
                : zstd.stx_decode(frame, h.stream_len, text, h.text_len, complaint);
        if (status != STATUS_OK) {
            corrupt(complaint.empty() ? "the frame does not decode to its recorded lengths (" +
                                            status_text(status) + ")"
                                      : complaint);
        }
    } else if (h.transformed) {
        planes_.resize(h.stream_len);
        zstd.decompress(frame, planes_.data(), h.stream_len);
        inverse_int_filter(file.int_width, file.split_words, {planes_.data(), planes_.size()},
                           text);
    } else {
        zstd.decompress(frame, text, h.text_len);
    }
    // The encoder hashes its input before any transform, so this also covers the inverse filter;
    // on a mismatch, text has already been overwritten.
    if (checksum && xxh3({text, h.text_len}) != h.text_hash) corrupt("text checksum mismatch");
}

}  // namespace vesk::container::detail
