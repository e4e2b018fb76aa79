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

// Byte k of each value in plane k, the `size % width` trailing bytes copied.
// `code` maps the value and its predecessor to what is stored.
template <class U, class Code>
void to_planes(std::span<const std::uint8_t> in, std::uint8_t* out, Code code) {
    constexpr unsigned kWidth = sizeof(U);
    std::size_t n = in.size() / kWidth;
    U previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        U value;
        std::memcpy(&value, in.data() + i * kWidth, kWidth);
        U stored = code(value, previous);
        previous = value;
        for (unsigned k = 0; k < kWidth; ++k)
            out[k * n + i] = static_cast<std::uint8_t>(stored >> (8 * k));
    }
    std::memcpy(out + n * kWidth, in.data() + n * kWidth, in.size() % kWidth);
}

// The inverse: `decode` maps what is stored and the previous value back.
template <class U, class Decode>
void from_planes(std::span<const std::uint8_t> in, std::uint8_t* out, Decode decode) {
    constexpr unsigned kWidth = sizeof(U);
    std::size_t n = in.size() / kWidth;
    U previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        U stored = 0;
        for (unsigned k = 0; k < kWidth; ++k)
            stored |= static_cast<U>(static_cast<U>(in[k * n + i]) << (8 * k));
        previous = decode(stored, previous);
        std::memcpy(out + i * kWidth, &previous, kWidth);
    }
    std::memcpy(out + n * kWidth, in.data() + n * kWidth, in.size() % kWidth);
}

// Differences with the sign moved to the lowest bit (0, -1, 1, -2 ... as 0,
// 1, 2, 3 ...): small differences of either sign keep their high planes zero
// where plain differences flip them between 0x00 and 0xFF.
template <class U>
U zigzag(U value, U previous) {
    U d = static_cast<U>(value - previous);
    return static_cast<U>(static_cast<U>(d << 1) ^
                          static_cast<U>(U{0} - (d >> (8 * sizeof(U) - 1))));
}

template <class U>
U unzigzag(U stored, U previous) {
    U d = static_cast<U>((stored >> 1) ^ static_cast<U>(U{0} - (stored & 1)));
    return static_cast<U>(previous + d);
}

template <class U>
void transform_as(Layout layout, std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (layout == Layout::planes) {
        to_planes<U>(in, out, [](U value, U) { return value; });
    } else {
        to_planes<U>(in, out, zigzag<U>);
    }
}

template <class U>
void inverse_as(Layout layout, std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (layout == Layout::planes) {
        from_planes<U>(in, out, [](U stored, U) { return stored; });
    } else {
        from_planes<U>(in, out, unzigzag<U>);
    }
}

void transform(Layout layout, unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (in.empty()) return;  // nothing to do; memcpy wants real pointers even for 0 bytes
    if (layout == Layout::differences) return container::int_filter(width, in, out);
    if (width == 2) return transform_as<std::uint16_t>(layout, in, out);
    if (width == 4) return transform_as<std::uint32_t>(layout, in, out);
    transform_as<std::uint64_t>(layout, in, out);
}

void inverse(Layout layout, unsigned width, std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (in.empty()) return;
    if (layout == Layout::differences) return container::inverse_int_filter(width, in, out);
    if (width == 2) return inverse_as<std::uint16_t>(layout, in, out);
    if (width == 4) return inverse_as<std::uint32_t>(layout, in, out);
    inverse_as<std::uint64_t>(layout, in, out);
}

[[noreturn]] void fail(const std::string& message) {
    throw ChunkError(message);
}

