// Picks the body loop's fast path once per process from what the CPU supports.
#include "stx/decode/body_kernels.hpp"

#include <array>

#include "stx/decode/x86/body_x86_kernels.hpp"

namespace vesk::stx {

namespace {

#if defined(VESK_X86_KERNELS)
enum KernelIndex : std::size_t { kPortable, kAvx2, kAvx512, kKernelCount };

std::array<BodyKernel, kKernelCount> detect_kernels() noexcept {
    return {{
        {"portable", true, nullptr, nullptr, nullptr},
        {"avx2", cpu_supports_avx2(), body_inline_overcopy_avx2, body_channel_overcopy_avx2,
         body_inline_exact_avx2},
        {"avx512", cpu_supports_avx512bw() && cpu_supports_bmi2(), body_inline_overcopy_avx512,
         body_channel_overcopy_avx512, body_inline_exact_avx512},
    }};
}

// The fastest supported kernel, as measured by bench/decode_bench.cpp.
constexpr std::array<KernelIndex, 3> kPreference = {kAvx512, kAvx2, kPortable};
#else
enum KernelIndex : std::size_t { kPortable, kKernelCount };

std::array<BodyKernel, kKernelCount> detect_kernels() noexcept {
    return {{{"portable", true, nullptr, nullptr, nullptr}}};
}

constexpr std::array<KernelIndex, 1> kPreference = {kPortable};
#endif

const BodyKernel& first_supported() noexcept {
    const std::span<const BodyKernel> all = body_kernels();
    for (const KernelIndex index : kPreference) {
        if (all[index].supported) return all[index];
    }
    return all[kPortable];
}

}  // namespace

std::span<const BodyKernel> body_kernels() noexcept {
    // Initialised once, safely under concurrent first calls.
    static const std::array<BodyKernel, kKernelCount> table = detect_kernels();
    return table;
}

const BodyKernel& body_kernel() noexcept {
    static const BodyKernel& chosen = first_supported();
    return chosen;
}

}  // namespace vesk::stx
