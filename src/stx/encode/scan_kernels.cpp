// The encoder's scanning loops, counting and body, and the order they are
// preferred in.
#include <array>

#include "common/dispatch.hpp"
#include "common/x86/isa_levels.hpp"
#include "stx/encode/scan_kernels.hpp"

namespace vesk::stx {

namespace {

// Gives the shared counting loop an address for the kernel table; the signature must match
// ScanKernel::count_window.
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

// Marked supported without a CPU check, since its classifier uses nothing beyond the baseline
// instruction set.
constexpr ScanKernel kPortableKernel{"portable", true, count_window_portable,
                                     write_scanned_portable};

#if defined(VESK_X86_KERNELS)
// Positions in list(): kOrder names kernels by these values, so a row added or moved there needs
// the same change here.
enum Index : std::size_t { kPortable, kAvx512 };

// The avx512 row is present even where the CPU lacks support; its flag is then false and its
// functions must not be called.
std::array<ScanKernel, 2> list() noexcept {
    return {{
        kPortableKernel,
        {"avx512", x86::supports(x86::kAvx512), count_window_avx512, write_scanned_avx512},
    }};
}

// Fastest first, as measured by bench/encode_bench.cpp.
constexpr dispatch::Order<2> kOrder = {kAvx512, kPortable};
#else
std::array<ScanKernel, 1> list() noexcept {
    return {kPortableKernel};
}

// 0 is the portable kernel's place in list(), the only row in this build.
constexpr dispatch::Order<1> kOrder = {0};
#endif

using Kernels = dispatch::Family<list>;

}  // namespace

std::span<const ScanKernel> scan_kernels() noexcept {
    return Kernels::all();
}

const ScanKernel& scan_kernel() noexcept {
    return Kernels::chosen<kOrder>();
}

}  // namespace vesk::stx
