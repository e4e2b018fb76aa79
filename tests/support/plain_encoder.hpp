// The encoder written the plain way: a byte walk, an ordered map of token
// counts, a full sort, and a body written byte by byte. Slow, and short
// enough to check by eye against the format's rules; the library's encoder,
// with its fast scanner, tables and body writer, must give the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::testing_support {

namespace plain {

inline bool is_word(std::uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
}
// A digit can continue a token but not begin one, so a scan of "9abc" skips the 9 and finds "abc"
// at position 1.
inline bool is_start(std::uint8_t b) {
    return is_word(b) && !(b >= '0' && b <= '9');
}

struct Range {
    std::size_t lo;
    std::size_t hi;
};

// Every token of [lo, hi) as (position, length).
inline std::vector<std::pair<std::size_t, std::size_t>> scan(const std::vector<std::uint8_t>& in,
                                                             Range range) {
    std::vector<std::pair<std::size_t, std::size_t>> tokens;
    std::size_t p = range.lo;
    while (p < range.hi) {
        if (!is_start(in[p])) {
            ++p;
            continue;
        }
        // The cap of 64 cuts a long run into pieces, and what is left is scanned afresh. A run of
        // 67 letters gives (0, 64) and (64, 3); a run of 65 gives only (0, 64), as the last byte
        // is too short to be a token.
        std::size_t length = 1;
        while (p + length < range.hi && length < 64 && is_word(in[p + length])) ++length;
        if (length >= 3) tokens.emplace_back(p, length);
        // Steps over runs shorter than 3 as well, so the next look starts after the whole piece
        // and not inside it.
        p += length;
    }
    return tokens;
}

// True when a cut at b would fall between two word bytes. The two ends of the input never count as
// a split, which also keeps both reads in bounds.
inline bool splits(const std::vector<std::uint8_t>& in, std::size_t b) {
    return b > 0 && b < in.size() && is_word(in[b - 1]) && is_word(in[b]);
}

// Picks the parts of the input whose tokens are counted: a head, a middle and a tail, with cuts
// moved off word runs so that no fragment is counted as a token. A sample of 0, or one at least as
// long as the input, means the whole input.
inline std::vector<Range> windows(const std::vector<std::uint8_t>& in, std::size_t sample) {
    const std::size_t n = in.size();
    if (sample == 0 || sample >= n) return {Range{0, n}};
    const std::size_t w = sample / 3 == 0 ? 1 : sample / 3;
    // The tail takes what the division by 3 leaves over: a sample of 31 gives w = 10 and t = 11.
    // For samples of 1 or 2 both sizes are held at 1, so the windows together may exceed the
    // sample.
    const std::size_t t = sample > 2 * w ? sample - 2 * w : 1;
    std::size_t head_end = w;
    if (splits(in, head_end)) {
        while (head_end > 0 && is_word(in[head_end - 1])) --head_end;
    }
    std::size_t mid_lo = n / 2 - w / 2;
    const std::size_t mid_end = mid_lo + w;
    if (splits(in, mid_lo)) {
        while (mid_lo < n && is_word(in[mid_lo])) ++mid_lo;
    }
    // The start may have moved past mid_end when one run covers the whole middle; the window is
    // then left empty instead of reversed.
    std::size_t mid_hi = mid_lo;
    if (mid_lo < mid_end) {
        mid_hi = mid_end;
        if (splits(in, mid_hi)) {
            while (mid_hi > mid_lo && is_word(in[mid_hi - 1])) --mid_hi;
        }
    }
    std::size_t tail_lo = n - t;
    if (splits(in, tail_lo)) {
        while (tail_lo < n && is_word(in[tail_lo])) ++tail_lo;
    }
    // Windows can be empty and can overlap: 12 spaces with a sample of 11 give [0, 3), [5, 8) and
    // [7, 12).
    return {Range{0, head_end}, Range{mid_lo, mid_hi}, Range{tail_lo, n}};
}

}  // namespace plain

inline std::vector<std::uint8_t> plain_encode(const std::vector<std::uint8_t>& in,
                                              std::size_t max_entries, std::size_t sample) {
    std::map<std::string, std::uint64_t> counts;
    for (const plain::Range& window : plain::windows(in, sample)) {
        for (const auto& [p, length] : plain::scan(in, window)) {
            ++counts[std::string(in.begin() + static_cast<long>(p),
                                 in.begin() + static_cast<long>(p + length))];
        }
    }
    struct Candidate {
        std::uint64_t gain;
        std::uint64_t count;
        std::string token;
    };
    std::vector<Candidate> candidates;
    for (const auto& [token, count] : counts) {
        // A reference takes two bytes, so each use saves the length less 2, which is at least 1
        // because scan yields no token under 3 bytes. The entry costs its bytes and a length byte.
        // Six bytes seen 3 times save 12, cost 7 and gain 5.
        const std::uint64_t saved = (token.size() - 2) * count;
        const std::uint64_t cost = token.size() + 1;
        // The strict comparison also keeps the unsigned subtraction from wrapping. A 3-byte token
        // seen 4 times saves 4 and costs 4, so it is dropped.
        if (count >= 2 && saved > cost) candidates.push_back({saved - cost, count, token});
    }
    // Tokens are distinct map keys, so the last comparison settles every tie and the order, and
    // with it the output, is fully determined.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.gain != b.gain) return a.gain > b.gain;
        if (a.count != b.count) return a.count > b.count;
        // std::string compares as unsigned bytes, the shorter first on a tie.
        return a.token < b.token;
    });
    // At most 254 entries keeps indices within 0 to 253, clear of 0xFE, which after 0xFF marks a
    // literal 0xFF.
    const std::size_t k = std::min({max_entries, std::size_t{254}, candidates.size()});

    std::vector<std::uint8_t> out = {
        'S', 'T', 'X', '1', static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k & 0xFF)};
    std::map<std::string, std::uint8_t> index;
    for (std::size_t i = 0; i < k; ++i) {
        const std::string& token = candidates[i].token;
        out.push_back(static_cast<std::uint8_t>(token.size()));
        out.insert(out.end(), token.begin(), token.end());
        index[token] = static_cast<std::uint8_t>(i);
    }
    const auto literal = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(in[i]);
            if (in[i] == 0xFF) out.push_back(0xFE);
        }
    };
    // First input byte not yet written. The body covers the whole input even when only samples
    // were counted.
    std::size_t pending = 0;
    for (const auto& [p, length] : plain::scan(in, plain::Range{0, in.size()})) {
        literal(pending, p);
        // Only a whole token matches: with "abc" in the dictionary, "abcd" is still written as a
        // literal.
        const auto found = index.find(std::string(in.begin() + static_cast<long>(p),
                                                  in.begin() + static_cast<long>(p + length)));
        if (found != index.end()) {
            out.push_back(0xFF);
            out.push_back(found->second);
        } else {
            literal(p, p + length);
        }
        pending = p + length;
    }
    literal(pending, in.size());
    return out;
}

}  // namespace vesk::testing_support
