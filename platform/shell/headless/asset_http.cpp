/*
 * Serves an asset table over HTTP/1.1 from one background thread. start() opens the listener and a
 * stop pipe, then spawns the thread running loop(), which accepts a connection, hands it to
 * answer() for a single request and closes it before taking the next. The destructor wakes the
 * loop through the pipe and joins it.
 */
#include "platform/shell/headless/asset_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/runtime/thread.hpp"
#include "platform/shell/headless/loopback_listener.hpp"

namespace vornu::shell::headless {

std::expected<std::unique_ptr<AssetHttpServer>, std::string> AssetHttpServer::start(const AssetTable& table,
                                                                                     std::string csp,
                                                                                     std::uint16_t port) {
  std::unique_ptr<AssetHttpServer> s(new AssetHttpServer());
  // Only the pointer is kept, so the table must outlive the server.
  s->table_ = &table;
  s->csp_ = std::move(csp);
  auto listener = listen_on_loopback(port, 16, "the pages");
  if (!listener) return std::unexpected(listener.error());
  s->fd_ = listener->fd;
  s->port_ = listener->port;
  // On failure here the destructor of s still closes the listener, since fd_ is already set.
  if (::pipe2(s->stop_, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  AssetHttpServer* raw = s.get();
  s->thread_ = rt::spawn_thread("vornu-asset-http", [raw] { raw->loop(); });
  return s;
}

AssetHttpServer::~AssetHttpServer() {
  if (stop_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &c, 1);
  }
  // The join comes before the closes so that the loop never polls or accepts on a closed
  // descriptor.
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void AssetHttpServer::loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accept, so a pending connection can't delay shutdown.
    if (fds[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Connections are handled in turn, so a silent client would otherwise block the others and the
    // destructor's join. The limit covers each recv or send call, not the whole exchange.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(c);
    ::close(c);
  }
}

void AssetHttpServer::answer(int fd) {
  std::string req;
  char buf[4096];
  // The size is tested before each read, so req can pass 65536 by up to 4095 bytes. Request bodies
  // are not read.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = req.find("\r\n");
  std::string_view line = std::string_view(req).substr(0, line_end);
  auto sp1 = line.find(' ');
  // Passing npos on unchanged matters: npos + 1 wraps to 0 and would restart the search.
  auto sp2 = line.find(' ', sp1 == line.npos ? line.npos : sp1 + 1);
  std::string out;
  if (sp1 == line.npos || sp2 == line.npos) {
    out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    std::string_view method = line.substr(0, sp1);
    // For "GET /a.js HTTP/1.1", sp1 is 3 and sp2 is 9, giving 5 characters: "/a.js".
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET" && method != "HEAD") {
      out = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (auto a = answer_asset(*table_, csp_, target)) {
      out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n", a->content_type, a->body.size());
      if (a->content_security_policy) out += fmt::format("Content-Security-Policy: {}\r\n", *a->content_security_policy);
      out += "Connection: close\r\n\r\n";
      // HEAD gets the same headers, including the full Content-Length, without the body.
      if (method == "GET") out += a->body;
    } else {
      out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    // send may take only part of the data, so rest shrinks by n each time. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vornu::shell::headless
