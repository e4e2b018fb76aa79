// Reads CPUID and XCR0 for cpu_features.hpp and isa_levels.hpp.
#include "common/x86/cpu_features.hpp"

#include "common/x86/isa_levels.hpp"

#if defined(VESK_X86_KERNELS)

#include <cpuid.h>

namespace vesk::x86 {

namespace {

constexpr unsigned kOsxsaveBit = 27;  // leaf 1 ECX: the OS has enabled XGETBV

// GCC's cpuid.h returns unsigned, Clang's int.
unsigned max_leaf(unsigned range) noexcept {
    return static_cast<unsigned>(__get_cpuid_max(range, nullptr));
}

std::uint64_t read_xcr0() noexcept {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

}  // namespace

CpuidSnapshot read_cpuid() noexcept {
    CpuidSnapshot cpu{};
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    const unsigned max_basic = max_leaf(0);
    if (max_basic >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        cpu.words[static_cast<std::size_t>(CpuidWord::kLeaf1Ecx)] = ecx;
        if (((ecx >> kOsxsaveBit) & 1) != 0) cpu.os_state = read_xcr0();
    }
    if (max_basic >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        cpu.words[static_cast<std::size_t>(CpuidWord::kLeaf7Ebx)] = ebx;
        cpu.words[static_cast<std::size_t>(CpuidWord::kLeaf7Ecx)] = ecx;
    }
    if (max_leaf(0x80000000) >= 0x80000001) {
        __cpuid(0x80000001, eax, ebx, ecx, edx);
        cpu.words[static_cast<std::size_t>(CpuidWord::kExtLeaf1Ecx)] = ecx;
    }
    return cpu;
}

bool supports(const IsaLevel& level) noexcept {
    // Read once; function-local, so never before the first call.
    static const CpuidSnapshot cpu = read_cpuid();
    return supports(cpu, level);
}

}  // namespace vesk::x86

#endif
