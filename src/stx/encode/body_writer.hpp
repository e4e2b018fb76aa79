// The encoder's body pass: the index that finds dictionary entries, the writer
// that turns tokens into references and literal blocks, and the scanning loop
// over both, which scan_kernels.hpp builds once per instruction set.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fatal.hpp"
#include "stx/encode/dictionary.hpp"
#include "stx/encode/output_buffer.hpp"
#include "stx/encode/scanner.hpp"
#include "stx/encode/token_bytes.hpp"
#include "stx/format.hpp"

namespace vesk::stx {

// Token -> dictionary index, for exactly the dictionary's entries. It finds a
// token by its length and end bytes, so that the body pass needs no pass over
// a token's bytes: for a token of up to 16 bytes the ends are the whole token,
// for a longer one its middle is compared as well. A direct-mapped table of
// 4096 one-byte slots, 16 times the entries, sends most tokens that are no
// entry to an empty slot; entries that share a slot are chained. The common
// lookup reads one slot and one entry and branches on nothing but rare cases.
class EntryIndex {
  public:
    EntryIndex() noexcept = default;
    explicit EntryIndex(const Dictionary& dictionary) noexcept { assign(dictionary); }

    // Exactly the entries of `dictionary` from now on.
    void assign(const Dictionary& dictionary) noexcept {
        static_assert(kMaxEntryCount < 0xFF, "an index + 1 fits a slot");
        slots_.fill(0);
        entries_[0] = Entry{};  // what an empty slot leads to: matches no token
        for (std::size_t i = 0; i < dictionary.size(); ++i) {
            const TokenRecord entry = dictionary.entry(i);
            VESK_CHECK(!match(entry.bytes(), entry.length(), entry.length()).found);
            const TokenEnds ends = token_ends(entry.bytes(), entry.length(), entry.length());
            std::uint8_t& slot = slots_[ends_hash(ends, entry.length()) >> kShift];
            entries_[i + 1] = Entry{ends,
                                    entry.bytes(),
                                    static_cast<std::uint8_t>(entry.length()),
                                    static_cast<std::uint8_t>(i),
                                    slot,
                                    slot != 0 || entry.length() > 16};
            slot = static_cast<std::uint8_t>(i + 1);
        }
    }

    struct Match {
        bool found;
        std::uint8_t index;
    };

    // Whether the token is an entry, and which; `readable` as for token_ends.
    Match match(const std::uint8_t* bytes, std::size_t length,
                std::size_t readable) const noexcept {
        return finder().match(bytes, length, readable);
    }

  private:
    struct Entry;

  public:
    // The lookup over plain pointers, for a hot loop to hold in registers:
    // byte stores elsewhere in the loop could otherwise alias the arrays'
    // owners and force reloads.
    struct Finder {
        const std::uint8_t* slots;
        const Entry* entries;

        [[gnu::always_inline]] Match match(const std::uint8_t* bytes, std::size_t length,
                                           std::size_t readable) const noexcept {
            const TokenEnds ends = token_ends(bytes, length, readable);
            const Entry* entry = &entries[slots[ends_hash(ends, length) >> kShift]];
            if (entry->slow) [[unlikely]] {
                // A shared slot, or a long token whose middle is still to compare.
                for (;;) {
                    if (matches_ends(*entry, ends, length) &&
                        same_middle(entry->bytes, bytes, length)) {
                        return Match{true, entry->index};
                    }
                    if (entry->next == 0) return Match{false, 0};
                    entry = &entries[entry->next];
                }
            }
            return Match{matches_ends(*entry, ends, length), entry->index};
        }
    };
    Finder finder() const noexcept { return Finder{slots_.data(), entries_.data()}; }

  private:
    struct Entry {
        TokenEnds ends;
        const std::uint8_t* bytes = nullptr;
        std::uint8_t length = 0;
        std::uint8_t index = 0;
        std::uint8_t next = 0;  // the next entry of the same slot; 0: none
        // A token led here needs more than the ends compared: the slot is
        // shared, or the entry is longer than its ends.
        bool slow = false;
    };
    static constexpr std::size_t kSlots = 4096;
    static constexpr unsigned kShift = 64 - 12;
    static_assert(std::size_t{1} << (64 - kShift) == kSlots);

    static bool matches_ends(const Entry& entry, const TokenEnds& ends,
                             std::size_t length) noexcept {
        // Bitwise, not short-circuit: no branch for the predictor to miss.
        return ((entry.ends.first ^ ends.first) | (entry.ends.last ^ ends.last) |
                (entry.length ^ length)) == 0;
    }

