/*
 * Opens a TCP socket bound to the loopback address alone and hands its descriptor to the caller,
 * who must close it; on failure the socket is closed here.
 */
#include "platform/shell/headless/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vornu::shell::headless {

std::expected<LoopbackListener, std::string> listen_on_loopback(std::uint16_t port, int backlog,
                                                                std::string_view what) {
  auto failed = [&](int fd) {
    // errno is saved first, since close may overwrite it before the message is built.
    int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("cannot serve {} on port {}: {}", what, port, std::strerror(e)));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
    return failed(fd);
  socklen_t len = sizeof addr;
  // Asking for port 0 lets the kernel choose, so the real number is read back from the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed(fd);
  return LoopbackListener{fd, ntohs(addr.sin_port)};
}

}  // namespace vornu::shell::headless
