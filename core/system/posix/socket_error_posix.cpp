/*
 * Reads errno, so call it before anything else can change it.
 */
#include "core/system/socket_error.hpp"

#include <cerrno>

namespace vornu::system {

int last_socket_error() { return errno; }

}  // namespace vornu::system
