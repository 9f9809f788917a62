#include "platform/process_heap.hpp"

#include <cstddef>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vornu::platform {

void tune_process_heap() {
#if defined(__GLIBC__)
  // Without these, glibc maps each buffer over its moving threshold on its own and trims the
  // threads' heaps after every free; both bounds are far above a chunk and far below the
  // program's memory budget.
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  // glibc otherwise gives threads up to eight heaps per core, each holding its own freed
  // memory; the runtime's tasks move between a worker per core, so the resident set grew with
  // every heap their allocations reached. Two still let two threads allocate at once.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace vornu::platform
