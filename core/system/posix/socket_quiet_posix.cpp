/*
 * Polls for input with a zero timeout; a failed poll also counts as not quiet.
 */
#include "core/system/socket_quiet.hpp"

#include <poll.h>

namespace vornu::system {

bool socket_quiet(std::uintptr_t socket) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace vornu::system
