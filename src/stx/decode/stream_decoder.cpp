#include "stx/decode/stream_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::stx {

StreamDecoder::~StreamDecoder() {
    for (const EscapeTarget& entry : entries_) heap_free(const_cast<std::uint8_t*>(entry.bytes));
}

bool StreamDecoder::feed(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                         std::size_t output_cap) noexcept {
    if (failed_) return false;
    std::size_t position = 0;
    // The phase follows from the fields; each step re-derives it.
    while (position < input_len && !failed_) {
        if (header_held_ < kHeaderSize) {
            position += take_header(input + position, input_len - position);
        } else if (!in_body()) {
            position += take_dictionary(input + position, input_len - position);
        } else {
            // The body is the last phase: it takes the rest of the piece.
            decode_body(input + position, input_len - position, output, output_cap);
            break;
        }
    }
    return !failed_;
}

std::size_t StreamDecoder::take_header(const std::uint8_t* input, std::size_t input_len) noexcept {
    const std::size_t taken = std::min(kHeaderSize - header_held_, input_len);
    std::memcpy(header_ + header_held_, input, taken);
    header_held_ += taken;
    if (header_held_ < kHeaderSize) return taken;

    const std::size_t count = (std::size_t{header_[4]} << 8) | header_[5];
    if (std::memcmp(header_, kMagic.data(), kMagic.size()) != 0 || count > kMaxEntryCount) {
        failed_ = true;
        return taken;
    }
    header_parsed_ = true;
    declared_count_ = count;
    // Room for every entry now, so storing one never moves the others.
    entries_.reserve(count);
    return taken;
}

std::size_t StreamDecoder::take_dictionary(const std::uint8_t* input,
                                           std::size_t input_len) noexcept {
    std::size_t position = 0;
    if (!entry_open_) {
        const std::size_t length = input[0];
        // Lengths 1 and 2 pass here and fail once their bytes are in, like
        // every other rule about the token itself.
        if (length == 0 || length > kMaxTokenLength) {
            failed_ = true;
            return 0;
        }
        // An entry wholly inside this piece is checked and stored from it.
        if (input_len - 1 >= length) {
            if (!store_entry(input + 1, length)) failed_ = true;
            return 1 + length;
        }
        position = 1;
        entry_open_ = true;
        entry_len_ = length;
        entry_held_ = 0;
    }
    const std::size_t taken = std::min(entry_len_ - entry_held_, input_len - position);
    std::memcpy(entry_bytes_ + entry_held_, input + position, taken);
    entry_held_ += taken;
    position += taken;
    if (entry_held_ == entry_len_) {
        entry_open_ = false;
        if (!store_entry(entry_bytes_, entry_len_)) failed_ = true;
    }
    return position;
}

bool StreamDecoder::store_entry(const std::uint8_t* bytes, std::size_t length) noexcept {
    if (!is_valid_entry(bytes, length)) return false;
    if (entry_chains_.any_alike(length, bytes[0], [&](std::size_t earlier) {
            return same_token(entries_[earlier].bytes, bytes, length);
        })) {
        return false;
    }
    entry_chains_.add(entries_.size(), length, bytes[0]);
    auto* copy = static_cast<std::uint8_t*>(heap_allocate(length));
    std::memcpy(copy, bytes, length);
    entries_.push_back({copy, length});
    return true;
}

void StreamDecoder::decode_body(const std::uint8_t* input, std::size_t input_len,
                                std::uint8_t* output, std::size_t output_cap) noexcept {
    // Every step below writes (a run, possibly empty, or an escape's bytes)
    // or fails, and no write may end past the smaller of the expected length
    // and the capacity. The capacity may differ between calls, so the bytes
    // already written can stand past it.
    const std::size_t limit = std::min(expected_len_, output_cap);
    if (out_pos_ > limit) {
        failed_ = true;
        return;
    }
    // Locals, so that copying into `output` does not force reloads of the state.
    std::uint8_t* out = output + out_pos_;
    std::size_t room = limit - out_pos_;
    const EntryTargets dictionary{entries_.data(), entries_.size()};
    const std::uint8_t* in = input;
    const std::uint8_t* const end = input + input_len;
    bool pending = escape_pending_;
    bool ok = true;
    // Once per piece, at the first unit boundary: the kernel's fast path,
    // which writes exactly what it decodes, stopping well before either end.
    bool try_fast_path = kernel_->inline_exact != nullptr && input_len >= kFastMargin;
    while (in < end) {
        if (try_fast_path && !pending) {
            try_fast_path = false;
            BodyCursor cursor{in, end, out, out + room, nullptr, nullptr};
            kernel_->inline_exact(cursor, dictionary);
            in = cursor.in;
            room -= static_cast<std::size_t>(cursor.out - out);
            out = cursor.out;
            continue;
        }
        if (pending) {
            const std::uint8_t code = *in++;
            pending = false;
            if (code == kLiteralEscapeCode) {
                if (room == 0) {
                    ok = false;
                    break;
                }
                *out++ = kEscapeByte;
                --room;
            } else if (code < dictionary.count && dictionary.entries[code].length <= room) {
                const EscapeTarget& entry = dictionary.entries[code];
                std::memcpy(out, entry.bytes, entry.length);
                out += entry.length;
                room -= entry.length;
            } else {
                ok = false;
                break;
            }
            continue;
        }
        const void* found = std::memchr(in, kEscapeByte, static_cast<std::size_t>(end - in));
        const std::uint8_t* run_end = found ? static_cast<const std::uint8_t*>(found) : end;
        const std::size_t run = static_cast<std::size_t>(run_end - in);
        if (run > room) {
            ok = false;
            break;
        }
        if (run != 0) std::memcpy(out, in, run);
        out += run;
        room -= run;
        in = run_end;
        if (found != nullptr) {
            ++in;
            pending = true;
        }
    }
    out_pos_ = static_cast<std::size_t>(out - output);
    escape_pending_ = pending;
    if (!ok) failed_ = true;
}

vesk_status StreamDecoder::check_finished() const noexcept {
    const bool complete = !failed_ && header_held_ == kHeaderSize && header_parsed_ &&
                          entries_.size() == declared_count_ && !entry_open_ && !escape_pending_ &&
                          out_pos_ == expected_len_;
    return complete ? STATUS_OK : STATUS_MALFORMED_INPUT;
}

}  // namespace vesk::stx
