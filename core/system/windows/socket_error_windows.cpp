/*
 * Reads Winsock's last error, so call it right after the failure.
 */
#include "core/system/socket_error.hpp"

#include <winsock2.h>

namespace vornu::system {

int last_socket_error() { return WSAGetLastError(); }

}  // namespace vornu::system
