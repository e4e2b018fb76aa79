/*
 * Throws the container's errors under fixed prefixes, whose first colon in_block uses to place a
 * block number.
 */
#include "errors.hpp"

namespace vesk::container::detail {

void fail(ErrorKind kind, const std::string& what) {
    throw Error(kind, what);
}

void corrupt(const std::string& what) {
    fail(ErrorKind::corrupt, "corrupt container: " + what);
}

void truncated(const std::string& what) {
    fail(ErrorKind::truncated, "truncated container: " + what);
}

Error in_block(const Error& e, std::uint64_t number) {
    std::string what = e.what();
    std::string where = "block " + std::to_string(number) + ": ";
    auto colon = what.find(": ");
    // Text without ": " gets the number in front: "bad" becomes "block 3: bad".
    what.insert(colon == std::string::npos ? 0 : colon + 2, where);
    return Error(e.kind(), what);
}

}  // namespace vesk::container::detail
