#pragma once
// Whether a connected socket has nothing to read now: no data, no close, no error.
#include <cstdint>

namespace vornu::system {

// `socket` is the native descriptor (a SOCKET on Windows). Does not wait.
bool socket_quiet(std::uintptr_t socket);

}  // namespace vornu::system
