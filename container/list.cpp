// Listing: a container described from its header and index.
#include <algorithm>

#include "format.hpp"
#include "index.hpp"
#include "vesk_container.hpp"
#include "walker.hpp"

namespace vesk::container {

using namespace detail;

namespace {

BlockInfo v1_block(const V1Header& h) {
    return {0, kV1HeaderSize, h.frame_len, h.text_len, h.transformed};
}

ContainerInfo list_walking(Source& in, const std::function<void(const BlockInfo&)>& each_block) {
    Walker walker(in);
    ContainerInfo info;
    info.version = walker.start();
    if (info.version == 1) {
        const V1Header& h = walker.v1();
        if (walker.skip(h.frame_len) < h.frame_len) truncated("the frame ends early");
        walker.expect_end("the frame");
        if (each_block) each_block(v1_block(h));
        return v1_info(h);
    }
    info.mode = walker.file().mode;
    info.int_width = walker.file().int_width;
    info.block_size = walker.file().block_size;
    BlockHeader h;
    for (std::uint64_t at = walker.offset(); walker.next_block(h, nullptr); at = walker.offset()) {
        info.stats.transformed_blocks += h.transformed ? 1 : 0;
        if (each_block) {
            each_block({h.number, at, kBlockHeaderSize + h.frame_len, h.text_len, h.transformed});
        }
    }
    walker.finish();
    info.stats.blocks = walker.blocks();
    info.stats.text_bytes = walker.text_bytes();
    info.stats.container_bytes = walker.offset();
    return info;
}

}  // namespace

ContainerInfo list(Source& in, const std::function<void(const BlockInfo&)>& each_block) {
    std::optional<std::uint64_t> size = in.size();
    if (!size) return list_walking(in, each_block);
    ContainerHeader header;
    if (!each_block) return read_index(in, *size, header, {});
    ContainerInfo info =
        read_index(in, *size, header, [&](std::uint64_t number, const IndexEntry& e) {
            each_block(
                {number, e.offset, e.stored_len, e.text_len, (e.flags & kFlagTransformed) != 0});
        });
    if (header.version == 1) each_block(v1_block(header.v1));
    return info;
}

}  // namespace vesk::container
