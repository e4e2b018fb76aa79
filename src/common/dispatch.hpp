// Chooses one kernel of a family once per process. A family is a list of
// kernels, the portable one first, and an order of preference over them,
// fastest first; the first kernel in that order that the running CPU supports
// is the one that runs. A kernel is a record with at least `const char* name`
// and `bool supported`, plus the family's entry points.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace vesk::dispatch {

// Indices into a family's list, fastest first.
template <std::size_t N>
using Order = std::array<std::size_t, N>;

// Names every one of N kernels exactly once and ends with the portable one
// (index 0): every kernel can then be chosen, and the choice never fails.
template <std::size_t N>
constexpr bool is_complete(const Order<N>& order) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (order[i] >= N) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (order[j] == order[i]) return false;
        }
    }
    return N > 0 && order[N - 1] == 0;
}

// The first kernel in `order` that this CPU supports; the portable kernel is
// always supported.
template <class Kernel, std::size_t N>
const Kernel& first_supported(std::span<const Kernel> kernels, const Order<N>& order) noexcept {
    for (const std::size_t index : order) {
        if (kernels[index].supported) return kernels[index];
    }
    return kernels[0];
}

// A family whose `List()` returns every kernel built into the library as a
// std::array, the portable one first, with `supported` filled in for the
// running CPU.
template <auto List>
class Family {
  public:
    using Table = decltype(List());
    using Kernel = typename Table::value_type;
    static constexpr std::size_t kSize = std::tuple_size_v<Table>;

    // Function-local statics: initialised once, safely under concurrent first
    // calls, and never before the first call, even when a host calls us from
    // a static constructor of its own.
    static std::span<const Kernel> all() noexcept {
        static const Table table = List();
        return table;
    }

    // The kernel that runs for `kOrder`, a constexpr Order over this family.
    template <const auto& kOrder>
    static const Kernel& chosen() noexcept {
        static_assert(kOrder.size() == kSize && is_complete(kOrder),
                      "an order names every kernel once and ends with the portable one");
        static const Kernel& kernel = first_supported(all(), kOrder);
        return kernel;
    }
};

}  // namespace vesk::dispatch
