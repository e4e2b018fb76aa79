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

// Token -> dictionary index, for exactly the dictionary's entries. It finds a
// token by its length and end bytes rather than by the two digests, so that
// the body pass needs no pass over a token's bytes: for a token of up to 16
// bytes the ends are the whole token, for a longer one its middle is compared
// as well. A direct-mapped table of 4096 one-byte slots, 16 times the
// entries, sends most tokens that are no entry to an empty slot at once;
// entries that share a slot are chained.
class EntryIndex {
  public:
    explicit EntryIndex(const Dictionary& dictionary) noexcept
        : slots_(HeapArray<std::uint8_t>::zeroed(kSlots)), entries_(dictionary.size()) {
        static_assert(kMaxEntryCount < 0xFF, "an index + 1 fits a slot");
        for (std::size_t i = 0; i < dictionary.size(); ++i) {
            const TokenRecord entry = dictionary.entry(i);
            VESK_CHECK(find(entry.bytes(), entry.length(), entry.length()) == kAbsent);
            const TokenEnds ends = token_ends(entry.bytes(), entry.length(), entry.length());
            std::uint8_t& slot = slots_[ends_hash(ends, entry.length()) >> kShift];
            entries_[i] = Entry{ends, entry.bytes(), static_cast<std::uint8_t>(entry.length()), slot};
            slot = static_cast<std::uint8_t>(i + 1);
        }
    }

    static constexpr std::size_t kAbsent = ~std::size_t{0};

    // The token's index, or kAbsent; `readable` as for token_ends.
    std::size_t find(const std::uint8_t* bytes, std::size_t length,
                     std::size_t readable) const noexcept {
        const TokenEnds ends = token_ends(bytes, length, readable);
        for (std::size_t next = slots_[ends_hash(ends, length) >> kShift]; next != 0;) {
            const Entry& entry = entries_[next - 1];
            if (entry.length == length && entry.ends == ends &&
                same_middle(entry.bytes, bytes, length)) {
                return next - 1;
            }
            next = entry.next;
        }
        return kAbsent;
    }

  private:
    struct Entry {
        TokenEnds ends;
        const std::uint8_t* bytes;
        std::uint8_t length;
        std::uint8_t next;  // the next entry of the same slot, + 1; 0: none
    };
    static constexpr std::size_t kSlots = 4096;
    static constexpr unsigned kShift = 64 - 12;
    static_assert(std::size_t{1} << (64 - kShift) == kSlots);

    HeapArray<std::uint8_t> slots_;  // the slot's first entry + 1; 0: none
    HeapArray<Entry> entries_;
};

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
        const EntryIndex index(dictionary);
        scan_tokens(input, ScanRange{0, input_len}, [&](const Token& token) {
            const std::size_t entry =
                index.find(input + token.position, token.length, input_len - token.position);
            if (entry == EntryIndex::kAbsent) return;  // stays in the literal run
            literals.flush(token.position);
            out.append_pair(kEscapeByte, static_cast<std::uint8_t>(entry));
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
