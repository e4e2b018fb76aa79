// The errors the container throws, with the wording a user reads.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_container.hpp"

namespace vesk::container::detail {

[[noreturn]] void fail(ErrorKind kind, const std::string& what);
// "corrupt container: X" and "truncated container: X".
[[noreturn]] void corrupt(const std::string& what);
[[noreturn]] void truncated(const std::string& what);

// "corrupt container: X" becomes "corrupt container: block N: X".
Error in_block(const Error& e, std::uint64_t number);

}  // namespace vesk::container::detail
