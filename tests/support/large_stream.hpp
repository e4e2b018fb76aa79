// A large token-rich text, made as a Zstandard frame of its STX1 stream
// without ever holding the stream or the text whole: only the frame and a
// digest of the text are kept. Used to show that decoding memory does not
// grow with the text.
#pragma once

#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream_generator.hpp"

namespace vesk_test {

// FNV-1a, continued across pieces.
inline std::uint64_t fnv1a(const std::uint8_t* bytes, std::size_t n,
                           std::uint64_t hash = 0xcbf29ce484222325ull) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

struct LargeFrame {
    Bytes frame;
    std::size_t stx_len = 0;
    std::size_t text_len = 0;
    std::size_t dictionary_bytes = 0;  // the entries' token bytes
    std::uint64_t text_hash = 0;
};

// About `text_bytes` of code-like text: identifiers drawn with a skewed
// frequency from a vocabulary whose 254 most frequent words form the
// dictionary, punctuation, numbers, and now and then a 0xFF byte.
inline LargeFrame make_large_frame(std::size_t text_bytes, std::uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> words;
    std::set<std::string> seen;
    while (words.size() < 4000) {
        std::string word = random_token(rng);
        if (seen.insert(word).second) words.push_back(word);
    }
    static const char* const kGlue[] = {" ", "(", ", ", ");\n", " = ", "->", ".", " * ", "\n    "};

    LargeFrame out;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    Bytes frame_chunk(ZSTD_CStreamOutSize());
    const auto push = [&](const Bytes& stream_piece, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{stream_piece.data(), stream_piece.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{frame_chunk.data(), frame_chunk.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
            out.frame.insert(out.frame.end(), frame_chunk.begin(), frame_chunk.begin() + o.pos);
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
        out.stx_len += stream_piece.size();
    };

    Bytes stream = {'S', 'T', 'X', '1', 0, static_cast<std::uint8_t>(vesk::stx::kMaxEntryCount)};
    for (std::size_t i = 0; i < vesk::stx::kMaxEntryCount; ++i) {
        stream.push_back(static_cast<std::uint8_t>(words[i].size()));
        stream.insert(stream.end(), words[i].begin(), words[i].end());
        out.dictionary_bytes += words[i].size();
    }
    push(stream, ZSTD_e_continue);
    Bytes text;
    std::uint64_t hash = fnv1a(nullptr, 0);
    const double log_words = std::log(static_cast<double>(words.size()));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (out.text_len < text_bytes) {
        stream.clear();
        text.clear();
        while (text.size() < (std::size_t{1} << 20)) {
            // Skewed: low indices, the dictionary's, come most often.
            const auto index = static_cast<std::size_t>(std::exp(unit(rng) * log_words)) - 1;
            const std::string& word = words[index];
            text.insert(text.end(), word.begin(), word.end());
            if (index < vesk::stx::kMaxEntryCount) {
                stream.push_back(0xFF);
                stream.push_back(static_cast<std::uint8_t>(index));
            } else {
                stream.insert(stream.end(), word.begin(), word.end());
            }
            std::string glue = kGlue[uniform(rng, 0, 8)];
            if (uniform(rng, 0, 15) == 0) glue += std::to_string(uniform(rng, 0, 9999)) + ";";
            if (uniform(rng, 0, 4095) == 0) glue += '\xFF';
            for (const char c : glue) {
                const auto byte = static_cast<std::uint8_t>(c);
                text.push_back(byte);
                stream.push_back(byte);
                if (byte == 0xFF) stream.push_back(0xFE);
            }
        }
        hash = fnv1a(text.data(), text.size(), hash);
        out.text_len += text.size();
        push(stream, ZSTD_e_continue);
    }
    push({}, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    out.text_hash = hash;
    return out;
}

}  // namespace vesk_test
