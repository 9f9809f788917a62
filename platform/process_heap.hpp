#pragma once
// How the process heap is set up: the large buffers of a recording (chunk files of up to a
// megabyte read, copied and sent, 240 times an hour), and how many heaps the threads share.

namespace vornu::platform {

// Keeps buffers of up to a few megabytes in the heap and lets freed memory stay mapped up to a
// bound, so each chunk's buffers do not map, fault in and unmap fresh pages; and lets all
// threads share two heaps. Call once, before any thread starts.
void tune_process_heap();

}  // namespace vornu::platform
