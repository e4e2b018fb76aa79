// Which kernel runs: the dispatch template, the x86 instruction-set levels and
// the choice each kernel family makes on this CPU.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/dispatch.hpp"
#include "common/x86/isa_levels.hpp"
#include "delta/delta_transpose.hpp"
#include "stx/decode/body_count.hpp"
#include "stx/decode/body_kernels.hpp"
#include "stx/encode/scan_kernels.hpp"

namespace {

using vesk::dispatch::Order;

// Stands in for a real kernel so that the tests can set support by hand, whatever CPU they run on.
struct FakeKernel {
    const char* name;
    bool supported;
};

TEST(Dispatch, TakesTheFirstSupportedKernelInTheOrder) {
    // An order lists positions in the kernel array, where 0 is portable, 1 narrow and 2 wide: {2,
    // 1, 0} tries wide, then narrow, then portable.
    constexpr Order<3> kWidestFirst = {2, 1, 0};
    constexpr Order<3> kNarrowFirst = {1, 2, 0};
    struct Case {
        const Order<3>& order;
        bool narrow;
        bool wide;
        const char* chosen;
    };
    const Case cases[] = {
        {kWidestFirst, true, true, "wide"},       {kWidestFirst, true, false, "narrow"},
        {kWidestFirst, false, true, "wide"},      {kWidestFirst, false, false, "portable"},
        {kNarrowFirst, true, true, "narrow"},     {kNarrowFirst, false, true, "wide"},
        {kNarrowFirst, false, false, "portable"},
    };
    for (const Case& c : cases) {
        // The positions here must match the indices in the orders. Portable is always supported,
        // so the search finds a kernel even when both flags are false. For example, kNarrowFirst
        // with narrow off and wide on skips index 1 and stops at index 2, "wide".
        const std::array<FakeKernel, 3> kernels = {
            {{"portable", true}, {"narrow", c.narrow}, {"wide", c.wide}}};
        EXPECT_STREQ(vesk::dispatch::first_supported<FakeKernel>(kernels, c.order).name, c.chosen)
            << "narrow " << c.narrow << ", wide " << c.wide;
    }
}

TEST(Dispatch, AnOrderNamesEveryKernelOnceAndEndsWithThePortableOne) {
    using vesk::dispatch::is_complete;
    EXPECT_TRUE(is_complete(Order<1>{0}));
    EXPECT_TRUE(is_complete(Order<3>{2, 1, 0}));
    EXPECT_TRUE(is_complete(Order<3>{1, 2, 0}));
    EXPECT_FALSE(is_complete(Order<3>{0, 2, 1}));  // the portable kernel would shadow the rest
    EXPECT_FALSE(is_complete(Order<3>{2, 2, 0}));  // kernel 1 could never run
    EXPECT_FALSE(is_complete(Order<3>{3, 1, 0}));  // no such kernel
    // An empty order has no last element that could be the portable kernel.
    EXPECT_FALSE(is_complete(Order<0>{}));
}

// Returns a new array on each call, so stable addresses in the test below can only come from a
// list that Family keeps.
std::array<FakeKernel, 2> fake_list() noexcept {
    return {{{"portable", true}, {"fast", true}}};
}
constexpr Order<2> kFakeOrder = {1, 0};

TEST(Dispatch, AFamilyDetectsAndChoosesOnce) {
    using Family = vesk::dispatch::Family<fake_list>;
    const std::span<const FakeKernel> all = Family::all();
    ASSERT_EQ(all.size(), 2u);
    // Compares addresses, not contents: a list detected a second time would hold equal values and
    // go unnoticed.
    EXPECT_EQ(Family::all().data(), all.data());
    const FakeKernel& chosen = Family::chosen<kFakeOrder>();
    // Both fakes are supported, so kFakeOrder settles on index 1. The choice must be the list's
    // own element and not a copy of it.
    EXPECT_EQ(&chosen, &all[1]);
    EXPECT_EQ(&Family::chosen<kFakeOrder>(), &chosen);
}

#if defined(VESK_X86_KERNELS)

using vesk::x86::CpuidSnapshot;
using vesk::x86::Feature;
using vesk::x86::IsaLevel;

// Keeps empty parts and returns at least one part, even for an empty text. "bmi,bmi2" finds the
// comma at 3, stores "bmi", moves start to 4, and leaves "bmi2" for the final push.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos;
         start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The target string that a level's kernels are compiled with names exactly
// the features that its run-time check tests, in the same order.
TEST(IsaLevels, TargetStringAndCheckNameTheSameFeatures) {
    for (const IsaLevel* level : vesk::x86::kIsaLevels) {
        std::vector<std::string> checked;
        for (const Feature feature : level->features) {
            checked.emplace_back(vesk::x86::info(feature).name);
        }
        // Comparing whole vectors catches a missing or extra feature, a different spelling and a
        // different order alike.
        EXPECT_EQ(split(level->target, ','), checked) << level->name;
    }
    // The literals pin the feature sets themselves: the loop above would still pass if a feature
    // vanished from both the list and the target string.
    EXPECT_STREQ(vesk::x86::kAvx2.target, "avx2");
    EXPECT_STREQ(vesk::x86::kAvx512.target, "avx512f,avx512bw,bmi,bmi2,lzcnt,popcnt");
    EXPECT_STREQ(vesk::x86::kAvx512Vbmi.target,
                 "avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,popcnt");
}

// A snapshot in which exactly `features` are reported, with `os_state` in XCR0.
CpuidSnapshot cpu_with(std::span<const Feature> features, std::uint64_t os_state) {
    // Zeroes every word, so a feature that is not passed in reads as absent.
    CpuidSnapshot cpu{};
    for (const Feature feature : features) {
        const vesk::x86::FeatureInfo& f = vesk::x86::info(feature);
        // Or-ing keeps the bits of features set earlier in the same word.
        cpu.words[static_cast<std::size_t>(f.word)] |= std::uint32_t{1} << f.bit;
    }
    cpu.os_state = os_state;
    return cpu;
}

constexpr Feature kEveryFeature[] = {Feature::popcnt,   Feature::lzcnt,      Feature::bmi,
                                     Feature::bmi2,     Feature::avx2,       Feature::avx512f,
                                     Feature::avx512bw, Feature::avx512vbmi, Feature::avx512vbmi2};

// Vector registers are usable only once the OS saves them: XCR0 must hold the
// YMM state for AVX2, and the opmask and ZMM states as well for AVX-512.
TEST(IsaLevels, NeedTheRegisterStateSavedByTheOs) {
    struct Case {
        std::uint64_t os_state;
        bool avx2;
        bool avx512;
    };
    // In XCR0, bit 1 is the SSE state, bit 2 the YMM state, bit 5 the opmasks, and bits 6 and 7
    // the two parts of the ZMM state. 0xE6 sets all five; 0x66 lacks bit 7 and 0xC6 lacks bit 5,
    // which rules out AVX-512 but not AVX2. 0xE4 lacks SSE and 0xE2 lacks YMM, so neither level
    // may run. Bit 0, the x87 state, makes no difference.
    const Case cases[] = {
        {0xE7, true, true},   {0xE6, true, true},   {0x07, true, false},
        {0x06, true, false},  {0x66, true, false},  {0xC6, true, false},
        {0xE4, false, false}, {0xE2, false, false}, {0x00, false, false},
    };
    for (const Case& c : cases) {
        // Every feature is reported, so only the saved register state can decide the result.
        const CpuidSnapshot cpu = cpu_with(kEveryFeature, c.os_state);
        EXPECT_EQ(supports(cpu, vesk::x86::kAvx2), c.avx2) << std::hex << c.os_state;
        EXPECT_EQ(supports(cpu, vesk::x86::kAvx512), c.avx512) << std::hex << c.os_state;
        EXPECT_EQ(supports(cpu, vesk::x86::kAvx512Vbmi), c.avx512) << std::hex << c.os_state;
    }
}

TEST(IsaLevels, NeedEveryFeatureTheyName) {
    for (const IsaLevel* level : vesk::x86::kIsaLevels) {
        const std::span<const Feature> features = level->features;
        // The level's own features must be enough: a check that also wanted an unlisted feature
        // would fail here.
        EXPECT_TRUE(supports(cpu_with(features, 0xE6), *level)) << level->name;
        for (std::size_t missing = 0; missing < features.size(); ++missing) {
            // Copied afresh each round so that exactly one feature is missing. With 0xE6 all
            // register states are present, so a refusal can only come from that feature.
            std::vector<Feature> others(features.begin(), features.end());
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(missing));
            EXPECT_FALSE(supports(cpu_with(others, 0xE6), *level))
                << level->name << " without " << vesk::x86::info(features[missing]).name;
        }
    }
}

