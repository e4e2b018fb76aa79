// What every export does around its work: no C++ exception may reach the host.
#pragma once

#include <utility>

#include "common/fatal.hpp"

namespace vesk {

// Runs `work`; an exception escaping it is a broken internal check, never a
// status, so it takes the fatal path instead of unwinding into the host.
template <class Work>
auto run_guarded(Work&& work) noexcept -> decltype(work()) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        fatal_check_failed("no exception escapes an export", __FILE__, __LINE__);
    }
}

}  // namespace vesk