// The container's width rule, in its wording, as a ChunkError.
void check_width(unsigned width) {
    try {
        container::check_int_width(width);
    } catch (const container::Error& e) {
        fail(e.what());
    }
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

// What a thread keeps from chunk to chunk, so that a dataset's chunks do not
// each pay for new contexts and fresh pages.
struct Kept {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> sampler;  // level 1, for choose_layout
    std::unique_ptr<ZSTD_CCtx, CCtxFree> compressor;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> decompressor;
    std::vector<std::uint8_t> planes, slice, frame;
};
thread_local Kept t_kept;

// Buffers above this are given back after each chunk.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

std::uint8_t* room(std::vector<std::uint8_t>& buffer, std::size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

void give_back_if_large(std::vector<std::uint8_t>& buffer) {
    if (buffer.size() > kKeptBytes) std::vector<std::uint8_t>().swap(buffer);
}

template <class Context, class Deleter>
Context* kept(std::unique_ptr<Context, Deleter>& context, Context* (*create)()) {
    if (!context) context.reset(create());
    if (!context) throw std::bad_alloc();
    return context.get();
}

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
Layout choose_layout(std::span<const std::uint8_t> in, unsigned width) {
    constexpr std::size_t kSlice = 16 << 10;
    constexpr std::size_t kSlices = 4;
    std::size_t slice = std::min(kSlice, in.size()) / width * width;
    if (slice == 0) return Layout::differences;
    std::size_t slices = std::min(kSlices, in.size() / slice);
    ZSTD_CCtx* context = kept(t_kept.sampler, ZSTD_createCCtx);
    std::uint8_t* planes = room(t_kept.slice, slice);
    std::size_t bound = ZSTD_compressBound(slice);
    std::uint8_t* frame = room(t_kept.frame, bound);
    std::size_t sizes[std::size(kLayouts)] = {};
    for (std::size_t s = 0; s < slices; ++s) {
        // Spread over the chunk, each starting on a value.
        std::size_t start =
            (in.size() - slice) / width * s / std::max<std::size_t>(slices - 1, 1) * width;
        for (Layout layout : kLayouts) {
            transform(layout, width, in.subspan(start, slice), planes);
            std::size_t n = ZSTD_compressCCtx(context, frame, bound, planes, slice, 1);
            check_zstd(n, "Zstandard compression");
            sizes[static_cast<int>(layout)] += n;
        }
    }
    // The first of the smallest, so that ties keep the differences.
    auto best = std::min_element(std::begin(sizes), std::end(sizes)) - std::begin(sizes);
    return kLayouts[best];
}

}  // namespace

std::uint8_t filter_variant(unsigned width) {
    if (!container::int_width_supported(width)) return 0;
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
    check_width(width);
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
    Layout layout = choose_layout(in, width);
    std::uint8_t* planes = room(t_kept.planes, in.size());
    transform(layout, width, in, planes);

    std::memcpy(out, kMagic.data(), kMagic.size());
    out[3] = kChunkVersion;
    out[4] = static_cast<std::uint8_t>(width);
    out[5] = variant;
    out[6] = static_cast<std::uint8_t>(layout);
    out[7] = 0;
    store_u32(out + 8, static_cast<std::uint32_t>(in.size()));
    store_u32(out + 12, header_check(out));

    ZSTD_CCtx* context = kept(t_kept.compressor, ZSTD_createCCtx);
    check_zstd(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters), "Zstandard reset");
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level), "Zstandard level");
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1), "Zstandard checksum");
    std::size_t frame = ZSTD_compress2(context, out + kHeaderSize,
                                       encoded_bound(in.size()) - kHeaderSize, planes, in.size());
    give_back_if_large(t_kept.planes);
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
    check_width(width);
    std::uint8_t variant = filter_variant(width);
    if (chunk[5] != variant) {
        fail("chunk made by variant " + std::to_string(chunk[5]) + " of the filter for " +
             std::to_string(width) + "-byte values; this plugin has variant " +
             std::to_string(variant));
    }
    if (chunk[6] >= std::size(kLayouts)) {
        fail("chunk of layout " + std::to_string(chunk[6]) + ": 0, 1 and 2 are known");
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
    std::uint8_t* planes = room(t_kept.planes, length);
    ZSTD_DCtx* context = kept(t_kept.decompressor, ZSTD_createDCtx);
    std::size_t got = ZSTD_decompressDCtx(context, planes, length, chunk.data() + kHeaderSize,
                                          chunk.size() - kHeaderSize);
    if (!ZSTD_isError(got) && got == length) {
        inverse(static_cast<Layout>(chunk[6]), chunk[4], {planes, length}, out);
    }
    give_back_if_large(t_kept.planes);
    check_zstd(got, "chunk's frame");
    if (got != length) fail("chunk's frame ends early");
}

}  // namespace vesk::h5
