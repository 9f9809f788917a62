#include <netdb.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/net/websocket.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vornu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using captions::CaptionSocket;
using captions::ConnectResult;
using captions::SocketIncoming;
using captions::SocketOutgoing;

namespace {

constexpr std::size_t kInboxRoom = 256;  // messages read ahead before the reader waits
constexpr auto kClosingLimit = std::chrono::seconds(2);

std::string cut(std::string_view text) { return std::string(text::utf8_cut(text, 120)); }

// The standard reason phrases, as HTTP libraries name them.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

using Resolved = std::pair<std::string, std::vector<tcp::endpoint>>;  // error text, or the addresses

// The system resolver, on the blocking pool; its answer is thrown away when nobody waits.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return {"failed to lookup address information: " + text, {}};
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return {"could not resolve to any address", {}};
  return {std::string(), std::move(out)};
}

// The handshake request exactly as the vendors get it: these five headers in this order.
struct ExactRequest {
  void operator()(websocket::request_type& req) const {
    const std::string host(req[http::field::host]);
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.insert(http::field::host, host);
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::upgrade, "websocket");
    req.insert(http::field::sec_websocket_version, "13");
    req.insert(http::field::sec_websocket_key, key);
  }
};

// What Beast accepts besides: Connection must be the one token, Upgrade exactly "websocket",
// and no subprotocol may be named since none was offered.
std::optional<std::string> strict_reply_fault(const websocket::response_type& res) {
  if (res.count(http::field::connection) != 1 || !text::ascii_iequals(text::trim_ascii(res[http::field::connection]), "upgrade"))
    return "websocket protocol error: the reply's Connection header is not \"Upgrade\"";
  if (res.count(http::field::upgrade) != 1 || !text::ascii_iequals(text::trim_ascii(res[http::field::upgrade]), "websocket"))
    return "websocket protocol error: the reply's Upgrade header is not \"websocket\"";
  if (res.count(http::field::sec_websocket_protocol) != 0)
    return "websocket protocol error: the reply names a subprotocol that was not offered";
  return std::nullopt;
}

