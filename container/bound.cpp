// The largest container a given input length can give.
#include <zstd.h>

#include <algorithm>

#include "format.hpp"
#include "vesk_container.hpp"

namespace vesk::container {

using namespace detail;

namespace {

// A block of `text_len` bytes: its header, its frame at its longest, its
// index entry. An automatic choice may keep either frame, so both count.
std::uint64_t block_bound(const PackOptions& options, std::uint64_t text_len) {
    std::uint64_t stream = longest_stream(options.mode, false, text_len);
    if (options.transform != Transform::never) {
        stream = std::max(stream, longest_stream(options.mode, true, text_len));
    }
    return kBlockHeaderSize + ZSTD_compressBound(static_cast<std::size_t>(stream)) +
           kIndexEntrySize;
}

}  // namespace

std::uint64_t compress_bound(std::uint64_t size, const PackOptions& options) {
    validate(options);
    const std::uint64_t full = size / options.block_size;
    const std::uint64_t last = size % options.block_size;
    std::uint64_t bound = kFileHeaderSize + kIndexHeaderSize + kFooterSize;
    bound += full * block_bound(options, options.block_size);
    if (last != 0) bound += block_bound(options, last);
    return bound;
}

}  // namespace vesk::container
