// The header and the index of a container whose bytes can be read at any
// offset, read from its two ends: what list() reports and what random
// access finds blocks by.
#pragma once

#include <cstdint>
#include <functional>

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

}  // namespace vesk::container::detail