template <class WS>
void set_limits(WS& ws) {
  ws.read_message_max(kWsMaxMessage);
  ws.write_buffer_bytes(kWsBufferBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(ExactRequest{}));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// One open connection, shared by its two halves. Every operation on the websocket runs on the
// connection's strand: one reader loop keeps reading into the inbox (which also answers the
// vendor's pings and close), one writer drains the outbox in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  struct Outgoing {
    std::optional<SocketOutgoing> message;  // none: the close message
    std::shared_ptr<rt::OneshotSender<std::optional<std::string>>> reply;
  };

  rt::Task<std::optional<std::string>> send(std::optional<SocketOutgoing> message) {
    auto channel = rt::make_oneshot<std::optional<std::string>>();
    auto reply = std::make_shared<rt::OneshotSender<std::optional<std::string>>>(std::move(channel.first));
    auto answer = std::move(channel.second);
    bool start = false;
    {
      std::lock_guard lk(mu_);
      outbox_.push_back(Outgoing{std::move(message), reply});
      start = !writing_;
      writing_ = true;
    }
    if (start) asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    reply.reset();
    auto waited = answer.receive();
    auto r = co_await std::move(waited);
    if (!r) co_return std::optional<std::string>("the connection is gone");
    co_return std::move(*r);
  }

  rt::Task<SocketIncoming> next() {
    for (;;) {
      const auto epoch = arrived_.epoch();
      {
        std::lock_guard lk(mu_);
        if (stream_ended_) co_return captions::InEnded{};
        if (!inbox_.empty()) {
          SocketIncoming item = std::move(inbox_.front());
          inbox_.pop_front();
          if (std::holds_alternative<captions::InFailed>(item) || std::holds_alternative<captions::InEnded>(item))
            stream_ended_ = true;
          room_.bump();
          co_return item;
        }
      }
      co_await arrived_.wait_past(epoch);
    }
  }

  // Both halves are gone: close the TCP connection, unless a closing handshake was started,
  // which then gets a short while to finish.
  void release() {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->released_ = true;
      self->room_.bump();  // a reader waiting for room ends on its failed read
      if (!self->closing_) {
        self->close_transport();
        return;
      }
      auto timer = std::make_shared<asio::steady_timer>(self->strand_, kClosingLimit);
      timer->async_wait([self, timer](error_code) { self->close_transport(); });
    });
  }

  void start_reading() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

 protected:
  explicit Connection(rt::Executor strand) : strand_(std::move(strand)) {}

  void push(SocketIncoming item) {
    {
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(item));
    }
    arrived_.bump();
  }

  virtual rt::Task<error_code> read_one(beast::flat_buffer& buf, bool& text) = 0;
  virtual rt::Task<error_code> write_one(const std::optional<SocketOutgoing>& message) = 0;
  virtual void close_transport() = 0;

  static rt::Task<void> read_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      for (;;) {
        const auto epoch = self->room_.epoch();
        {
          std::lock_guard lk(self->mu_);
          if (self->inbox_.size() < kInboxRoom || self->released_) break;
        }
        co_await self->room_.wait_past(epoch);
      }
      beast::flat_buffer buf;
      bool text = false;
      error_code ec = co_await self->read_one(buf, text);
      if (ec == websocket::error::closed) {
        self->push(captions::InEnded{});
        co_return;
      }
      if (ec) {
        self->push(captions::InFailed{cut(ec.message())});
        co_return;
      }
      auto data = buf.cdata();
      const auto* p = static_cast<const char*>(data.data());
      if (text)
        self->push(captions::InText{std::string(p, data.size())});
      else
        self->push(captions::InBinary{std::vector<std::uint8_t>(p, p + data.size())});
    }
  }

  static rt::Task<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      Outgoing job;
      {
        std::lock_guard lk(self->mu_);
        if (self->outbox_.empty()) {
          self->writing_ = false;
          co_return;
        }
        job = std::move(self->outbox_.front());
        self->outbox_.pop_front();
      }
      if (!job.message) self->closing_ = true;
      error_code ec = co_await self->write_one(job.message);
      if (ec)
        job.reply->send(cut(ec.message()));
      else
        job.reply->send(std::nullopt);
    }
  }

  // The control frames seen while reading; Beast answers pings and the close itself.
  void on_control(websocket::frame_type kind, beast::string_view payload, const websocket::close_reason& reason) {
    if (kind == websocket::frame_type::close) {
      captions::InClosed closed;
      if (reason.code != websocket::close_code::none) {
        closed.code = static_cast<std::uint16_t>(reason.code);
        closed.reason = std::string(reason.reason.data(), reason.reason.size());
      }
      push(std::move(closed));
    } else {
      (void)payload;
      push(captions::InPing{});
    }
  }

  rt::Executor strand_;
  bool closing_ = false;   // strand only
  bool released_ = false;  // strand only (read under mu_ by the reader: set before any wake-up)

 private:
  std::mutex mu_;
  std::deque<SocketIncoming> inbox_;
  bool stream_ended_ = false;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  rt::Signal arrived_;
  rt::Signal room_;
};

template <class Next>
class WsConnection final : public Connection {
 public:
  WsConnection(rt::Executor strand, websocket::stream<Next> ws) : Connection(std::move(strand)), ws_(std::move(ws)) {}