// The compiler's runtime reads the same CPUID bits and XCR0 states; it cannot
// name lzcnt in Clang 14, which is why the library reads CPUID itself.
TEST(IsaLevels, DetectionAgreesWithTheCompilersRuntime) {
    __builtin_cpu_init();
    struct Case {
        Feature feature;
        bool runtime;
    };
    // The builtin accepts only string literals, so the names are spelled out here and cannot be
    // taken from info() in a loop.
    const Case cases[] = {
        {Feature::popcnt, __builtin_cpu_supports("popcnt") != 0},
        {Feature::bmi, __builtin_cpu_supports("bmi") != 0},
        {Feature::bmi2, __builtin_cpu_supports("bmi2") != 0},
        {Feature::avx2, __builtin_cpu_supports("avx2") != 0},
        {Feature::avx512f, __builtin_cpu_supports("avx512f") != 0},
        {Feature::avx512bw, __builtin_cpu_supports("avx512bw") != 0},
        {Feature::avx512vbmi, __builtin_cpu_supports("avx512vbmi") != 0},
        {Feature::avx512vbmi2, __builtin_cpu_supports("avx512vbmi2") != 0},
#if !defined(__clang__)
        {Feature::lzcnt, __builtin_cpu_supports("lzcnt") != 0},
#endif
    };
    const CpuidSnapshot cpu = vesk::x86::read_cpuid();
    for (const Case& c : cases) {
        EXPECT_EQ(has(cpu, c.feature), c.runtime) << vesk::x86::info(c.feature).name;
    }
}

