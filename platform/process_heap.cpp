#include "platform/process_heap.hpp"

#include <cstddef>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vornu::platform {

void keep_large_buffers_in_heap() {
#if defined(__GLIBC__)
  // Without these, glibc maps each buffer over its moving threshold on its own and trims the
  // threads' heaps after every free; both bounds are far above a chunk and far below the
  // program's memory budget.
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
#endif
}

}  // namespace vornu::platform
