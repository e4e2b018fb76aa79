// Every rule of the pack and unpack options, with the message a user sees.
// The defaults are the member initialisers of PackOptions and UnpackOptions.
#include "options.hpp"

#include <zstd.h>

#include <string>

#include "errors.hpp"

namespace vesk::container {
namespace {

void check_threads(unsigned threads) {
    if (threads > kMaxThreads) {
        detail::fail(ErrorKind::invalid_argument,
                     "at most " + std::to_string(kMaxThreads) + " threads");
    }
}

}  // namespace

void detail::check_level(long long level) {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        fail(ErrorKind::invalid_argument, "level " + std::to_string(level) + " is outside " +
                                              std::to_string(ZSTD_minCLevel()) + " to " +
                                              std::to_string(ZSTD_maxCLevel()));
    }
}

bool detail::block_size_allowed(Mode mode, unsigned int_width, std::uint64_t size) {
    return size >= kMinBlockSize && size <= kMaxBlockSize &&
           (mode != Mode::ints || size % int_width == 0);
}

void validate(const PackOptions& o) {
    if (o.mode != Mode::text && o.mode != Mode::ints) {
        detail::fail(ErrorKind::invalid_argument, "unknown mode");
    }
    if (o.transform != Transform::automatic && o.transform != Transform::always &&
        o.transform != Transform::never) {
        detail::fail(ErrorKind::invalid_argument, "unknown transform choice");
    }
    detail::check_level(o.level);
    if (o.mode == Mode::ints) check_int_width(o.int_width);
    if (!detail::block_size_allowed(o.mode, o.int_width, o.block_size)) {
        // Text mode takes any size in the range; ints mode adds a rule.
        detail::fail(
            ErrorKind::invalid_argument,
            detail::block_size_allowed(Mode::text, 1, o.block_size)
                ? "in ints mode the block size is a multiple of " + std::to_string(o.int_width)
                : "block size " + std::to_string(o.block_size) + " is outside " +
                      std::to_string(kMinBlockSize) + " to " + std::to_string(kMaxBlockSize));
    }
    check_threads(o.threads);
}

void validate(const UnpackOptions& o) {
    check_threads(o.threads);
}

}  // namespace vesk::container
