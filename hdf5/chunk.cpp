#include "chunk.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vesk_container.hpp"

namespace vesk::h5 {
namespace {

constexpr std::array<std::uint8_t, 3> kMagic{'V', 'K', 'H'};

// Each variant of the int filter a chunk may name, by the fingerprint of its
// output on the probe below. A change to the filter's output gives a new
// fingerprint: it gets the next number here, and chunks of the old variant are
// then refused rather than decoded with the wrong inverse.
struct KnownVariant {
    unsigned width;
    std::uint8_t variant;
    std::uint64_t fingerprint;
};
constexpr KnownVariant kKnownVariants[] = {
    {2, 1, 0x6DE706168ADDBD8Eu},
    {4, 1, 0xEF6856DFC0391EC0u},
    {8, 1, 0xD8C204EAC6F3022Du},  // low and high 32-bit words as two independent planes
    {8, 2, 0x83667EF75C65F0FDu},  // 64-bit differences, eight byte planes
};

// Pseudo-random values, so that 8-byte differences borrow across the word
// boundary about half the time, plus a tail that is not a whole value.
std::uint64_t probe_fingerprint(unsigned width) {
    std::array<std::uint8_t, 64 * 8 + 5> probe{};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (auto& byte : probe) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    std::array<std::uint8_t, probe.size()> out{};
    container::int_filter(width, probe, out.data());
    std::uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a
    for (std::uint8_t byte : out) hash = (hash ^ byte) * 0x100000001B3u;
    return hash;
}

bool known_width(unsigned width) {
    return width == 2 || width == 4 || width == 8;
}

std::uint64_t load_le(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

void store_u32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CRC-32 (the zlib polynomial) of the header's first 12 bytes, so that a
// damaged width or layout, which the frame's checksum does not cover, fails
// the read instead of decoding the planes the wrong way.
std::uint32_t header_check(const std::uint8_t* header) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < kCheckedBytes; ++i) {
        crc ^= header[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Byte planes of the values themselves, the `size % width` trailing bytes
// copied: for noisy values, whose differences are noisier still.
void split_planes(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::size_t n = in.size() / width;
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < width; ++k) out[k * n + i] = in[i * width + k];
    }
    std::memcpy(out + n * width, in.data() + n * width, in.size() % width);
}

void join_planes(unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::size_t n = in.size() / width;
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < width; ++k) out[i * width + k] = in[k * n + i];
    }
    std::memcpy(out + n * width, in.data() + n * width, in.size() % width);
}

void transform(Layout layout, unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (in.empty()) return;  // the container's 8-byte filter wants a buffer
    if (layout == Layout::differences) {
        container::int_filter(width, in, out);
    } else {
        split_planes(width, in, out);
    }
}

[[noreturn]] void fail(const std::string& message) {
    throw ChunkError(message);
}

void check_zstd(std::size_t result, const char* what) {
    if (ZSTD_isError(result)) fail(std::string(what) + ": " + ZSTD_getErrorName(result));
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The fingerprint of this build's filter for a known width, taken once.
std::uint64_t fingerprint(unsigned width) {
    static const std::array<std::uint64_t, 9> fingerprints = [] {
        std::array<std::uint64_t, 9> all{};
        for (unsigned w : {2u, 4u, 8u}) all[w] = probe_fingerprint(w);
        return all;
    }();
    return fingerprints[width];
}

// Differences pay on all but noisy series, where they double the noise's
// variance; the two layouts are compared on a few slices of the chunk,
// compressed at level 1, and the smaller taken.
Layout choose_layout(std::span<const std::uint8_t> in, unsigned width, ZSTD_CCtx* context) {
    constexpr std::size_t kSlice = 16 << 10;
    constexpr std::size_t kSlices = 4;
    std::size_t slice = std::min(kSlice, in.size()) / width * width;
    if (slice == 0) return Layout::differences;
    std::size_t slices = std::min(kSlices, in.size() / slice);
    std::vector<std::uint8_t> planes(slice);
    std::vector<std::uint8_t> frame(ZSTD_compressBound(slice));
    std::size_t sizes[2] = {0, 0};
    for (std::size_t s = 0; s < slices; ++s) {
        // Spread over the chunk, each starting on a value.
        std::size_t start =
            (in.size() - slice) / width * s / std::max<std::size_t>(slices - 1, 1) * width;
        for (Layout layout : {Layout::differences, Layout::planes}) {
            transform(layout, width, in.subspan(start, slice), planes.data());
            std::size_t n =
                ZSTD_compressCCtx(context, frame.data(), frame.size(), planes.data(), slice, 1);
            check_zstd(n, "Zstandard compression");
            sizes[static_cast<int>(layout)] += n;
        }
    }
    return sizes[1] < sizes[0] ? Layout::planes : Layout::differences;
}

}  // namespace