    // In room for the largest dictionary, so that building one takes no memory.
    std::array<std::uint8_t, kSlots> slots_;         // the slot's first entry; 0: none
    std::array<Entry, kMaxEntryCount + 1> entries_;  // entry i + 1 is dictionary entry i
};

// The value, which the optimiser can no longer see through: a select built
// from it stays a select instead of becoming an unpredictable branch.
template <class T>
[[gnu::always_inline]] inline T opaque(T value) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(value));
#endif
    return value;
}

// The two bytes of a reference as one number in memory order.
inline std::uint16_t reference_bytes(std::uint8_t index) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint16_t>(kEscapeByte | (index << 8));
    } else {
        return static_cast<std::uint16_t>((kEscapeByte << 8) | index);
    }
}

// The first 0xFF at or after `from`, or input_len.
inline std::size_t find_escape(const std::uint8_t* input, std::size_t input_len,
                               std::size_t from) noexcept {
    const void* found = std::memchr(input + from, kEscapeByte, input_len - from);
    return found == nullptr
               ? input_len
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - input);
}

// The body pass looks for 0xFF this far ahead at most: the search then reads
// what the pass reads next, while it stays in the caches, instead of making a
// pass of its own over the whole input.
inline constexpr std::size_t kEscapeHorizon = std::size_t{64} << 10;

// The first 0xFF in [from, from + kEscapeHorizon), or where that range ends
// (at most input_len).
inline std::size_t find_escape_ahead(const std::uint8_t* input, std::size_t input_len,
                                     std::size_t from) noexcept {
    const std::size_t until = input_len - from > kEscapeHorizon ? from + kEscapeHorizon : input_len;
    const void* found = std::memchr(input + from, kEscapeByte, until - from);
    return found == nullptr
               ? until
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - input);
}

// Where the input not yet written starts, and how far it holds no 0xFF: up to
// next_escape, which is an 0xFF, the end of the input, or where the last
// search stopped (at first, nothing is searched).
struct Pending {
    std::size_t position;
    std::size_t next_escape;
};

// Writes input[pending, end) as blocks, each 0xFF as 0xFF 0xFE.
[[gnu::noinline]] inline Pending write_literals(const std::uint8_t* input, std::size_t input_len,
                                                Pending pending, std::size_t end,
                                                OutputBuffer& out) noexcept {
    while (pending.next_escape < end) {
        if (input[pending.next_escape] == kEscapeByte) {
            out.append(input + pending.position, pending.next_escape - pending.position);
            out.append_pair(kEscapeByte, kLiteralEscapeCode);
            pending.position = pending.next_escape + 1;
            pending.next_escape = find_escape_ahead(input, input_len, pending.position);
        } else {
            pending.next_escape = find_escape_ahead(input, input_len, pending.next_escape);
        }
    }
    out.append(input + pending.position, end - pending.position);
    pending.position = end;
    return pending;
}

// Writes the body: the input with every 0xFF as 0xFF 0xFE and the tokens that
// are dictionary entries as references, given every token in order.
//
// About half the tokens of a text are entries, in no order a branch predictor
// could learn, so the common step takes the same path either way: copy the
// input from the end of the previous token through this one as a fixed 64-byte
// block, then, for an entry, step back over the token and write the reference
// where it began (for other tokens the same two bytes go just past the end).
// Long gaps, 0xFF bytes and the last bytes of the buffers take the slow path.
// Hot loops work on a local copy and hand it back at the end: stores through
// byte pointers would otherwise make the compiler reload every field of a
// writer it can reach through a reference after each write.
//
// Where the tokens come from the log, the writer finds 0xFF bytes itself, a
// stretch ahead. Where they come from a scan, the scan reports them (see
// scan()): a search ahead would read the text once more, which cost more than
// the scan's one more compare per block.
class BodyWriter {
  public:
    BodyWriter(const std::uint8_t* input, std::size_t input_len, OutputBuffer& out) noexcept
        : input_(input),
          input_len_(input_len),
          out_(&out),
          pending_{0, 0},
          last_block_(input_len - std::min(input_len, kTailBytes)) {
        reload();
    }

    [[gnu::always_inline]] void token(std::size_t position, std::size_t length, bool replace,
                                      std::uint8_t index) noexcept {
        const std::size_t end = position + length;
        if (end - pending_.position <= kBlock && end <= fast_until_) [[likely]] {
            std::memcpy(at_, input_ + pending_.position, kBlock);
            // Masks instead of conditions, hidden from the optimiser, which
            // would otherwise turn them back into branches.
            const std::size_t take = opaque(std::size_t{0} - replace);
            at_ += end - pending_.position;
            at_ -= (length - 2) & take;
            // The reference where the entry began; after any other token, just
            // past the end, where the next write goes over it.
            const std::uint16_t reference = reference_bytes(index);
            std::memcpy(at_ - (2 & take), &reference, 2);
            pending_.position = end;
        } else {
            *this = slow_token(*this, position, length, replace, index);
        }
    }

