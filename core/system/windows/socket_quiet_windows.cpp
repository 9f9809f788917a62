/*
 * Polls for readable data with a zero timeout; a failed poll also counts as not quiet.
 */
#include "core/system/socket_quiet.hpp"

#include <winsock2.h>

namespace vornu::system {

bool socket_quiet(std::uintptr_t socket) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 0;
}

}  // namespace vornu::system
