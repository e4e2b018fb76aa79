// The header and the index of a container whose bytes can be read at any
// offset, read from its two ends: what list() reports and what random
// access finds blocks by.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "format.hpp"
#include "vesk_container.hpp"

namespace vesk::container::detail {

// What list() reports of a version-1 container, from its header alone.
ContainerInfo v1_info(const V1Header& h);

// Reads and checks the header into `header`, and from version 2 on the index
// and the footer (their checksum, every entry against the one before, the
// footer's totals), then calls `each_entry(number, entry)` for every entry
// in order: a damaged index reports none. A version-1 container has no
// index; its frame's length is checked against `size`.
ContainerInfo read_index(Source& in, std::uint64_t size, ContainerHeader& header,
                         const std::function<void(std::uint64_t, const IndexEntry&)>& each_entry);

// Adds a member to `total`, whose layout fields are the first member's and
// whose totals and member count cover them all.
void add_member(ContainerInfo& total, const ContainerInfo& member);

struct Member {
    std::uint64_t start = 0;  // in the source
    ContainerHeader header;
    ContainerInfo info;  // its own totals
};

// The members of a source that holds one container or several written one
// after another, each read as read_index does. `each_entry(member, number,
// entry)` sees every block, its offset counted from the source's start,
// with every member's header read (`members`, whose totals may not be).
// Members are found from the end, through their footers, so every one has
// an index: a version-1 container followed by others cannot be found so
// (read through, it can). Where no such chain of members covers the source,
// the failure is the one reading it as a single container gives.
using EachEntry = std::function<void(const std::vector<Member>& members, std::size_t member,
                                     std::uint64_t number, const IndexEntry&)>;
std::vector<Member> read_members(Source& in, std::uint64_t size, const EachEntry& each_entry);

}  // namespace vesk::container::detail
