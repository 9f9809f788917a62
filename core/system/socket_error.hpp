#pragma once
// The error of the calling thread's last failed socket call, as the system numbers it.

namespace vornu::system {

// errno on POSIX; WSAGetLastError() on Windows, where socket calls leave errno alone.
int last_socket_error();

}  // namespace vornu::system
