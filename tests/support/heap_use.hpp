#pragma once
// The bytes the process holds on its heap right now, for tests that bound what a peer can make
// it keep. Under the address sanitizer its allocator's count (freed blocks waiting in its
// quarantine are not counted), else the C library's.
#include <cstddef>
#include <optional>

namespace vornu::testing {

// Nothing where neither count can be read.
std::optional<std::size_t> heap_bytes_in_use();

}  // namespace vornu::testing
