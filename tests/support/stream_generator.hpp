// Test-side STX1 streams: random valid streams with the text they decode to
// and the offsets where a split is most likely to hurt, broken variants made
// by mutation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stx/format.hpp"
#include "vesk_native.h"

namespace vesk_test {

using Bytes = std::vector<std::uint8_t>;

struct GeneratedStream {
    Bytes stream;
    Bytes text;
    std::size_t body_offset = 0;
    std::vector<std::size_t> length_bytes;  // offsets of the dictionary's length bytes
    std::vector<std::size_t> escapes;       // offsets of the body's escape bytes
};

struct GeneratorLimits {
    std::size_t max_entries = 254;
    std::size_t max_body_units = 600;
};

inline std::size_t uniform(std::mt19937_64& rng, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

inline std::string random_token(std::mt19937_64& rng) {
    static constexpr std::string_view kStart =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
    static constexpr std::string_view kWord =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
    // Mostly short tokens, sometimes the longest allowed.
    const std::size_t length =
        uniform(rng, 0, 9) == 0 ? uniform(rng, 3, vesk::stx::kMaxTokenLength) : uniform(rng, 3, 10);
    std::string token(1, kStart[uniform(rng, 0, kStart.size() - 1)]);
    while (token.size() < length) token += kWord[uniform(rng, 0, kWord.size() - 1)];
    return token;
}

// A valid stream: a dictionary of distinct random tokens, then a body of
// literals (0xFE included), literal escapes and references.
inline GeneratedStream generate_valid_stream(std::mt19937_64& rng,
                                             const GeneratorLimits& limits = {}) {
    std::size_t count = 0;
    switch (uniform(rng, 0, 5)) {
        case 0:
            count = 0;
            break;
        case 1:
            count = std::min<std::size_t>(1, limits.max_entries);
            break;
        case 2:
            count = limits.max_entries;
            break;
        default:
            count = uniform(rng, 0, std::min<std::size_t>(40, limits.max_entries));
            break;
    }
    std::vector<std::string> entries;
    std::set<std::string> seen;
    while (entries.size() < count) {
        std::string token = random_token(rng);
        if (seen.insert(token).second) entries.push_back(token);
    }

    GeneratedStream out;
    out.stream = {'S',
                  'T',
                  'X',
                  '1',
                  static_cast<std::uint8_t>(count >> 8),
                  static_cast<std::uint8_t>(count & 0xFF)};
    for (const std::string& entry : entries) {
        out.length_bytes.push_back(out.stream.size());
        out.stream.push_back(static_cast<std::uint8_t>(entry.size()));
        out.stream.insert(out.stream.end(), entry.begin(), entry.end());
    }
    out.body_offset = out.stream.size();

    const std::size_t units = uniform(rng, 0, limits.max_body_units);
    for (std::size_t unit = 0; unit < units; ++unit) {
        const std::size_t kind = uniform(rng, 0, 9);
        if (kind < 2 && !entries.empty()) {
            const std::size_t index = uniform(rng, 0, entries.size() - 1);
            out.escapes.push_back(out.stream.size());
            out.stream.push_back(vesk::stx::kEscapeByte);
            out.stream.push_back(static_cast<std::uint8_t>(index));
            out.text.insert(out.text.end(), entries[index].begin(), entries[index].end());
        } else if (kind == 2) {
            out.escapes.push_back(out.stream.size());
            out.stream.push_back(vesk::stx::kEscapeByte);
            out.stream.push_back(vesk::stx::kLiteralEscapeCode);
            out.text.push_back(0xFF);
        } else {
            // Literal runs of up to a few dozen bytes, 0xFE and text-like bytes included.
            const std::size_t run = uniform(rng, 1, 40);
            for (std::size_t i = 0; i < run; ++i) {
                const auto byte = static_cast<std::uint8_t>(
                    uniform(rng, 0, 7) == 0 ? uniform(rng, 0, 0xFE) : uniform(rng, 0x20, 0x7E));
                out.stream.push_back(byte);
                out.text.push_back(byte);
            }
        }
    }
    return out;
}

// A variant of a valid stream that is most likely broken (not always: the
// tests compare verdicts, they do not assume one).
inline Bytes mutate(const GeneratedStream& valid, std::mt19937_64& rng) {
    Bytes s = valid.stream;
    const auto any_offset = [&] { return uniform(rng, 0, s.size() - 1); };
    switch (uniform(rng, 0, 9)) {
        case 0:  // one byte anywhere
            s[any_offset()] = static_cast<std::uint8_t>(uniform(rng, 0, 255));
            break;
        case 1:  // cut short
            s.resize(uniform(rng, 0, s.size() - 1));
            break;
        case 2:  // a stray escape or an escape code that names nothing
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(uniform(rng, 6, s.size())),
                     vesk::stx::kEscapeByte);
            break;
        case 3:  // bytes after the end
            s.push_back(uniform(rng, 0, 1) ? vesk::stx::kEscapeByte : 'x');
            break;
        case 4:  // the entry count
            s[4] = static_cast<std::uint8_t>(uniform(rng, 0, 1));
            s[5] = static_cast<std::uint8_t>(uniform(rng, 0, 255));
            break;
        case 5:  // a length byte out of range or too short for a token
            if (!valid.length_bytes.empty()) {
                static constexpr std::uint8_t kLengths[] = {0, 1, 2, 65, 255};
                s[valid.length_bytes[uniform(rng, 0, valid.length_bytes.size() - 1)]] =
                    kLengths[uniform(rng, 0, 4)];
            }
            break;
        case 6:  // a token byte outside the token classes
            if (!valid.length_bytes.empty()) {
                const std::size_t at =
                    valid.length_bytes[uniform(rng, 0, valid.length_bytes.size() - 1)];
                static constexpr std::uint8_t kBad[] = {'0', '-', ' ', 0x80, 0xFF};
                s[at + 1 + uniform(rng, 0, s[at] - 1)] = kBad[uniform(rng, 0, 4)];
            }
            break;
        case 7:  // the first entry again, as one more entry
            if (!valid.length_bytes.empty() && s[5] < 254) {
                const std::size_t length = s[6];
                const Bytes first(s.begin() + 6,
                                  s.begin() + 7 + static_cast<std::ptrdiff_t>(length));
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(valid.body_offset), first.begin(),
                         first.end());
                ++s[5];
            }
            break;
        case 8:  // an escape code changed
            if (!valid.escapes.empty()) {
                s[valid.escapes[uniform(rng, 0, valid.escapes.size() - 1)] + 1] =
                    static_cast<std::uint8_t>(uniform(rng, 0, 255));
            }
            break;
        default:  // the magic
            s[uniform(rng, 0, 3)] ^= static_cast<std::uint8_t>(1u << uniform(rng, 0, 7));
            break;
    }
    return s;
}

// The one-shot decoder's verdict, and its text in `out`: the reference that
// the other decoders are held to.
inline vesk_status decode_one_shot(const Bytes& stream, std::size_t expected_len, Bytes& out) {
    // One spare byte, so that an empty text still has a non-null buffer.
    out.assign(expected_len + 1, 0);
    const vesk_status status =
        vesk_structured_text_decode(stream.data(), stream.size(), out.data(), expected_len);
    out.resize(expected_len);
    return status;
}

}  // namespace vesk_test
