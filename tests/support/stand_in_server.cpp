/*
 * An HTTP or HTTPS server on the loopback address that answers a test's requests from registered
 * routes or a fallback model, and can misbehave on demand. One thread runs every connection as a
 * coroutine: accept, optional TLS handshake, then a loop that reads a request, picks the reply,
 * records the request and sends the reply or breaks the connection. The test's thread registers
 * routes and reads the log under the same mutex, and a condition variable wakes it when a request
 * is recorded or a connection is counted.
 */
#include "support/stand_in_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vornu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  bool matches(const RecordedRequest& r) const {
    if (method != "*" && method != r.method) return false;
    if (!path.empty() && path.back() == '*') return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return path == r.path;
  }
};
}  // namespace

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return true;
  return false;
}

// Gives the first match, or an empty string when there is none; has_header() tells an absent
// header from an empty one.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return v;
  return {};
}

Reply Reply::json(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// `mu` guards the log, routes, model, counters and `stopped`. `tls` and `port` are set before the
// thread starts and not changed afterwards, so they are read without it.
struct StandInServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> log;
  std::vector<Route> routes;
  Model model;
  std::size_t accepted = 0;
  std::size_t ended = 0;

  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;
  // Last, so that it goes first: pending sessions are destroyed while the state above lives.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  Reply dispatch(const RecordedRequest& r) {
    Handler h;
    Model m;
    {
      std::lock_guard lk(mu);
      // Searched from the newest route back, so a test can override an earlier route by
      // registering the same one again.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it)
        if (it->matches(r)) {
          h = it->handler;
          break;
        }
      // Handler and model are copied out and called with the lock released, so they may call the
      // server's own methods, such as requests() or route().
      m = model;
    }
    try {
      if (h) return h(r);
      // The model is asked only when no route matched; if it returns nothing, the request falls
      // through to the 404.
      if (m)
        if (auto reply = m(r)) return *reply;
    } catch (const std::exception& e) {
      return Reply::json(500, std::string("{\"error\":\"stand-in handler failed\"}"));
    }
    return Reply::json(404, "{\"error\":\"not found\"}");
  }

  void record(RecordedRequest r) {
    {
      std::lock_guard lk(mu);
      log.push_back(std::move(r));
    }
    cv.notify_all();
  }

  void count(std::size_t Impl::*counter) {
    {
      std::lock_guard lk(mu);
      ++(this->*counter);
    }
    cv.notify_all();
  }
};

