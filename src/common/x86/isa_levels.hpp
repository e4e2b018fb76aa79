// The instruction-set levels that kernels are built for. Each level is one
// list of feature names, spelled twice by the macros below: as the target
// attribute its kernels are compiled with, and as the run-time check that
// must pass before any of them runs. A kernel therefore never runs where a
// feature its code was compiled for is missing.
//
// A level's list is a macro of two macro parameters: FIRST names the first
// feature, NEXT each further one (so that the target string needs no
// trailing comma). Every name must be a Feature (cpu_features.hpp).
#pragma once

#include "common/x86/cpu_features.hpp"

#if defined(VESK_X86_KERNELS)

#include <span>

#define VESK_X86_AVX2_FEATURES(FIRST, NEXT) FIRST(avx2)
#define VESK_X86_AVX512_FEATURES(FIRST, NEXT) \
    FIRST(avx512f) NEXT(avx512bw) NEXT(bmi) NEXT(bmi2) NEXT(lzcnt) NEXT(popcnt)
// AVX-512 with byte permutes across two registers (VBMI) and byte compress
// (VBMI2).
#define VESK_X86_AVX512VBMI_FEATURES(FIRST, NEXT) \
    FIRST(avx512f)                                \
    NEXT(avx512bw) NEXT(avx512vbmi) NEXT(avx512vbmi2) NEXT(bmi) NEXT(bmi2) NEXT(lzcnt) NEXT(popcnt)

#define VESK_X86_NAME_FIRST(feature) #feature
#define VESK_X86_NAME_NEXT(feature) "," #feature
#define VESK_X86_FEATURE_FIRST(feature) ::vesk::x86::Feature::feature
#define VESK_X86_FEATURE_NEXT(feature) , ::vesk::x86::Feature::feature

// "avx512f,avx512bw,..." and {Feature::avx512f, Feature::avx512bw, ...}.
#define VESK_X86_TARGET_STRING(FEATURES) FEATURES(VESK_X86_NAME_FIRST, VESK_X86_NAME_NEXT)
#define VESK_X86_FEATURE_LIST(FEATURES) FEATURES(VESK_X86_FEATURE_FIRST, VESK_X86_FEATURE_NEXT)

// What kernel functions are declared with.
#define VESK_TARGET_AVX2 __attribute__((target(VESK_X86_TARGET_STRING(VESK_X86_AVX2_FEATURES))))
#define VESK_TARGET_AVX512 __attribute__((target(VESK_X86_TARGET_STRING(VESK_X86_AVX512_FEATURES))))
#define VESK_TARGET_AVX512VBMI \
    __attribute__((target(VESK_X86_TARGET_STRING(VESK_X86_AVX512VBMI_FEATURES))))

namespace vesk::x86 {

struct IsaLevel {
    const char* name;
    const char* target;                 // the target attribute's string
    std::span<const Feature> features;  // what the run-time check tests
};

namespace detail {
inline constexpr Feature kAvx2Features[] = {VESK_X86_FEATURE_LIST(VESK_X86_AVX2_FEATURES)};
inline constexpr Feature kAvx512Features[] = {VESK_X86_FEATURE_LIST(VESK_X86_AVX512_FEATURES)};
inline constexpr Feature kAvx512VbmiFeatures[] = {
    VESK_X86_FEATURE_LIST(VESK_X86_AVX512VBMI_FEATURES)};
}  // namespace detail

inline constexpr IsaLevel kAvx2{"avx2", VESK_X86_TARGET_STRING(VESK_X86_AVX2_FEATURES),
                                detail::kAvx2Features};
inline constexpr IsaLevel kAvx512{"avx512", VESK_X86_TARGET_STRING(VESK_X86_AVX512_FEATURES),
                                  detail::kAvx512Features};

inline constexpr IsaLevel kAvx512Vbmi{"avx512vbmi",
                                      VESK_X86_TARGET_STRING(VESK_X86_AVX512VBMI_FEATURES),
                                      detail::kAvx512VbmiFeatures};

// Every level, narrowest first.
inline constexpr const IsaLevel* kIsaLevels[] = {&kAvx2, &kAvx512, &kAvx512Vbmi};

constexpr bool supports(const CpuidSnapshot& cpu, const IsaLevel& level) noexcept {
    for (const Feature feature : level.features) {
        if (!has(cpu, feature)) return false;
    }
    return true;
}

// Whether the running CPU and OS run code built for `level`.
bool supports(const IsaLevel& level) noexcept;

}  // namespace vesk::x86

#endif