  void install_control_callback() {
    // A weak reference: the stream lives inside the connection it would otherwise keep alive.
    std::weak_ptr<Connection> weak = shared_from_this();
    ws_.control_callback([this, weak](websocket::frame_type kind, beast::string_view payload) {
      if (auto self = weak.lock()) on_control(kind, payload, ws_.reason());
    });
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(2);  // the closing handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

 private:
  rt::Task<error_code> read_one(beast::flat_buffer& buf, bool& text) override {
    error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    text = ws_.got_text();
    co_return ec;
  }

  rt::Task<error_code> write_one(const std::optional<SocketOutgoing>& message) override {
    error_code ec;
    if (!message) {
      co_await ws_.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    }
    if (const auto* t = std::get_if<captions::OutText>(&*message)) {
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(t->text), asio::redirect_error(asio::use_awaitable, ec));
    } else if (const auto* b = std::get_if<captions::OutBinary>(&*message)) {
      ws_.binary(true);
      co_await ws_.async_write(asio::buffer(b->bytes), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await ws_.async_ping(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
  }

  void close_transport() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Next> ws_;
};

// Keeps the connection while either half lives; the last one out releases it.
struct SharedConnection {
  explicit SharedConnection(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~SharedConnection() { conn->release(); }
  std::shared_ptr<Connection> conn;
};

class Sink final : public captions::CaptionSink {
 public:
  explicit Sink(std::shared_ptr<SharedConnection> c) : c_(std::move(c)) {}
  rt::Task<std::optional<std::string>> send(SocketOutgoing message) override {
    auto conn = c_->conn;
    std::optional<SocketOutgoing> m(std::move(message));
    auto r = co_await conn->send(std::move(m));
    co_return r;
  }
  rt::Task<void> close() override {
    auto conn = c_->conn;
    std::optional<SocketOutgoing> none;
    (void)co_await conn->send(std::move(none));
  }

 private:
  std::shared_ptr<SharedConnection> c_;
};

class Stream final : public captions::CaptionStream {
 public:
  explicit Stream(std::shared_ptr<SharedConnection> c) : c_(std::move(c)) {}
  rt::Task<SocketIncoming> next() override {
    auto conn = c_->conn;
    auto r = co_await conn->next();
    co_return r;
  }

 private:
  std::shared_ptr<SharedConnection> c_;
};

CaptionSocket split(std::shared_ptr<Connection> conn) {
  conn->start_reading();
  auto shared = std::make_shared<SharedConnection>(std::move(conn));
  return CaptionSocket{std::make_unique<Sink>(shared), std::make_unique<Stream>(shared)};
}

// What an abandoned connect must tear down; touched on the connect's strand only.
struct ConnectState {
  bool aborted = false;
  tcp::socket* socket = nullptr;
  void abort() {
    aborted = true;
    if (socket) {
      error_code ec;
      socket->close(ec);
    }
  }
};

struct Target {
  bool tls = false;
  std::string host;         // brackets removed
  std::string host_header;  // as the Host header carries it
  std::uint16_t port = 0;
  std::string target;  // path and query
};

class WebSocketConnector final : public captions::CaptionConnector,
                                 public std::enable_shared_from_this<WebSocketConnector> {
 public:
  explicit WebSocketConnector(rt::Runtime& runtime) : runtime_(runtime), ctx_(asio::ssl::context::tls_client) {}

  std::optional<std::string> init_tls(const std::optional<std::string>& extra_ca_file) {
    error_code ec;
    ctx_.set_default_verify_paths(ec);
    if (ec) return "cannot load the system certificates: " + ec.message();
    if (extra_ca_file) {
      ctx_.load_verify_file(*extra_ca_file, ec);
      if (ec) return "cannot load the certificate file: " + ec.message();
    }
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    // Nothing is kept from one connection to the next.
    SSL_CTX_set_session_cache_mode(ctx_.native_handle(), SSL_SESS_CACHE_OFF);
    return std::nullopt;
  }

  rt::Task<ConnectResult> connect(url::Url u) override {
    auto target = parse_target(u);
    if (!target) co_return std::unexpected(target.error());
    auto strand = runtime_.make_strand();
    auto state = std::make_shared<ConnectState>();
    auto channel = rt::make_oneshot<ConnectResult>();
    auto reply = std::make_shared<rt::OneshotSender<ConnectResult>>(std::move(channel.first));
    auto answer = std::move(channel.second);
    asio::co_spawn(strand, run(shared_from_this(), std::move(*target), state, reply), asio::detached);
    reply.reset();
    // Abandoning this await (time-out, stop) tears down whatever the connect has built.
    struct AbortOnDrop {
      rt::Executor strand;
      std::shared_ptr<ConnectState> state;
      bool done = false;
      ~AbortOnDrop() {
        if (!done) asio::post(strand, [s = state] { s->abort(); });
      }
    } guard{strand, state};
    auto waited = answer.receive();
    auto r = co_await std::move(waited);
    guard.done = true;
    if (!r) co_return std::unexpected(std::string("the connect ended without an answer"));
    co_return std::move(*r);
  }

 private:
  static std::expected<Target, std::string> parse_target(const url::Url& u) {
    Target t;
    if (u.scheme() == "wss")
      t.tls = true;
    else if (u.scheme() != "ws")
      return std::unexpected("URL error: unsupported URL scheme " + cut(u.scheme()));
    if (!u.has_host() || u.host().empty()) return std::unexpected(std::string("URL error: no host name in the URL"));
    t.host = u.host();
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = u.port().value_or(t.tls ? 443 : 80);
    t.host_header = u.host();
    if (u.port()) t.host_header += ":" + std::to_string(*u.port());
    t.target = u.request_target();
    if (t.target.empty() || t.target.front() != '/')
      return std::unexpected(std::string("URL error: the URL is no valid request target"));
    for (char c : t.target)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
        return std::unexpected(std::string("URL error: the URL is no valid request target"));
    return t;
  }

  static rt::Task<void> run(std::shared_ptr<WebSocketConnector> self, Target t, std::shared_ptr<ConnectState> state,
                            std::shared_ptr<rt::OneshotSender<ConnectResult>> reply) {
    ConnectResult r;
    try {
      r = co_await self->open(t, state);
    } catch (const std::exception& e) {
      r = std::unexpected(cut(e.what()));
    }
    reply->send(std::move(r));
  }

  rt::Task<ConnectResult> open(const Target& t, std::shared_ptr<ConnectState> state) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    error_code not_ip;
    auto literal = asio::ip::make_address(t.host, not_ip);
    if (!not_ip) {
      endpoints.emplace_back(literal, t.port);
    } else {
      std::string host = t.host;
      std::uint16_t port = t.port;
      auto lookup = runtime_.run_blocking([host, port] { return resolve_blocking(host, port); });
      Resolved resolved = co_await std::move(lookup);
      if (state->aborted) co_return std::unexpected(std::string("cancelled"));
      if (!resolved.first.empty()) co_return std::unexpected(resolved.first);
      endpoints = std::move(resolved.second);
    }

    beast::tcp_stream tcp_stream(ex);
    state->socket = &tcp_stream.socket();
    error_code ec;
    co_await asio::async_connect(tcp_stream.socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    if (ec) {
      state->socket = nullptr;
      co_return std::unexpected(cut(ec.message()));
    }

    if (!t.tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(tcp_stream));
      state->socket = &beast::get_lowest_layer(ws).socket();
      auto r = co_await handshake(ws, t, state);
      co_return r;
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp_stream), ctx_);
    state->socket = &beast::get_lowest_layer(ws).socket();
    SSL* ssl = ws.next_layer().native_handle();
    error_code ip_ec;
    asio::ip::make_address(t.host, ip_ec);
    if (!ip_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, t.host.c_str());
    }
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    if (ec) {
      state->socket = nullptr;
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        co_return std::unexpected(cut(fmt::format("TLS error: certificate verify failed: {}", X509_verify_cert_error_string(verify))));
      co_return std::unexpected(cut("TLS error: " + ec.message()));
    }
    auto r = co_await handshake(ws, t, state);
    co_return r;
  }

  template <class Next>
  rt::Task<ConnectResult> handshake(websocket::stream<Next>& ws, const Target& t, std::shared_ptr<ConnectState> state) {
    set_limits(ws);
    websocket::response_type res;
    error_code ec;
    co_await ws.async_handshake(res, t.host_header, t.target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    state->socket = nullptr;
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = res.result_int();
      co_return std::unexpected(fmt::format("handshake HTTP {} {}", status, reason_phrase(status)));
    }
    if (ec) co_return std::unexpected(cut("websocket protocol error: " + ec.message()));
    if (auto fault = strict_reply_fault(res)) co_return std::unexpected(*fault);
    auto strand = co_await asio::this_coro::executor;
    auto conn = std::make_shared<WsConnection<Next>>(strand, std::move(ws));
    conn->install_control_callback();
    co_return split(std::move(conn));
  }

  rt::Runtime& runtime_;
  asio::ssl::context ctx_;
};

}  // namespace

std::expected<std::shared_ptr<captions::CaptionConnector>, std::string> make_websocket_connector(
    rt::Runtime& runtime, WebSocketOptions options) {
  auto c = std::make_shared<WebSocketConnector>(runtime);
  if (auto err = c->init_tls(options.extra_ca_file)) return std::unexpected(*err);
  return std::shared_ptr<captions::CaptionConnector>(std::move(c));
}

std::string url_for_log(const url::Url& u) {
  std::string out = u.scheme() + "://" + u.host();
  if (u.port()) out += ":" + std::to_string(*u.port());
  return out;
}

std::string url_for_log(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || !u->has_host()) return "(invalid address)";
  return url_for_log(*u);
}

}  // namespace vornu::net