std::uint8_t filter_variant(unsigned width) {
    if (!known_width(width)) return 0;
    for (const KnownVariant& known : kKnownVariants) {
        if (known.width == width && known.fingerprint == fingerprint(width)) return known.variant;
    }
    return 0;
}

std::size_t encoded_bound(std::size_t length) {
    return kHeaderSize + ZSTD_compressBound(length);
}

std::size_t encode_chunk(std::span<const std::uint8_t> in, unsigned width, int level,
                         std::uint8_t* out) {
    if (!known_width(width))
        fail("values of " + std::to_string(width) + " bytes: 2, 4 or 8 are known");
    std::uint8_t variant = filter_variant(width);
    if (variant == 0) {
        char hex[19];
        std::snprintf(hex, sizeof hex, "0x%016llX",
                      static_cast<unsigned long long>(fingerprint(width)));
        fail("the int filter for " + std::to_string(width) +
             "-byte values is no variant the chunk format names (fingerprint " + hex +
             "): give it the next number in kKnownVariants, hdf5/chunk.cpp");
    }
    if (in.size() > kMaxChunkBytes) fail("a chunk of 4 GiB or more");
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) throw std::bad_alloc();
    Layout layout = choose_layout(in, width, context.get());
    auto planes = std::make_unique_for_overwrite<std::uint8_t[]>(in.size());
    transform(layout, width, in, planes.get());
    // The samples' one-shot calls leave parameters of their own behind.
    check_zstd(ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters),
               "Zstandard reset");

    std::memcpy(out, kMagic.data(), kMagic.size());
    out[3] = kChunkVersion;
    out[4] = static_cast<std::uint8_t>(width);
    out[5] = variant;
    out[6] = static_cast<std::uint8_t>(layout);
    out[7] = 0;
    store_u32(out + 8, static_cast<std::uint32_t>(in.size()));
    store_u32(out + 12, header_check(out));

    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level),
               "Zstandard level");
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), "Zstandard checksum");
    std::size_t frame =
        ZSTD_compress2(context.get(), out + kHeaderSize, encoded_bound(in.size()) - kHeaderSize,
                       planes.get(), in.size());
    check_zstd(frame, "Zstandard compression");
    return kHeaderSize + frame;
}

std::size_t decoded_length(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < kHeaderSize) fail("chunk shorter than its header");
    if (std::memcmp(chunk.data(), kMagic.data(), kMagic.size()) != 0) {
        fail("chunk does not start with this filter's magic bytes");
    }
    if (load_le(chunk.data() + kCheckedBytes, 4) != header_check(chunk.data())) {
        fail("chunk header's check does not match: the header is damaged");
    }
    if (chunk[3] != kChunkVersion) {
        fail("chunk format version " + std::to_string(chunk[3]) + ", this plugin reads " +
             std::to_string(kChunkVersion));
    }
    unsigned width = chunk[4];
    if (!known_width(width)) fail("chunk of " + std::to_string(width) + "-byte values");
    std::uint8_t variant = filter_variant(width);
    if (chunk[5] != variant) {
        fail("chunk made by variant " + std::to_string(chunk[5]) + " of the filter for " +
             std::to_string(width) + "-byte values; this plugin has variant " +
             std::to_string(variant));
    }
    if (chunk[6] > static_cast<std::uint8_t>(Layout::planes)) {
        fail("chunk of layout " + std::to_string(chunk[6]) + ": 0 and 1 are known");
    }
    if (chunk[7] != 0) fail("chunk header's reserved byte is not zero");
    std::uint64_t length = load_le(chunk.data() + 8, 4);

    // The frame must be exactly the rest of the chunk, say its content size,
    // and carry a checksum (bit 2 of the byte after the magic number, RFC
    // 8878), before anything is allocated for it.
    std::span<const std::uint8_t> frame = chunk.subspan(kHeaderSize);
    if (frame.size() < 5 || load_le(frame.data(), 4) != ZSTD_MAGICNUMBER) {
        fail("chunk holds no Zstandard frame");
    }
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != length) {
        fail("chunk's frame holds a different length than its header says");
    }
    if ((frame[4] & 0x04) == 0) fail("chunk's frame has no checksum");
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) {
        fail("chunk's frame is truncated or followed by other bytes");
    }
    return static_cast<std::size_t>(length);
}

void decode_chunk(std::span<const std::uint8_t> chunk, std::uint8_t* out) {
    std::size_t length = decoded_length(chunk);
    auto planes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) throw std::bad_alloc();
    std::size_t got = ZSTD_decompressDCtx(context.get(), planes.get(), length,
                                          chunk.data() + kHeaderSize, chunk.size() - kHeaderSize);
    check_zstd(got, "chunk's frame");
    if (got != length) fail("chunk's frame ends early");
    if (length == 0) return;
    if (static_cast<Layout>(chunk[6]) == Layout::planes) {
        join_planes(chunk[4], {planes.get(), length}, out);
    } else {
        container::inverse_int_filter(chunk[4], {planes.get(), length}, out);
    }
}

}  // namespace vesk::h5
