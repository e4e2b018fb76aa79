/*
 * Checks tokens against the byte-class table and parses a stream's header into views of its
 * dictionary entries. The reader walks the length-prefixed entries once, and each must pass the
 * token check before the chains compare it with earlier ones. The caller's header is written only
 * after every check has passed, so a failed read leaves it unchanged.
 */
#include "stx/format.hpp"

#include <cstring>

#include "vesk_native.h"

namespace vesk::stx {

// The header's bound follows from the format: a two-byte reference to the
// longest token.
static_assert(VESK_STRUCTURED_TEXT_MAX_EXPANSION == kMaxTokenLength / 2);

bool is_valid_entry(const std::uint8_t* bytes, std::size_t length) noexcept {
    if (length < kMinTokenLength || length > kMaxTokenLength) return false;
    // Every byte's class, then one test: no branch per byte.
    unsigned classes = detail::kByteClasses[bytes[0]];
    for (std::size_t i = 1; i < length; ++i) {
        // Setting the start bit here leaves that bit to the first byte alone: "a1_" ends at 3 and
        // passes, "1ab" ends at 1 and fails.
        classes &= detail::kByteClasses[bytes[i]] | detail::kTokenStartByte;
    }
    constexpr unsigned kStartThenWords = detail::kWordByte | detail::kTokenStartByte;
    return (classes & kStartThenWords) == kStartThenWords;
}

bool read_header(const std::uint8_t* stream, std::size_t stream_len,
                 StreamHeader& header) noexcept {
    if (stream_len < kHeaderSize) return false;
    if (std::memcmp(stream, kMagic.data(), kMagic.size()) != 0) return false;
    const std::size_t entry_count = (std::size_t{stream[4]} << 8) | stream[5];
    if (entry_count > kMaxEntryCount) return false;
    if (entry_count == 0) {
        header.entry_count = 0;
        header.body_offset = kHeaderSize;
        header.entries = HeapArray<EntryView>();
        return true;
    }

    HeapArray<EntryView> entries(entry_count);
    std::size_t position = kHeaderSize;
    EntryChains chains;
    for (std::size_t index = 0; index < entry_count; ++index) {
        // Length byte and extent are checked before any token byte is read.
        if (position >= stream_len) return false;
        const std::size_t length = stream[position];
        // Position is below stream_len, so the subtraction cannot wrap; at position 6 of 10 bytes,
        // a length up to 3 fits.
        if (length > stream_len - position - 1) return false;
        const std::uint8_t* token = stream + position + 1;
        if (!is_valid_entry(token, length)) return false;
        // The chain lookup indexes by length minus kMinTokenLength, so the length must already be
        // validated.
        if (chains.any_alike(length, token[0], [&](std::size_t earlier) {
                return same_token(stream + entries[earlier].position, token, length);
            })) {
            return false;
        }
        chains.add(index, length, token[0]);
        entries[index] = EntryView{position + 1, length};
        position += 1 + length;
    }
    header.entry_count = entry_count;
    header.body_offset = position;
    header.entries = std::move(entries);
    return true;
}

}  // namespace vesk::stx
