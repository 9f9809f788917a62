#include "support/heap_use.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; g++ ships its library without the header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vornu::testing {

std::optional<std::size_t> heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const auto mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace vornu::testing