// The levels from narrowest to widest; a kernel is named after its level.
int level_rank(const char* kernel_name) {
    // Portable has no entry in kIsaLevels, so it takes rank 0 and the levels start at 1.
    if (std::strcmp(kernel_name, "portable") == 0) return 0;
    for (std::size_t i = 0; i < std::size(vesk::x86::kIsaLevels); ++i) {
        if (std::strcmp(kernel_name, vesk::x86::kIsaLevels[i]->name) == 0) {
            // The level at index i has rank i + 1; callers subtract 1 to get back to the level.
            return static_cast<int>(i) + 1;
        }
    }
    return -1;
}

#else

// Without the x86 kernels portable is the one valid name, and any other gets -1, which the caller
// rejects.
int level_rank(const char* kernel_name) {
    return std::strcmp(kernel_name, "portable") == 0 ? 0 : -1;
}

#endif

// Every family runs the kernel of the widest level this CPU supports, every
// kernel's support is its level's run-time check, and the portable kernel
// comes first.
template <class Kernel>
void expect_widest_supported_chosen(std::span<const Kernel> all, const Kernel& chosen) {
    // Must come before all[0] is read. A failed ASSERT returns from this helper only, so the
    // calling test goes on to the next family.
    ASSERT_FALSE(all.empty());
    EXPECT_STREQ(all[0].name, "portable");
    EXPECT_TRUE(all[0].supported);
    // Portable is the starting candidate, so widest always points at an element of the list.
    const Kernel* widest = &all[0];
    for (const Kernel& kernel : all) {
        const int rank = level_rank(kernel.name);
        ASSERT_GE(rank, 0) << kernel.name << " is not named after a level";
#if defined(VESK_X86_KERNELS)
        // Rank 0 has no level to compare with, and rank - 1 would index before the start of
        // kIsaLevels.
        if (rank > 0) {
            EXPECT_EQ(kernel.supported, vesk::x86::supports(*vesk::x86::kIsaLevels[rank - 1]))
                << kernel.name;
        }
#endif
        // Compares ranks, so the list need not be sorted by width. If ranks 0 and 1 are supported
        // and 2 and 3 are not, widest ends at rank 1.
        if (kernel.supported && rank > level_rank(widest->name)) widest = &kernel;
    }
    // Compares pointers, so chosen must refer to an element of the same list.
    EXPECT_EQ(&chosen, widest) << "chose " << chosen.name << ", not " << widest->name;
}

TEST(KernelFamilies, RunTheWidestSupportedLevel) {
    {
        // All families share one helper, so a failure's location would not tell them apart; the
        // trace names the family, and the braces end it before the next one.
        SCOPED_TRACE("delta forward");
        expect_widest_supported_chosen(vesk::delta::kernels(), vesk::delta::forward_kernel());
    }
    {
        SCOPED_TRACE("delta inverse");
        // Forward and inverse choose separately from one shared list, so each choice is checked.
        expect_widest_supported_chosen(vesk::delta::kernels(), vesk::delta::inverse_kernel());
    }
    {
        SCOPED_TRACE("body");
        expect_widest_supported_chosen(vesk::stx::body_kernels(), vesk::stx::body_kernel());
    }
    {
        SCOPED_TRACE("body count");
        expect_widest_supported_chosen(vesk::stx::body_count_kernels(),
                                       vesk::stx::body_count_kernel());
    }
    {
        SCOPED_TRACE("scan");
        expect_widest_supported_chosen(vesk::stx::scan_kernels(), vesk::stx::scan_kernel());
    }
}

}  // namespace