    // Tokens come from a scan of [lo, hi) from here until scanned(hi). The
    // scan reports each block's first 0xFF (escape_at) before any token that
    // reaches into the block, so unless the writer knows of an 0xFF before
    // lo, it takes none to come until one is reported. Past a reported one,
    // it searches ahead as elsewhere.
    void scan(std::size_t lo) noexcept {
        if (pending_.next_escape >= lo) {
            pending_.next_escape = input_len_;
            reload_limit();
        }
    }
    // An 0xFF at `at`, past every token written so far.
    [[gnu::always_inline]] void escape_at(std::size_t at) noexcept {
        pending_.next_escape = std::min(pending_.next_escape, at);
        fast_until_ = std::min(fast_until_, at);
    }
    // The scan reported what it met before `hi`; past it, nothing is known.
    void scanned(std::size_t hi) noexcept {
        pending_.next_escape = std::min(pending_.next_escape, hi);
        reload_limit();
    }

    // Writes the rest of the input.
    void finish() noexcept {
        out_->set_size(static_cast<std::size_t>(at_ - out_->data()));
        write_literals(input_, input_len_, pending_, input_len_, *out_);
    }

  private:
    static constexpr std::size_t kBlock = 64;
    // The fast step stays this far from the end of the input. Then its blocks
    // are read inside the input, and written inside the final stream too: the
    // input left makes at least 1 byte of stream per 32 (a 64-byte token
    // becomes a 2-byte reference), so the stream goes on for a block or more
    // past the block. Nothing is written past the stream's end, which matters
    // when it is built in the caller's buffer, and the buffer, which holds the
    // whole stream, always has room for the block.
    static constexpr std::size_t kTailBytes = 32 * kBlock;

    // The token by way of the buffer's checked writes. By value, so that the
    // caller's writer never has its address taken.
    [[gnu::noinline]] static BodyWriter slow_token(BodyWriter body, std::size_t position,
                                                   std::size_t length, bool replace,
                                                   std::uint8_t index) noexcept {
        OutputBuffer& out = *body.out_;
        out.set_size(static_cast<std::size_t>(body.at_ - out.data()));
        body.pending_ = write_literals(body.input_, body.input_len_, body.pending_, position, out);
        if (replace) {
            out.append_pair(kEscapeByte, index);
        } else {
            out.append(body.input_ + position, length);  // holds no 0xFF
        }
        body.pending_.position = position + length;
        body.reload();
        return body;
    }

    void reload() noexcept {
        at_ = out_->tail();
        reload_limit();
    }
    void reload_limit() noexcept { fast_until_ = std::min(pending_.next_escape, last_block_); }

    const std::uint8_t* input_;
    std::size_t input_len_;
    OutputBuffer* out_;
    Pending pending_;
    std::size_t last_block_;  // a block read from here on stays in the input
    std::uint8_t* at_;        // the end of the stream so far
    std::size_t fast_until_;  // the last token end that the fast step may take
};

// The loop of write_scanned_with. With `kFarFromEnd`, the input goes on for
// a longest token past the range, so that much can be read from every token's
// start, and the lookup needs no check of it.
template <class Classify, bool kFarFromEnd>
[[gnu::always_inline]] inline void write_scanned_tokens(const std::uint8_t* input,
                                                        std::size_t input_len, ScanRange range,
                                                        EntryIndex::Finder entries,
                                                        BodyWriter& writer) noexcept {
    writer.scan(range.lo);
    BasicTokenScanner<Classify, BodyWriter> scanner(input, range, writer);
    Token token;
    while (scanner.next(token)) {
        const std::size_t readable = kFarFromEnd ? kMaxTokenLength : input_len - token.position;
        const EntryIndex::Match entry =
            entries.match(input + token.position, token.length, readable);
        scanner.sink().token(token.position, token.length, entry.found, entry.index);
    }
    writer = scanner.sink();
    writer.scanned(range.hi);
}

// Writes the tokens of `range`, found by scanning it with blocks classified
// by `Classify`; a kernel wraps this in a function built for its instruction
// set (see scan_kernels.hpp).
template <class Classify>
[[gnu::always_inline]] inline void write_scanned_with(const std::uint8_t* input,
                                                      std::size_t input_len, ScanRange range,
                                                      EntryIndex::Finder entries,
                                                      BodyWriter& writer) noexcept {
    if (input_len - range.hi >= kMaxTokenLength) {
        write_scanned_tokens<Classify, true>(input, input_len, range, entries, writer);
    } else {
        write_scanned_tokens<Classify, false>(input, input_len, range, entries, writer);
    }
}

}  // namespace vesk::stx
