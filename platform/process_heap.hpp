#pragma once
// How the process heap treats the large buffers of a recording (chunk files of up to a
// megabyte read, copied and sent, 240 times an hour).

namespace vornu::platform {

// Keeps buffers of up to a few megabytes in the heap and lets freed memory stay mapped up to a
// bound, so each chunk's buffers do not map, fault in and unmap fresh pages. Call once, early.
void keep_large_buffers_in_heap();

}  // namespace vornu::platform
