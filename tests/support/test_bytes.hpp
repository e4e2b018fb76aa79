// Small helpers for building STX1 streams and checking untouched buffers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Magic, big-endian count, then each entry as a length byte and its bytes.
inline Bytes stx_header(const std::vector<std::string>& entries) {
    Bytes out = {'S',
                 'T',
                 'X',
                 '1',
                 static_cast<std::uint8_t>(entries.size() >> 8),
                 static_cast<std::uint8_t>(entries.size())};
    for (const std::string& entry : entries) {
        out.push_back(static_cast<std::uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

inline Bytes stx_stream(const std::vector<std::string>& entries, const Bytes& body) {
    return concat({stx_header(entries), body});
}

// An empty vector's data() may be null, which the exports rightly reject; an
// empty buffer is passed as a valid pointer with length 0 instead.
inline const std::uint8_t* ptr(const Bytes& buffer) {
    static const std::uint8_t kNothing = 0;
    return buffer.empty() ? &kNothing : buffer.data();
}
inline std::uint8_t* ptr(Bytes& buffer) {
    static std::uint8_t scratch = 0;
    return buffer.empty() ? &scratch : buffer.data();
}

inline constexpr std::uint8_t kSentinel = 0xA5;
inline constexpr std::size_t kSentinelLength = 0x5A5A5A5A5A5A5A5AULL;

inline bool all_sentinel(const Bytes& buffer) {
    for (std::uint8_t b : buffer) {
        if (b != kSentinel) return false;
    }
    return true;
}

}  // namespace vesk_test
