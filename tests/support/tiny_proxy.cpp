/*
 * Accepts connections on a loopback port, logs the head of each CONNECT request, connects to the
 * named host and then copies bytes in both directions. Every connection runs as coroutines on one
 * io_context, driven by a single background thread. The log is the state shared with the calling
 * thread, so a mutex guards it. Sockets are held by shared pointers because the two copying
 * coroutines of a tunnel end at different times.
 */
#include "support/tiny_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <mutex>
#include <thread>

namespace vornu::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// acceptor is declared after io because it is built on io and must be destroyed before it.
struct TinyProxy::Impl {
  mutable std::mutex mu;
  std::vector<TunnelRequest> log;
  std::thread thread;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

namespace {

// Copies one direction. Each write finishes before the next read, so buf can be reused and a slow
// receiver slows the sender. At the end only the sending side of the target is shut down, which
// passes on the end of data while the opposite direction can still run.
asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16384];
  for (;;) {
    error_code ec;
    std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tunnel(TinyProxy::Impl* impl, std::shared_ptr<tcp::socket> client) {
  error_code ec;
  asio::streambuf head;
  // This may read beyond the blank line; the surplus stays in head and is forwarded once the
  // tunnel is up.
  co_await asio::async_read_until(*client, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::istream in(&head);
  TunnelRequest req;
  std::getline(in, req.request_line);
  if (!req.request_line.empty() && req.request_line.back() == '\r') req.request_line.pop_back();
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon != std::string::npos && line.substr(0, colon) == "Proxy-Authorization")
      req.proxy_authorization = line.substr(colon + 2);
  }
  {
    // Logged before the upstream connection is tried, so tunnels that fail later are listed too.
    std::lock_guard lk(impl->mu);
    impl->log.push_back(req);
  }
  // "CONNECT host:port HTTP/1.1"
  auto sp1 = req.request_line.find(' ');
  // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, so authority is the 14
  // characters "localhost:8443".
  auto sp2 = req.request_line.rfind(' ');
  std::string authority = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto colon = authority.rfind(':');
  tcp::resolver resolver(impl->io);
  auto endpoints = co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto upstream = std::make_shared<tcp::socket>(impl->io);
  co_await asio::async_connect(*upstream, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(*client, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (head.size() > 0) {
    co_await asio::async_write(*upstream, head.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  asio::co_spawn(impl->io, pipe(client, upstream), asio::detached);
  asio::co_spawn(impl->io, pipe(upstream, client), asio::detached);
}

asio::awaitable<void> accept_loop(TinyProxy::Impl* impl) {
  for (;;) {
    error_code ec;
    auto s = std::make_shared<tcp::socket>(impl->io);
    co_await impl->acceptor.async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(impl->io, tunnel(impl, s), asio::detached);
  }
}

}  // namespace

TinyProxy::TinyProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] {
    // An exception that left the thread function would end the process.
    try {
      io->run();
    } catch (...) {
    }
  });
}

TinyProxy::~TinyProxy() {
  // Open tunnels are abandoned, not drained. The join must come before Impl is freed, since the
  // coroutines use it through a raw pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TinyProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<TunnelRequest> TinyProxy::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

}  // namespace vornu::testing
