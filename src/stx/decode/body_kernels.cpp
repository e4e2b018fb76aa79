// The body loop's fast paths and the order they are preferred in.
#include "stx/decode/body_kernels.hpp"

#include <array>

#include "common/dispatch.hpp"
#include "common/x86/isa_levels.hpp"
#include "stx/decode/x86/body_x86_kernels.hpp"

namespace vesk::stx {

namespace {

// With null fast paths, run_fast_path returns at once and the exact unit loop in decode_body does
// the whole body.
constexpr BodyKernel kPortableKernel{"portable", true, nullptr, nullptr, nullptr};

#if defined(VESK_X86_KERNELS)
// These number the elements of list() and are what kOrder holds, so a kernel added or moved in one
// must be matched in the other.
enum Index : std::size_t { kPortable, kAvx2, kAvx512 };

// Vector kernels are listed even where the CPU lacks them, with supported false, so callers must
// test that flag before using an element.
std::array<BodyKernel, 3> list() noexcept {
    return {{
        kPortableKernel,
        {"avx2", x86::supports(x86::kAvx2), body_inline_overcopy_avx2, body_channel_overcopy_avx2,
         body_inline_exact_avx2},
        {"avx512", x86::supports(x86::kAvx512), body_inline_overcopy_avx512,
         body_channel_overcopy_avx512, body_inline_exact_avx512},
    }};
}

// Fastest first, as measured by bench/decode_bench.cpp.
constexpr dispatch::Order<3> kOrder = {kAvx512, kAvx2, kPortable};
#else
std::array<BodyKernel, 1> list() noexcept {
    return {kPortableKernel};
}

constexpr dispatch::Order<1> kOrder = {0};
#endif

using Kernels = dispatch::Family<list>;

}  // namespace

std::span<const BodyKernel> body_kernels() noexcept {
    return Kernels::all();
}

const BodyKernel& body_kernel() noexcept {
    return Kernels::chosen<kOrder>();
}

}  // namespace vesk::stx
