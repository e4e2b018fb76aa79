#include "stx/encode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "stx/format.hpp"
#include "stx/token_map.hpp"
#include "stx/token_scan.hpp"

namespace vesk::stx {

void OutputBuffer::grow(std::size_t length) noexcept {
    const std::size_t needed = size_ + length;
    if (needed < size_) fatal_length_too_large(kLargestBufferBytes);
    std::size_t capacity = bytes_.size() + bytes_.size() / 2 + 16;
    if (capacity < needed) capacity = needed;
    HeapArray<std::uint8_t> grown(capacity);
    if (size_ != 0) std::memcpy(grown.data(), bytes_.data(), size_);
    bytes_ = std::move(grown);
}

namespace {

// Copies stretches of the input into the stream as blocks, writing each 0xFF
// as 0xFF 0xFE. `pending` is where the input not yet written starts.
class LiteralWriter {
  public:
    LiteralWriter(const std::uint8_t* input, std::size_t input_len, OutputBuffer& out) noexcept
        : input_(input), input_len_(input_len), out_(out), next_escape_(find_escape(0)) {}

    // Writes input[pending, end).
    void flush(std::size_t end) noexcept {
        while (next_escape_ < end) {
            out_.append(input_ + pending_, next_escape_ - pending_);
            out_.append_pair(kEscapeByte, kLiteralEscapeCode);
            pending_ = next_escape_ + 1;
            next_escape_ = find_escape(pending_);
        }
        out_.append_run(input_ + pending_, end - pending_, input_len_ - pending_);
        pending_ = end;
    }

    // Leaves input[pending, position) unwritten; only for bytes already
    // written in another form (a replaced token, which holds no 0xFF).
    void skip_to(std::size_t position) noexcept { pending_ = position; }

  private:
    std::size_t find_escape(std::size_t from) const noexcept {
        const void* found = std::memchr(input_ + from, kEscapeByte, input_len_ - from);
        return found == nullptr
                   ? input_len_
                   : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - input_);
    }

    const std::uint8_t* input_;
    std::size_t input_len_;
    OutputBuffer& out_;
    std::size_t pending_ = 0;
    std::size_t next_escape_;
};

// Rules out, without hashing, most tokens that are not in the dictionary: a
// token can only be an entry if some entry has its length and its first byte,
// and some entry has its length and its last byte.
class EntryFilter {
  public:
    explicit EntryFilter(const Dictionary& dictionary) noexcept {
        for (std::size_t i = 0; i < dictionary.size(); ++i) {
            const TokenRecord entry = dictionary.entry(i);
            const std::uint64_t length_bit = std::uint64_t{1} << (entry.length() - 1);
            by_first_[entry.bytes()[0]] |= length_bit;
            by_last_[entry.bytes()[entry.length() - 1]] |= length_bit;
        }
    }

    bool may_contain(const std::uint8_t* bytes, std::size_t length) const noexcept {
        return ((by_first_[bytes[0]] & by_last_[bytes[length - 1]]) >> (length - 1)) & 1;
    }

  private:
    // Bit L-1: an entry of L bytes starts / ends with this byte.
    std::array<std::uint64_t, 256> by_first_{};
    std::array<std::uint64_t, 256> by_last_{};
};

// Token -> dictionary index, for exactly the dictionary's entries. The keys
// point into the dictionary's own storage.
TokenMap<std::uint8_t> index_entries(const Dictionary& dictionary) noexcept {
    TokenMap<std::uint8_t> index;
    for (std::size_t i = 0; i < dictionary.size(); ++i) {
        const TokenRecord entry = dictionary.entry(i);
        bool inserted = false;
        index.find_or_insert(
            token_key(entry.bytes(), entry.length()), entry.bytes(), entry.length(),
            [&] { return entry.record(); }, static_cast<std::uint8_t>(i), inserted);
        VESK_CHECK(inserted);
    }
    return index;
}

}  // namespace

OutputBuffer encode_stream(const std::uint8_t* input, std::size_t input_len,
                           std::size_t max_entries, std::size_t sample_bytes) noexcept {
    if (input_len > kLargestBufferBytes - kHeaderSize) fatal_length_too_large(input_len);
    // Without entries to fill, counting could not change the stream.
    const Dictionary dictionary =
        max_entries == 0
            ? Dictionary()
            : select_dictionary(count_tokens(input, input_len, sample_bytes), max_entries);

    // Every entry saves at least a byte more than it costs, so for an input
    // without 0xFF this capacity is never exceeded.
    OutputBuffer out(input_len + kHeaderSize);
    out.append(kMagic.data(), kMagic.size());
    out.append_pair(static_cast<std::uint8_t>(dictionary.size() >> 8),
                    static_cast<std::uint8_t>(dictionary.size() & 0xFF));
    out.append(dictionary.records(), dictionary.records_size());

    LiteralWriter literals(input, input_len, out);
    if (!dictionary.empty()) {
        const TokenMap<std::uint8_t> index = index_entries(dictionary);
        const EntryFilter filter(dictionary);
        scan_tokens(input, ScanRange{0, input_len}, [&](const Token& token) {
            const std::uint8_t* bytes = input + token.position;
            if (!filter.may_contain(bytes, token.length)) return;
            const std::uint8_t* entry =
                index.find(token_key(bytes, token.length), bytes, token.length);
            if (entry == nullptr) return;  // stays in the literal run
            literals.flush(token.position);
            out.append_pair(kEscapeByte, *entry);
            literals.skip_to(token.position + token.length);
        });
    }
    literals.flush(input_len);
    return out;
}

vesk_status encode(const std::uint8_t* input, std::size_t input_len, std::size_t max_entries,
                   std::size_t sample_bytes, std::uint8_t* output, std::size_t output_cap,
                   std::size_t* output_len) noexcept {
    const OutputBuffer stream = encode_stream(input, input_len, max_entries, sample_bytes);
    if (stream.size() > output_cap) return STATUS_OUTPUT_TOO_SMALL;
    std::memcpy(output, stream.data(), stream.size());
    *output_len = stream.size();
    return STATUS_OK;
}

}  // namespace vesk::stx