namespace {

template <class Stream>
asio::awaitable<void> serve(StandInServer::Impl* impl, Stream& stream, std::string sni) {
  auto ex = co_await asio::this_coro::executor;
  // Lives outside the loop because a read may also take in the start of the next request on the
  // same connection.
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MiB, which would refuse larger uploads.
    parser.body_limit(128 * 1024 * 1024);
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& req = parser.get();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    // For "/a?x=1" the path is "/a" and the query "x=1"; without a '?' the find gives npos and the
    // substr keeps the whole target.
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.sni = sni;
    bool keep_alive = req.keep_alive();
    Reply reply = impl->dispatch(rec);
    // Recorded after the handler ran but before any delay or send. A handler therefore doesn't
    // find its own request in the log, and a test woken by wait_for_requests() may be ahead of the
    // client's answer. Dropped and reset requests are logged too.
    impl->record(std::move(rec));

    if (reply.delay.count() > 0) {
      // A timer suspends this connection alone; a handler that sleeps instead would hold up all of
      // them, as they share one thread.
      asio::steady_timer t(ex, reply.delay);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (reply.drop) co_return;  // the caller closes the socket
    if (reply.reset) {
      auto& sock = beast::get_lowest_layer(stream).socket();
      // Lingering for zero seconds makes the close send a TCP reset instead of an orderly end.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      co_return;
    }

    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    bool sized = false;
    for (const auto& [n, v] : reply.headers) {
      res.insert(n, v);
      sized = sized || ieq(n, "content-length") || ieq(n, "transfer-encoding");
    }
    res.body() = std::move(reply.body);
    // Fills in Content-Length from the body unless the reply brought its own framing header, which
    // lets a test announce a length that differs from what is sent.
    if (!sized) res.prepare_payload();
    res.keep_alive(keep_alive);
    http::response_serializer<http::string_body> sr(res);
    if (reply.cut_body) {
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto& body = res.body();
      // The header has already announced the full length: of a 9-byte body 4 bytes go out, and the
      // client is left waiting for 5 when the connection closes.
      co_await asio::async_write(stream, asio::buffer(body.data(), body.size() / 2),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return;  // the caller closes the socket with the body unfinished
    }
    if (reply.body_delay.count() > 0) {
      // The serializer remembers that the header is out, so the async_write below sends just the
      // body.
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::steady_timer t(ex, reply.body_delay);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    // With `close_after` the response can still say keep-alive, so the client learns of the close
    // only from the socket.
    if (ec || !keep_alive || reply.close_after) co_return;
  }
}

asio::awaitable<void> serve_connection(StandInServer::Impl* impl, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (!impl->tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(impl, stream, std::string());
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *impl->tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // e.g. the client refused our certificate
  // The time limit covers the handshake alone; a kept-alive connection may sit idle, or a reply be
  // delayed, for longer.
  beast::get_lowest_layer(stream).expires_never();
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  std::string sni = name ? name : "";
  co_await serve(impl, stream, sni);
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> session(StandInServer::Impl* impl, tcp::socket socket) {
  impl->count(&StandInServer::Impl::accepted);
  co_await serve_connection(impl, std::move(socket));  // closes the socket as it ends
  // Counted only once the socket is closed, so wait_for_ended_connections() doesn't return early.
  impl->count(&StandInServer::Impl::ended);
}

asio::awaitable<void> accept_loop(StandInServer::Impl* impl) {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(impl->io, session(impl, std::move(s)), asio::detached);
  }
}

void start(StandInServer::Impl* impl) {
  // Port 0 lets the system choose a free port, read back below. Listening begins before the thread
  // starts, so port() is valid and clients can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, accept_loop(impl), asio::detached);
  impl->thread = std::thread([impl] {
    try {
      impl->io.run();
    } catch (...) {
    }
  });
}

}  // namespace

StandInServer::StandInServer() : impl_(std::make_unique<Impl>()) { start(impl_.get()); }

StandInServer::StandInServer(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  // Must be in place before start(), since each connection chooses between TLS and plain by
  // whether this context exists.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(pki.server_cert_pem));
  impl_->tls->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  start(impl_.get());
}

StandInServer::~StandInServer() { stop(); }

// A second call returns at once, so the destructor may follow an explicit stop. The lock is
// released before the join because the server thread may need it to finish its current step.
// Sessions still suspended are destroyed with the io_context and never counted as ended; the log
// stays readable.
void StandInServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t StandInServer::port() const { return impl_->port; }
bool StandInServer::tls() const { return impl_->tls.has_value(); }

std::string StandInServer::base_url(std::string_view host) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

std::string StandInServer::url(std::string_view path_and_query, std::string_view host) const {
  return base_url(host) + std::string(path_and_query);
}

void StandInServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void StandInServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void StandInServer::set_model(Model model) {
  std::lock_guard lk(impl_->mu);
  impl_->model = std::move(model);
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::optional<RecordedRequest> StandInServer::last_request() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->log.empty()) return std::nullopt;
  return impl_->log.back();
}

std::size_t StandInServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log.size();
}

// Counts what the log holds now, including requests that arrived before the call, and returns
// false if `limit` passes first. After clear_requests() the count starts from zero again.
bool StandInServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->log.size() >= n; });
}

std::size_t StandInServer::connection_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

bool StandInServer::wait_for_ended_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended >= n; });
}

// Empties the log only; the connection counters keep running, so waits on them need totals since
// the server started.
void StandInServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace vornu::testing
