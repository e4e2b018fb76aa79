// Picks the encoder's scanning loops, counting and body, once per process
// from what the CPU supports.
#include <array>

#include "stx/encode/scan_kernels.hpp"

namespace vesk::stx {

namespace {

[[gnu::noinline]] void count_window_portable(const std::uint8_t* input, std::size_t input_len,
                                             ScanRange window, TokenCountTable& table,
                                             TokenLog* log) noexcept {
    count_window_with<detail::PortableClassify>(input, input_len, window, table, log);
}

[[gnu::noinline]] void write_scanned_portable(const std::uint8_t* input, std::size_t input_len,
                                              ScanRange range, EntryIndex::Finder entries,
                                              BodyWriter& writer) noexcept {
    write_scanned_with<detail::PortableClassify>(input, input_len, range, entries, writer);
}

#if defined(VESK_X86_KERNELS)
enum KernelIndex : std::size_t { kPortable, kAvx512, kKernelCount };

std::array<ScanKernel, kKernelCount> detect_kernels() noexcept {
    return {{
        {"portable", true, count_window_portable, write_scanned_portable},
        {"avx512", cpu_supports_avx512bw() && cpu_supports_bmi2(), count_window_avx512,
         write_scanned_avx512},
    }};
}

// The fastest supported kernel, as measured by bench/encode_bench.cpp.
constexpr std::array<KernelIndex, 2> kPreference = {kAvx512, kPortable};
#else
enum KernelIndex : std::size_t { kPortable, kKernelCount };

std::array<ScanKernel, kKernelCount> detect_kernels() noexcept {
    return {{{"portable", true, count_window_portable, write_scanned_portable}}};
}

constexpr std::array<KernelIndex, 1> kPreference = {kPortable};
#endif

const ScanKernel& first_supported() noexcept {
    const std::span<const ScanKernel> all = scan_kernels();
    for (const KernelIndex index : kPreference) {
        if (all[index].supported) return all[index];
    }
    return all[kPortable];
}

}  // namespace

std::span<const ScanKernel> scan_kernels() noexcept {
    static const std::array<ScanKernel, kKernelCount> kernels = detect_kernels();
    return kernels;
}

const ScanKernel& scan_kernel() noexcept {
    static const ScanKernel& chosen = first_supported();
    return chosen;
}

}  // namespace vesk::stx
