// The x86-64 features that kernels are built for, and whether the running CPU
// and OS provide them. Read from CPUID and XCR0 directly rather than through
// the compiler's __builtin_cpu_supports: Clang 14 cannot name lzcnt there, and
// this way the OS check does not depend on which runtime library is linked.
#pragma once

#if defined(__x86_64__)
#define VESK_X86_KERNELS 1

#include <cstddef>
#include <cstdint>

namespace vesk::x86 {

// The CPUID output words that report the features below.
enum class CpuidWord : std::uint8_t {
    kLeaf1Ecx,     // leaf 1, ECX
    kLeaf7Ebx,     // leaf 7 subleaf 0, EBX
    kLeaf7Ecx,     // leaf 7 subleaf 0, ECX
    kExtLeaf1Ecx,  // leaf 0x80000001, ECX
    kCount,
};

// Register state the OS must save on a context switch (XCR0 bits) before
// instructions that use those registers can run.
inline constexpr std::uint64_t kNoState = 0;
inline constexpr std::uint64_t kYmmState = 0x6;   // XMM and the upper halves of YMM
inline constexpr std::uint64_t kZmmState = 0xE6;  // also opmasks, upper ZMM halves, ZMM16-31

// Every feature a kernel may be built for: its name in a target attribute,
// where CPUID reports it, and the register state it needs.
#define VESK_X86_FEATURES(X)               \
    X(popcnt, kLeaf1Ecx, 23, kNoState)     \
    X(lzcnt, kExtLeaf1Ecx, 5, kNoState)    \
    X(bmi, kLeaf7Ebx, 3, kNoState)         \
    X(bmi2, kLeaf7Ebx, 8, kNoState)        \
    X(avx2, kLeaf7Ebx, 5, kYmmState)       \
    X(avx512f, kLeaf7Ebx, 16, kZmmState)   \
    X(avx512bw, kLeaf7Ebx, 30, kZmmState)  \
    X(avx512vbmi, kLeaf7Ecx, 1, kZmmState) \
    X(avx512vbmi2, kLeaf7Ecx, 6, kZmmState)

// Spelled as in a target attribute, so that one list of names can produce
// both a target string and the matching check (see isa_levels.hpp).
enum class Feature : std::uint8_t {
#define VESK_X86_ENUMERATOR(name, word, bit, state) name,
    VESK_X86_FEATURES(VESK_X86_ENUMERATOR)
#undef VESK_X86_ENUMERATOR
};

struct FeatureInfo {
    const char* name;
    CpuidWord word;
    unsigned bit;
    std::uint64_t state;
};

inline constexpr FeatureInfo kFeatureInfo[] = {
#define VESK_X86_INFO(name, word, bit, state) {#name, CpuidWord::word, bit, state},
    VESK_X86_FEATURES(VESK_X86_INFO)
#undef VESK_X86_INFO
};

constexpr const FeatureInfo& info(Feature feature) noexcept {
    return kFeatureInfo[static_cast<std::size_t>(feature)];
}

// What CPUID and XCR0 said, as far as the features above need.
struct CpuidSnapshot {
    std::uint32_t words[static_cast<std::size_t>(CpuidWord::kCount)];
    std::uint64_t os_state;  // XCR0; 0 where the OS has not enabled XSAVE
};

// Reads the running CPU. Leaves it does not have read as zero.
CpuidSnapshot read_cpuid() noexcept;

constexpr bool has(const CpuidSnapshot& cpu, Feature feature) noexcept {
    const FeatureInfo& f = info(feature);
    const std::uint32_t word = cpu.words[static_cast<std::size_t>(f.word)];
    return ((word >> f.bit) & 1) != 0 && (cpu.os_state & f.state) == f.state;
}

}  // namespace vesk::x86

#endif
