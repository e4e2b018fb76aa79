// The members of a file of containers written one after another, found from
// its end: each member's footer and index end where the next member starts.
#include <algorithm>
#include <exception>

#include "errors.hpp"
#include "format.hpp"
#include "index.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

namespace {

// The bytes [start, start + size) of a source, as a source of their own.
class Window final : public Source {
  public:
    Window(Source& in, std::uint64_t start, std::uint64_t size)
        : in_(in), start_(start), size_(size) {}
    std::size_t read(std::uint8_t*, std::size_t) override {
        fail(ErrorKind::invalid_argument, "a member is read at offsets only");
    }
    std::optional<std::uint64_t> size() override { return size_; }
    void read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) override {
        in_.read_at(start_ + offset, out, length);
    }

  private:
    Source& in_;
    std::uint64_t start_;
    std::uint64_t size_;
};

constexpr std::uint64_t kSmallestMember = kFileHeaderSize + kIndexHeaderSize + kFooterSize;

// Where the member that ends at `end` starts, or nothing. Its index lies
// right before its footer: the candidate counts are tried from 0 up, each
// where an index header of that count would stand, in pieces read from the
// end backwards. The first whose tag, count and first entry fit is the one
// read_index then checks in full.
std::optional<std::uint64_t> member_start(Source& in, std::uint64_t end) {
    if (end < kSmallestMember) return std::nullopt;
    std::uint8_t footer_bytes[kFooterSize];
    in.read_at(end - kFooterSize, footer_bytes, kFooterSize);
    if (!has_tag(footer_bytes + kFooterSize - kTagSize, kEndTag)) return std::nullopt;
    const std::uint64_t index_offset = get_le(footer_bytes, 8);
    const std::uint64_t index_end = end - kFooterSize;
    if (index_offset < kFileHeaderSize || index_end < kIndexHeaderSize + index_offset) {
        return std::nullopt;
    }
    // The header of an index of `count` entries, and so the member's start.
    auto header_at = [&](std::uint64_t count) {
        return index_end - kIndexHeaderSize - count * kIndexEntrySize;
    };
    const std::uint64_t most = (index_end - kIndexHeaderSize - index_offset) / kIndexEntrySize;
    constexpr std::uint64_t kPiece = 256;
    std::uint8_t bytes[kIndexHeaderSize + (kPiece + 1) * kIndexEntrySize];
    for (std::uint64_t first = 0; first <= most; first += kPiece) {
        std::uint64_t last = std::min(most, first + kPiece - 1);
        std::uint64_t low = header_at(last);
        std::uint64_t high =
            std::min(index_end, header_at(first) + kIndexHeaderSize + kIndexEntrySize);
        in.read_at(low, bytes, static_cast<std::size_t>(high - low));
        for (std::uint64_t count = first; count <= last; ++count) {
            const std::uint8_t* head = bytes + (header_at(count) - low);
            if (!has_tag(head, kIndexTag) || get_le(head + kTagSize, 4) != 0 ||
                get_le(head + 2 * kTagSize, 8) != count) {
                continue;
            }
            if (count != 0 && get_le(head + kIndexHeaderSize, 8) != kFileHeaderSize) continue;
            return header_at(count) - index_offset;
        }
    }
    return std::nullopt;
}

}  // namespace

void add_member(ContainerInfo& total, const ContainerInfo& member) {
    Stats sum = total.stats;
    if (total.version == 0) {
        total = member;
        total.members = 0;
        sum = {};
    }
    total.members += 1;
    total.stats.text_bytes = sum.text_bytes + member.stats.text_bytes;
    total.stats.container_bytes = sum.container_bytes + member.stats.container_bytes;
    total.stats.blocks = sum.blocks + member.stats.blocks;
    total.stats.transformed_blocks = sum.transformed_blocks + member.stats.transformed_blocks;
}

std::vector<Member> read_members(Source& in, std::uint64_t size, const EachEntry& each_entry) {
    std::vector<Member> members(1);
    std::exception_ptr whole;
    try {
        members[0].info =
            read_index(in, size, members[0].header, [&](std::uint64_t number, const IndexEntry& e) {
                if (each_entry) each_entry(members, 0, number, e);
            });
        return members;
    } catch (const Error&) {
        whole = std::current_exception();
    }
    // Not one container: members one after another, or damage, which is
    // reported as the whole file's.
    members.clear();
    try {
        for (std::uint64_t end = size; end != 0;) {
            std::optional<std::uint64_t> start = member_start(in, end);
            if (!start) std::rethrow_exception(whole);
            Member m;
            m.start = *start;
            Window window(in, m.start, end - m.start);
            m.info = read_index(window, end - m.start, m.header, {});
            if (m.header.version == 1) std::rethrow_exception(whole);
            m.info.offset = m.start;
            members.push_back(m);
            end = m.start;
        }
    } catch (const Error&) {
        std::rethrow_exception(whole);
    }
    if (members.empty()) std::rethrow_exception(whole);  // nothing at all
    std::reverse(members.begin(), members.end());
    if (each_entry) {
        for (std::size_t k = 0; k < members.size(); ++k) {
            const Member& m = members[k];
            Window window(in, m.start, m.info.stats.container_bytes);
            ContainerHeader header;
            read_index(window, m.info.stats.container_bytes, header,
                       [&](std::uint64_t number, IndexEntry e) {
                           e.offset += m.start;
                           each_entry(members, k, number, e);
                       });
        }
    }
    return members;
}

}  // namespace vesk::container::detail
