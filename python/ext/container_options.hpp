// The container's options as Python names them. Each keyword not given keeps
// its value from PackOptions{} or UnpackOptions{}: the container's one table
// of defaults, which vesk/_container.py reads through pack_defaults() and
// unpack_defaults() instead of restating it. Ranges are the container's own
// check (vesk::container::validate); here only types and names.
#pragma once

#include "binding.hpp"
#include "vesk_container.hpp"

namespace vesk_py {

// Reads the keywords ints (False, True for 4-byte values, or the width),
// transform, level, max_entries, sample_bytes, block_size and threads from
// kwargs (which may be null) into options.
// function names the caller in messages. Returns false with TypeError or
// ValueError set.
bool parse_pack_options(PyObject* kwargs, const char* function,
                        vesk::container::PackOptions& options);
// Likewise threads, memory_limit and max_output_size.
bool parse_unpack_options(PyObject* kwargs, const char* function,
                          vesk::container::UnpackOptions& options);

// The defaults as a dict of those keywords.
PyObject* pack_defaults();
PyObject* unpack_defaults();

}  // namespace vesk_py
