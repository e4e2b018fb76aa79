// Delta coding and byte-plane transposition of little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::delta {

// The transform and its inverse, on len bytes; input and output must not
// overlap. These run the kernel chosen for this CPU.
void delta_transpose(const std::uint8_t* input, std::size_t len, std::uint8_t* output) noexcept;
void inverse_delta_transpose(const std::uint8_t* input, std::size_t len,
                             std::uint8_t* output) noexcept;

// The portable kernels: always available, and the reference the others are
// tested against.
void delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                              std::uint8_t* output) noexcept;
void inverse_delta_transpose_portable(const std::uint8_t* input, std::size_t len,
                                      std::uint8_t* output) noexcept;

using Transform = void (*)(const std::uint8_t* input, std::size_t len,
                           std::uint8_t* output) noexcept;

// One implementation of both directions. Calling a kernel whose `supported`
// is false may execute instructions this CPU lacks.
struct Kernel {
    const char* name;
    bool supported;
    Transform forward;
    Transform inverse;
};

// Every kernel built into the library, the portable one first, with support
// detected once for the running CPU.
std::span<const Kernel> kernels() noexcept;

// The kernels that delta_transpose and inverse_delta_transpose run, chosen
// once from the supported ones.
const Kernel& forward_kernel() noexcept;
const Kernel& inverse_kernel() noexcept;

}  // namespace vesk::delta
