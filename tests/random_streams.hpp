// Deterministic generators of valid STX1 streams (with their texts) and of
// broken variants, for properties that compare decoders.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace vesk_test {

struct GeneratedStream {
    Bytes stream;
    Bytes text;
    std::size_t body_offset;
};

inline std::string random_token(std::mt19937_64& rng) {
    static const char kStart[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char kWord[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
    const std::size_t length = 3 + rng() % (rng() % 4 == 0 ? 62 : 6);
    std::string token(1, kStart[rng() % (sizeof kStart - 1)]);
    while (token.size() < length) token += kWord[rng() % (sizeof kWord - 1)];
    return token;
}

// A valid stream: a random distinct dictionary, then literals (0xFE among
// them), literal escapes and references in random order.
inline GeneratedStream random_valid_stream(std::mt19937_64& rng, std::size_t max_units = 200) {
    const std::size_t wanted_entries = rng() % 8 == 0 ? rng() % 255 : rng() % 6;
    std::vector<std::string> entries;
    while (entries.size() < wanted_entries) {
        std::string token = random_token(rng);
        bool fresh = true;
        for (const std::string& e : entries) fresh = fresh && e != token;
        if (fresh) entries.push_back(token);
    }
    GeneratedStream out{stx_header(entries), {}, 0};
    out.body_offset = out.stream.size();
    const std::size_t units = rng() % (max_units + 1);
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned kind = rng() % 10;
        if (kind < 2 && !entries.empty()) {
            const std::size_t k = rng() % entries.size();
            out.stream.push_back(0xFF);
            out.stream.push_back(static_cast<std::uint8_t>(k));
            out.text.insert(out.text.end(), entries[k].begin(), entries[k].end());
        } else if (kind == 2) {
            out.stream.push_back(0xFF);
            out.stream.push_back(0xFE);
            out.text.push_back(0xFF);
        } else {
            const std::uint8_t b = static_cast<std::uint8_t>(rng() % 255);  // never 0xFF
            out.stream.push_back(b);
            out.text.push_back(b);
        }
    }
    return out;
}

// A copy of a valid stream with one random damage; the result may still be
// valid (which the properties must cope with).
inline Bytes damage_stream(const Bytes& stream, std::mt19937_64& rng) {
    Bytes out = stream;
    const std::size_t at = out.empty() ? 0 : rng() % out.size();
    switch (rng() % 6) {
        case 0:
            if (!out.empty()) out[at] = static_cast<std::uint8_t>(rng());
            break;
        case 1:
            out.resize(at);
            break;
        case 2:
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 0xFF);
            break;
        case 3:
            out.push_back(0xFF);
            break;
        case 4:
            if (!out.empty()) out[at] = 0xFF;
            break;
        default:
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            break;
    }
    return out;
}

}  // namespace vesk_test
