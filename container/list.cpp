// Listing: a container described from its header and index.
#include <algorithm>
#include <vector>

#include "format.hpp"
#include "index.hpp"
#include "vesk_container.hpp"
#include "walker.hpp"

namespace vesk::container {

using namespace detail;

namespace {

// The single block of a version 1 container, whose frame directly follows the header. The stored
// length is the frame alone, with no block header to add, and the offset counts from the member's
// start.
BlockInfo v1_block(const V1Header& h) {
    return {0, kV1HeaderSize, h.frame_len, h.text_len, h.transformed};
}

using EachBlock = std::function<void(const BlockInfo&)>;
using EachMember = std::function<void(const ContainerInfo&)>;

// The members one after another, from their headers and block headers.
ContainerInfo list_walking(Source& in, const EachBlock& each_block, const EachMember& each_member) {
    Walker walker(in);
    ContainerInfo total;
    int version = walker.start();
    for (bool more = true; more;) {
        ContainerInfo info;
        const std::uint64_t member = walker.members();
        const std::uint64_t start = walker.member_start();
        if (version == 1) {
            const V1Header& h = walker.v1();
            // skip returns how far it got, so a source that stops inside the frame is caught
            // without decoding anything.
            if (walker.skip(h.frame_len) < h.frame_len) truncated("the frame ends early");
            info = v1_info(h);
            if (each_block) {
                BlockInfo b = v1_block(h);
                b.offset += start;
                b.member = member;
                each_block(b);
            }
            info.offset = start;
            if (each_member) each_member(info);
            more = walker.next_member("the frame", version);
        } else {
            info.version = version;
            info.mode = walker.file().mode;
            info.int_width = walker.file().int_width;
            info.block_size = walker.file().block_size;
            info.offset = start;
            BlockHeader h;
            // The offset is noted before next_block moves the walker, so it points at the block
            // header, and the length reported covers header and frame.
            for (std::uint64_t at = walker.offset(); walker.next_block(h, nullptr);
                 at = walker.offset()) {
                info.stats.transformed_blocks += h.transformed ? 1 : 0;
                if (each_block) {
                    each_block({h.number, at, kBlockHeaderSize + h.frame_len, h.text_len,
                                h.transformed, member});
                }
            }
            walker.finish();
            info.stats.blocks = walker.blocks();
            info.stats.text_bytes = walker.text_bytes();
            info.stats.container_bytes = walker.offset() - start;
            if (each_member) each_member(info);
            more = walker.next_member("the footer", version);
        }
        // The first member is copied whole into the empty total; later ones add only to its sums,
        // so mode and block size stay those of the first.
        add_member(total, info);
    }
    return total;
}

}  // namespace

ContainerInfo list(Source& in, const EachBlock& each_block, const EachMember& each_member) {
    std::optional<std::uint64_t> size = in.size();
    // Finding members from the end needs the size, so a pipe, for one, is walked from front to
    // back.
    if (!size) return list_walking(in, each_block, each_member);
    // Each member's blocks before the member itself, as when read through.
    std::vector<std::vector<BlockInfo>> blocks;
    EachEntry each_entry;
    // Left empty when no blocks are wanted, which spares read_members its second pass over the
    // indexes of joined members.
    if (each_block) {
        each_entry = [&](const std::vector<Member>&, std::size_t member, std::uint64_t number,
                         const IndexEntry& e) {
            if (blocks.size() <= member) blocks.resize(member + 1);
            blocks[member].push_back({number, e.offset, e.stored_len, e.text_len,
                                      (e.flags & kFlagTransformed) != 0, member});
        };
    }
    std::vector<Member> members = read_members(in, *size, each_entry);
    ContainerInfo total;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Member& m = members[k];
        if (each_block) {
            // read_members accepts version 1 only as the whole source, so this offset needs no
            // shift by a member's start.
            if (m.header.version == 1) each_block(v1_block(m.header.v1));
            // Rows are added only as entries arrive, so the last members may have none: with
            // entries from members 0 and 1 of 3, there are 2 rows and member 2 is passed over.
            if (k < blocks.size()) {
                for (const BlockInfo& b : blocks[k]) each_block(b);
            }
        }
        if (each_member) each_member(m.info);
        add_member(total, m.info);
    }
    return total;
}

}  // namespace vesk::container
