#include "chunk.hpp"

#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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

void store_u64(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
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
    auto planes = std::make_unique_for_overwrite<std::uint8_t[]>(in.size());
    // Nothing to filter in an empty chunk (HDF5 makes none, and the
    // container's 8-byte inverse passes a null pointer to memcpy on one).
    if (!in.empty()) container::int_filter(width, in, planes.get());

    std::memcpy(out, kMagic.data(), kMagic.size());
    out[3] = kChunkVersion;
    out[4] = static_cast<std::uint8_t>(width);
    out[5] = variant;
    out[6] = out[7] = 0;
    store_u64(out + 8, in.size());

    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) throw std::bad_alloc();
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
    if (chunk[6] != 0 || chunk[7] != 0) fail("chunk header's reserved bytes are not zero");
    std::uint64_t length = load_le(chunk.data() + 8, 8);
    if (length > kMaxChunkBytes) fail("chunk claims " + std::to_string(length) + " bytes");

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
    if (length != 0) container::inverse_int_filter(chunk[4], {planes.get(), length}, out);
}

}  // namespace vesk::h5
