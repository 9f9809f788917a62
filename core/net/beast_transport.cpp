#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/url/url.hpp"

namespace vornu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Result = std::expected<api::HttpResponse, std::string>;

namespace {

constexpr std::string_view kTarget = "vornu_core::net";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string duration_text(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string size_text(std::size_t n) {
  constexpr std::size_t MiB = 1024 * 1024;
  if (n % MiB == 0) return fmt::format("{} MiB", n / MiB);
  return fmt::format("{} bytes", n);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Everything one exchange owns.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
};

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// Name resolution cannot be interrupted (getaddrinfo runs to its end), so the exchange waits
// for its answer through a one-shot reply that it can abandon at the deadline.
struct ResolveDone {
  std::shared_ptr<tcp::resolver> resolver;  // kept alive until the answer arrives
  std::shared_ptr<rt::OneshotSender<Resolved>> reply;
  void operator()(error_code ec, tcp::resolver::results_type results) const {
    reply->send(Resolved{ec, std::move(results)});
  }
};

class BeastTransport final : public api::HttpTransport, public std::enable_shared_from_this<BeastTransport> {
 public:
  BeastTransport(rt::Runtime& runtime, ProxyEnv proxy, std::size_t max_body)
      : runtime_(runtime), ctx_(asio::ssl::context::tls_client), proxy_(std::move(proxy)), max_body_(max_body) {}

  std::optional<std::string> init_tls(const std::optional<std::string>& extra_ca_file) {
    error_code ec;
    // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
    ctx_.set_default_verify_paths(ec);
    if (ec) return "cannot load the system certificates: " + ec.message();
    if (extra_ca_file) {
      ctx_.load_verify_file(*extra_ca_file, ec);
      if (ec) return "cannot load the certificate file " + *extra_ca_file + ": " + ec.message();
    }
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    return std::nullopt;
  }

  asio::awaitable<Result> http_transport_send(api::ApiRequest request) override;

  asio::awaitable<Result> exchange(api::ApiRequest req, url::Url u);

  template <class Stream>
  asio::awaitable<Result> write_and_read(Stream& stream, std::shared_ptr<Exchange> x, const api::ApiRequest& req,
                                         const url::Url& u, bool absolute_target, const std::string& proxy_auth);

  rt::Runtime& runtime_;
  asio::ssl::context ctx_;
  ProxyEnv proxy_;
  std::size_t max_body_;
};

asio::awaitable<Result> guarded_exchange(std::shared_ptr<BeastTransport> self, api::ApiRequest req, url::Url u) {
  try {
    Result r = co_await self->exchange(std::move(req), std::move(u));
    co_return r;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<Result> BeastTransport::http_transport_send(api::ApiRequest request) {
  if (auto bad = check_headers(request.headers)) co_return std::unexpected(*bad);
  auto u = url::Url::parse(request.url);
  if (!u) co_return std::unexpected("invalid URL: " + u.error().text);
  if (u->scheme() != "http" && u->scheme() != "https")
    co_return std::unexpected("unsupported URL scheme: " + u->scheme());
  const auto method = api::method_text(request.method);
  const std::string where = u->origin().serialize() + u->path();  // no query: it may carry codes
  // The exchange runs on the caller's own strand (every task of the runtime has one) and
  // shares its cancellation. Spawning it onto another strand would route a cancellation
  // through Asio's deferred emit, which in this Boost reaches a handler the caller's next
  // operation has already replaced.
  auto task = guarded_exchange(shared_from_this(), std::move(request), std::move(*u));
  Result r = co_await std::move(task);
  if (r)
    log::debug(kTarget, "{} {} -> {} ({} bytes)", method, where, r->status, r->body.size());
  else
    log::debug(kTarget, "{} {} failed: {}", method, where, r.error());
  co_return r;
}

asio::awaitable<Result> BeastTransport::exchange(api::ApiRequest req, url::Url u) {
  auto ex = co_await asio::this_coro::executor;
  const bool tls = u.scheme() == "https";
  std::string host = u.host();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = u.port_or_default().value_or(tls ? 443 : 80);
  const std::string timeout_text = "timed out after " + duration_text(req.timeout);

  auto proxy = choose_proxy(proxy_, u.scheme(), host, port);
  if (!proxy) co_return std::unexpected("proxy: " + proxy.error());

  auto x = std::make_shared<Exchange>(ex);
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;

  const std::string connect_host = *proxy ? (*proxy)->host : host;
  const std::uint16_t connect_port = *proxy ? (*proxy)->port : port;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  error_code not_ip;
  auto literal = asio::ip::make_address(connect_host, not_ip);
  if (!not_ip) {
    endpoints.emplace_back(literal, connect_port);  // an address needs no resolver round trip
  } else {
    auto channel = rt::make_oneshot<Resolved>();
    auto reply = std::move(channel.first);
    auto answer = std::move(channel.second);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(connect_host, std::to_string(connect_port),
                            ResolveDone{resolver, std::make_shared<rt::OneshotSender<Resolved>>(std::move(reply))});
    auto waited = answer.receive();
    auto resolved = co_await rt::with_deadline(deadline, std::move(waited));
    if (!resolved) co_return std::unexpected(timeout_text);
    if (!*resolved) co_return std::unexpected(fmt::format("cannot resolve {}", connect_host));
    const error_code resolve_ec = (*resolved)->first;
    if (resolve_ec)
      co_return std::unexpected(fmt::format("cannot resolve {}: {}", connect_host, resolve_ec.message()));
    for (const auto& entry : (*resolved)->second) endpoints.push_back(entry.endpoint());
  }

  x->stream.expires_at(deadline);
  co_await x->stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (ec)
    co_return std::unexpected(
        fmt::format("cannot connect to {}{}: {}", *proxy ? "the proxy " : "", connect_host, ec.message()));
  // Requests are written in pieces (header, body, TLS records); waiting for ACKs between them
  // would cost a delayed-ACK period per exchange.
  x->stream.socket().set_option(tcp::no_delay(true), ec);

  if (*proxy && tls) {
    // A tunnel through the proxy; the TLS session then runs end to end.
    std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!(*proxy)->authorization.empty()) connect.set(http::field::proxy_authorization, (*proxy)->authorization);
    co_await http::async_write(x->stream, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
    if (ec) co_return std::unexpected("proxy: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body
    co_await http::async_read_header(x->stream, buf, answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
    if (ec) co_return std::unexpected("proxy: " + ec.message());
    auto status = answer.get().result_int();
    if (status < 200 || status > 299) co_return std::unexpected(fmt::format("proxy refused the tunnel: HTTP {}", status));
  }

  // (Arguments are named values: g++ 12 mishandles temporaries inside co_await expressions.)
  const bool via_proxy = proxy->has_value();
  const std::string proxy_auth = via_proxy && !tls ? (*proxy)->authorization : std::string();
  if (!tls) {
    Result plain = co_await write_and_read(x->stream, x, req, u, via_proxy, proxy_auth);
    co_return plain;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(x->stream), ctx_);
  SSL* ssl = stream.native_handle();
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return std::unexpected(fmt::format("TLS handshake with {}: certificate verify failed: {}", host,
                                            X509_verify_cert_error_string(verify)));
    co_return std::unexpected(fmt::format("TLS handshake with {}: {}", host, ec.message()));
  }
  Result secured = co_await write_and_read(stream, x, req, u, false, proxy_auth);
  co_return secured;
}

template <class Stream>
asio::awaitable<Result> BeastTransport::write_and_read(Stream& stream, std::shared_ptr<Exchange> x,
                                                       const api::ApiRequest& req, const url::Url& u,
                                                       bool absolute_target, const std::string& proxy_auth) {
  const std::string timeout_text = "timed out after " + duration_text(req.timeout);
  http::request<http::string_body> msg;
  switch (req.method) {
    case api::ApiMethod::Get: msg.method(http::verb::get); break;
    case api::ApiMethod::Post: msg.method(http::verb::post); break;
    case api::ApiMethod::Put: msg.method(http::verb::put); break;
  }
  if (absolute_target) {
    url::Url without_fragment = u;
    without_fragment.set_fragment(std::nullopt);
    msg.target(without_fragment.href());
  } else {
    msg.target(u.request_target());
  }
  msg.version(11);
  bool caller_host = false;
  for (const auto& [name, value] : req.headers) caller_host = caller_host || text::ascii_iequals(name, "host");
  if (!caller_host) {
    std::string host_header = u.host();
    if (u.port()) host_header += ":" + std::to_string(*u.port());
    msg.set(http::field::host, host_header);
  }
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (!proxy_auth.empty()) msg.set(http::field::proxy_authorization, proxy_auth);
  msg.body() = req.body;
  if (!req.body.empty() || req.method != api::ApiMethod::Get) msg.prepare_payload();
  msg.keep_alive(false);

  error_code ec;
  co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (ec) co_return std::unexpected("sending the request: " + ec.message());

  beast::flat_buffer buf;
  // Interim answers (100 Continue, 103 Early Hints, …) come before the real one and are passed
  // over; 101 would end HTTP on this connection and counts as final. The deadline bounds how
  // many a peer can send.
  std::optional<http::response_parser<http::string_body>> reading;
  for (;;) {
    reading.emplace();
    reading->body_limit(max_body_);
    reading->header_limit(64 * 1024);
    co_await http::async_read_header(stream, buf, *reading, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const unsigned status = reading->get().result_int();
    if (status / 100 == 1 && status != 101) continue;
    if (!reading->is_done())
      co_await http::async_read(stream, buf, *reading, asio::redirect_error(asio::use_awaitable, ec));
    break;
  }
  auto& parser = *reading;
  if (ec == asio::ssl::error::stream_truncated && parser.is_done()) ec = {};
  if (ec == beast::error::timeout) co_return std::unexpected(timeout_text);
  if (ec == http::error::body_limit) co_return std::unexpected("the response body exceeds " + size_text(max_body_));
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated)
    co_return std::unexpected("the connection closed before the response was complete");
  if (ec) co_return std::unexpected("reading the response: " + ec.message());
  (void)x;

  auto& res = parser.get();
  api::HttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

std::optional<std::string> check_headers(const api::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return std::string("invalid header name");
    for (char c : name)
      if (!is_tchar(c)) return std::string("invalid header name");
    // Every control character but tab: CR, LF and NUL would split or cut the header, and the
    // others are refused by peers or read differently by each.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f')
        return fmt::format("the value of header {} contains CR, LF or NUL", name);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<api::HttpTransport>, std::string> make_beast_transport(rt::Runtime& runtime,
                                                                                     TransportOptions options) {
  auto proxy = options.proxy ? std::move(*options.proxy) : ProxyEnv::from_environment();
  auto t = std::make_shared<BeastTransport>(runtime, std::move(proxy), options.max_body);
  if (auto err = t->init_tls(options.extra_ca_file)) return std::unexpected(*err);
  return std::shared_ptr<api::HttpTransport>(std::move(t));
}

}  // namespace vornu::net
