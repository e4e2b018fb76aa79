// libveskc's C interface over hostile containers: the simple decompress
// (after decompressed_size), verify, the streaming unpack fed in pieces and
// drained into room whose sizes come from the input, and range reads
// through the read_at callback at offsets from the input. Nothing may crash,
// leak or hang; the whole-buffer and streaming paths must both succeed with
// the same bytes or both fail; range reads of what they accepted agree.
#include <cstring>
#include <random>
#include <vector>

#include "fuzz_support.hpp"
#include "veskc.h"

using namespace vesk_fuzz;

namespace {

// Enough for any container the fuzzer makes; bounds a lying index.
constexpr std::uint64_t kMaxOutput = std::uint64_t{1} << 25;

struct Result {
    veskc_status status = VESKC_OK;
    std::vector<std::uint8_t> bytes;
};

veskc_unpack_options options(unsigned threads) {
    veskc_unpack_options o;
    veskc_unpack_options_init(&o);
    o.threads = threads;
    o.max_output = kMaxOutput;
    return o;
}

Result whole(const std::uint8_t* data, std::size_t size, const veskc_unpack_options& o) {
    Result r;
    veskc_error err;
    std::uint64_t original = 0;
    r.status = veskc_decompressed_size(data, size, &original, &err);
    if (r.status != VESKC_OK) return r;
    if (original > kMaxOutput) {
        r.status = VESKC_LIMIT;
        return r;
    }
    GuardedBuffer out(static_cast<std::size_t>(original));
    r.status = veskc_decompress(out.data(), out.size(), data, size, &o, &err);
    if (r.status == VESKC_OK) r.bytes.assign(out.data(), out.data() + out.size());
    VESK_FUZZ_ASSERT(r.status == VESKC_OK || err.message[0] != '\0');
    return r;
}

Result streamed(const std::uint8_t* data, std::size_t size, const veskc_unpack_options& o,
                std::uint64_t seed) {
    Result r;
    std::mt19937_64 rng(seed);
    veskc_unpack_ctx* ctx = veskc_unpack_create(&o, nullptr);
    VESK_FUZZ_ASSERT(ctx != nullptr);
    std::uint8_t room[4096];
    std::size_t at = 0;
    // Every call takes input or gives output or ends: a bound on the calls
    // catches a context that stops making progress.
    const std::size_t max_calls = 4 * (size + kMaxOutput / 64) + 1000;
    std::size_t calls = 0;
    while (!veskc_unpack_done(ctx)) {
        const std::size_t n = std::min<std::size_t>(rng() % 300, size - at);
        const int end = at + n == size ? VESKC_END : VESKC_CONTINUE;
        veskc_in in{data + at, n, 0};
        std::size_t pending = 0;
        do {
            VESK_FUZZ_ASSERT(++calls < max_calls);
            veskc_out out{room, 1 + rng() % sizeof room, 0};
            r.status = veskc_unpack_stream(ctx, &in, &out, end, &pending);
            r.bytes.insert(r.bytes.end(), room, room + out.pos);
            if (r.status != VESKC_OK) {
                VESK_FUZZ_ASSERT(veskc_unpack_ctx_error(ctx)[0] != '\0');
                // Failed stays failed.
                veskc_in again{data, size, 0};
                veskc_out none{room, sizeof room, 0};
                VESK_FUZZ_ASSERT(veskc_unpack_stream(ctx, &again, &none, VESKC_END, nullptr) ==
                                 r.status);
                veskc_unpack_free(ctx);
                return r;
            }
        } while (in.pos < in.size || pending != 0);
        at += n;
    }
    veskc_unpack_free(ctx);
    return r;
}

struct Memory {
    const std::uint8_t* data;
    std::size_t size;
};

int read_at(void* user, std::uint64_t offset, void* dst, std::size_t len) {
    const auto* m = static_cast<const Memory*>(user);
    if (offset > m->size || len > m->size - offset) return 1;
    std::memcpy(dst, m->data + offset, len);
    return 0;
}

void ranges(const std::uint8_t* data, std::size_t size, const Result& accepted,
            std::uint64_t seed) {
    Memory memory{data, size};
    veskc_unpack_options o = options(1);
    veskc_range* r = veskc_range_open(read_at, &memory, size, &o, nullptr);
    if (r == nullptr) {
        VESK_FUZZ_ASSERT(accepted.status != VESKC_OK);
        return;
    }
    veskc_container_info info{};
    info.struct_size = sizeof info;
    VESK_FUZZ_ASSERT(veskc_range_info(r, &info) == VESKC_OK);
    const bool ok = accepted.status == VESKC_OK;
    if (ok) VESK_FUZZ_ASSERT(info.original_bytes == accepted.bytes.size());
    std::uint64_t listed = 0;
    for (std::uint64_t b = 0; b < std::min<std::uint64_t>(info.blocks, 64); ++b) {
        veskc_block_info block{};
        block.struct_size = sizeof block;
        if (veskc_range_block(r, b, &block) != VESKC_OK) break;
        VESK_FUZZ_ASSERT(block.number == b && block.original_offset == listed);
        listed += block.original_bytes;
    }
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t total = info.original_bytes;
        const std::uint64_t offset = total == 0 ? rng() % 8 : rng() % (total + 8);
        const std::size_t len = rng() % 70000;
        out.assign(len, 0);
        std::size_t got = 0;
        const veskc_status s = veskc_range_read(r, offset, out.data(), len, &got);
        if (s != VESKC_OK) {
            VESK_FUZZ_ASSERT(!ok && veskc_range_error(r)[0] != '\0');
            continue;
        }
        const std::uint64_t expected =
            offset >= total ? 0 : std::min<std::uint64_t>(len, total - offset);
        VESK_FUZZ_ASSERT(got == expected);
        if (ok && got != 0) {
            VESK_FUZZ_ASSERT(std::memcmp(out.data(), accepted.bytes.data() + offset, got) == 0);
        }
    }
    veskc_range_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader reader(data, size);
    const std::uint64_t seed = reader.take_u64(2);
    GuardedBuffer input(reader.rest(), reader.rest_size());
    const std::uint8_t* bytes = input.data();
    const std::size_t length = reader.rest_size();
    const veskc_unpack_options o = options(1 + unsigned(seed & 1));

    const Result a = whole(bytes, length, o);
    const Result b = streamed(bytes, length, o, seed);
    // The index may promise more than the cap while the blocks hold less:
    // then only the stream decides.
    if (a.status != VESKC_LIMIT) {
        VESK_FUZZ_ASSERT((a.status == VESKC_OK) == (b.status == VESKC_OK));
        if (a.status == VESKC_OK) VESK_FUZZ_ASSERT(a.bytes == b.bytes);
    }
    veskc_error err;
    const veskc_status verified = veskc_verify(bytes, length, &o, &err);
    VESK_FUZZ_ASSERT((verified == VESKC_OK) == (b.status == VESKC_OK));
    ranges(bytes, length, b, seed);
    return 0;
}
