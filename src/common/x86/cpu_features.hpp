// What the running CPU supports, for choosing vector kernels once per process.
// The compiler's checks also confirm that the OS saves the vector registers
// (XCR0), so a kernel chosen from them cannot fault on its instructions.
// Initialising explicitly keeps the answers right even when a host calls us
// from a constructor that runs before the runtime's own.
#pragma once

#if defined(__x86_64__)
#define VESK_X86_KERNELS 1

namespace vesk {

inline bool cpu_supports_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// AVX-512 F and BW: 512-bit registers with byte and word operations.
inline bool cpu_supports_avx512bw() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

inline bool cpu_supports_bmi2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
}

}  // namespace vesk

#endif
