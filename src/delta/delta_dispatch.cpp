// The filter's kernels and the order they are preferred in.
#include <array>

#include "common/dispatch.hpp"
#include "common/x86/isa_levels.hpp"
#include "delta/delta_transpose.hpp"
#include "delta/x86/delta_x86_kernels.hpp"

namespace vesk::delta {

namespace {

constexpr Kernel kPortableKernel{"portable", true, delta_transpose_portable,
                                 inverse_delta_transpose_portable};

#if defined(VESK_X86_KERNELS)
// Each value is its kernel's position in list(), and the preference orders name kernels by it, so
// enum and list must change together.
enum Index : std::size_t { kPortable, kAvx2, kAvx512 };

// Filled in at run time, since supports() asks about the running CPU and OS. A kernel that fails
// the check stays in the list, marked unsupported.
std::array<Kernel, 3> list() noexcept {
    return {{
        kPortableKernel,
        {"avx2", x86::supports(x86::kAvx2), delta_transpose_avx2, inverse_delta_transpose_avx2},
        {"avx512", x86::supports(x86::kAvx512), delta_transpose_avx512,
         inverse_delta_transpose_avx512},
    }};
}

// Fastest first, as measured by bench/delta_bench.cpp.
constexpr dispatch::Order<3> kForwardOrder = {kAvx512, kAvx2, kPortable};
// Separate from the forward order, so the inverse can prefer a different kernel; at present both
// agree.
constexpr dispatch::Order<3> kInverseOrder = {kAvx512, kAvx2, kPortable};
#else
std::array<Kernel, 1> list() noexcept {
    return {kPortableKernel};
}

// Position 0 is the portable kernel, the only entry in this build's list.
constexpr dispatch::Order<1> kForwardOrder = {0};
constexpr dispatch::Order<1> kInverseOrder = {0};
#endif

using Kernels = dispatch::Family<list>;

}  // namespace

std::span<const Kernel> kernels() noexcept {
    return Kernels::all();
}

const Kernel& forward_kernel() noexcept {
    return Kernels::chosen<kForwardOrder>();
}

const Kernel& inverse_kernel() noexcept {
    return Kernels::chosen<kInverseOrder>();
}

// Input coded by one kernel can be decoded by another, because all of them write the same plane
// layout.
void delta_transpose(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept {
    forward_kernel().forward(input, len, output);
}

void inverse_delta_transpose(const std::uint8_t* input, std::size_t len,
                             std::uint8_t* output) noexcept {
    inverse_kernel().inverse(input, len, output);
}

}  // namespace vesk::delta
