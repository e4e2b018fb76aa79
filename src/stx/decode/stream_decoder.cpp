#include "stx/decode/stream_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vesk::stx {

bool StreamDecoder::feed(const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                         std::size_t output_cap) noexcept {
    std::size_t position = 0;
    while (position < input_len) {
        const std::uint8_t* const rest = input + position;
        const std::size_t rest_len = input_len - position;
        switch (phase_) {
            case Phase::kHeader:
                position += take_header(rest, rest_len);
                break;
            case Phase::kEntryLength:
                position += take_entry_length(rest[0]);
                break;
            case Phase::kEntryBytes:
                position += take_entry_bytes(rest, rest_len);
                break;
            case Phase::kLiteral:
            case Phase::kEscapeCode:
                // The body is the last phase: it takes the rest of the piece.
                decode_body(rest, rest_len, output, output_cap);
                position = input_len;
                break;
            case Phase::kFailed:
                return false;
        }
    }
    return phase_ != Phase::kFailed;
}

std::size_t StreamDecoder::take_header(const std::uint8_t* input, std::size_t input_len) noexcept {
    const std::size_t taken = std::min(kHeaderSize - header_held_, input_len);
    std::memcpy(header_ + header_held_, input, taken);
    header_held_ += taken;
    if (header_held_ < kHeaderSize) return taken;

    const std::size_t count = (std::size_t{header_[4]} << 8) | header_[5];
    if (std::memcmp(header_, kMagic.data(), kMagic.size()) != 0 || count > kMaxEntryCount) {
        phase_ = Phase::kFailed;
        return taken;
    }
    declared_count_ = count;
    // Room for every entry now, so storing one never moves the others.
    entry_store_ = HeapArray<std::uint8_t>(count * kMaxTokenLength);
    entries_.reserve(count);
    phase_ = count == 0 ? Phase::kLiteral : Phase::kEntryLength;
    return taken;
}

std::size_t StreamDecoder::take_entry_length(std::uint8_t length) noexcept {
    // Lengths 1 and 2 pass here and fail once their bytes are in, like every
    // other rule about the token itself.
    if (length == 0 || length > kMaxTokenLength) {
        phase_ = Phase::kFailed;
        return 0;
    }
    entry_len_ = length;
    entry_held_ = 0;
    phase_ = Phase::kEntryBytes;
    return 1;
}

std::size_t StreamDecoder::take_entry_bytes(const std::uint8_t* input,
                                            std::size_t input_len) noexcept {
    const std::size_t taken = std::min(entry_len_ - entry_held_, input_len);
    std::memcpy(entry_store_.data() + store_used_ + entry_held_, input, taken);
    entry_held_ += taken;
    if (entry_held_ == entry_len_) store_entry();
    return taken;
}

void StreamDecoder::store_entry() noexcept {
    const std::uint8_t* const bytes = entry_store_.data() + store_used_;
    const std::size_t length = entry_len_;
    if (!is_valid_entry(bytes, length) ||
        entry_chains_.any_alike(length, bytes[0], [&](std::size_t earlier) {
            return same_token(entries_[earlier].bytes, bytes, length);
        })) {
        phase_ = Phase::kFailed;
        return;
    }
    entry_chains_.add(entries_.size(), length, bytes[0]);
    entries_.push_back({bytes, length});
    store_used_ += length;
    phase_ = entries_.size() == declared_count_ ? Phase::kLiteral : Phase::kEntryLength;
}

void StreamDecoder::decode_body(const std::uint8_t* input, std::size_t input_len,
                                std::uint8_t* output, std::size_t output_cap) noexcept {
    // Every step below writes (a run, possibly empty, or an escape's bytes)
    // or fails, and no write may end past the smaller of the expected length
    // and the capacity. The capacity may differ between calls, so the bytes
    // already written can stand past it.
    const std::size_t limit = std::min(expected_len_, output_cap);
    if (out_pos_ > limit) {
        phase_ = Phase::kFailed;
        return;
    }
    // Locals, so that copying into `output` does not force reloads of the state.
    std::uint8_t* out = output + out_pos_;
    std::size_t room = limit - out_pos_;
    const EntryTargets dictionary{entries_.data(), entries_.size()};
    const std::uint8_t* in = input;
    const std::uint8_t* const end = input + input_len;
    bool pending = phase_ == Phase::kEscapeCode;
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
    phase_ = !ok ? Phase::kFailed : pending ? Phase::kEscapeCode : Phase::kLiteral;
}

vesk_status StreamDecoder::check_finished() const noexcept {
    // Every other phase stops inside a unit of the stream, or has failed.
    return phase_ == Phase::kLiteral && out_pos_ == expected_len_ ? STATUS_OK
                                                                  : STATUS_MALFORMED_INPUT;
}

}  // namespace vesk::stx
