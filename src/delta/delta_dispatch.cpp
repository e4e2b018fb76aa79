// Picks the filter's kernel once per process from what the CPU supports.
#include <array>

#include "common/x86/cpu_features.hpp"
#include "delta/delta_transpose.hpp"
#include "delta/x86/delta_x86_kernels.hpp"

namespace vesk::delta {

namespace {

#if defined(VESK_DELTA_X86_KERNELS)
enum KernelIndex : std::size_t { kPortable, kAvx2, kAvx512, kKernelCount };

std::array<Kernel, kKernelCount> detect_kernels() noexcept {
    return {{
        {"portable", true, delta_transpose_portable, inverse_delta_transpose_portable},
        {"avx2", cpu_supports_avx2(), delta_transpose_avx2, inverse_delta_transpose_avx2},
        {"avx512", cpu_supports_avx512bw(), delta_transpose_avx512, inverse_delta_transpose_avx512},
    }};
}

// The fastest supported kernel for each direction, as measured by
// bench/delta_bench.cpp.
constexpr std::array<KernelIndex, 3> kForwardPreference = {kAvx512, kAvx2, kPortable};
constexpr std::array<KernelIndex, 3> kInversePreference = {kAvx512, kAvx2, kPortable};
#else
enum KernelIndex : std::size_t { kPortable, kKernelCount };

std::array<Kernel, kKernelCount> detect_kernels() noexcept {
    return {{{"portable", true, delta_transpose_portable, inverse_delta_transpose_portable}}};
}

constexpr std::array<KernelIndex, 1> kForwardPreference = {kPortable};
constexpr std::array<KernelIndex, 1> kInversePreference = {kPortable};
#endif

template <std::size_t N>
const Kernel& first_supported(const std::array<KernelIndex, N>& preference) noexcept {
    const std::span<const Kernel> all = kernels();
    for (const KernelIndex index : preference) {
        if (all[index].supported) return all[index];
    }
    return all[kPortable];
}

}  // namespace

std::span<const Kernel> kernels() noexcept {
    // Function-local statics: initialised once, safely under concurrent first
    // calls, and never before the first call.
    static const std::array<Kernel, kKernelCount> table = detect_kernels();
    return table;
}

const Kernel& forward_kernel() noexcept {
    static const Kernel& chosen = first_supported(kForwardPreference);
    return chosen;
}

const Kernel& inverse_kernel() noexcept {
    static const Kernel& chosen = first_supported(kInversePreference);
    return chosen;
}

void delta_transpose(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    forward_kernel().forward(input, len, output);
}

void inverse_delta_transpose(const std::uint8_t* input, std::size_t len,
                             std::uint8_t* output) noexcept {
    inverse_kernel().inverse(input, len, output);
}

}  // namespace vesk::delta
