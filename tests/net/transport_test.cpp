#include "core/net/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/tiny_proxy.hpp"

using namespace std::chrono_literals;
using vornu::api::ApiMethod;
using vornu::api::ApiRequest;
using vornu::api::HttpResponse;
using vornu::api::HttpTransport;
using vornu::rt::Runtime;
using vornu::rt::Task;
using vornu::testing::RecordedRequest;
using vornu::testing::Reply;
using vornu::testing::StandInServer;
using Result = std::expected<HttpResponse, std::string>;

namespace {

Task<Result> send(std::shared_ptr<HttpTransport> t, ApiRequest r) { co_return co_await t->http_transport_send(std::move(r)); }

ApiRequest request(ApiMethod m, std::string url, std::string body = {}, std::chrono::milliseconds timeout = 5s) {
  ApiRequest r;
  r.method = m;
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

// No proxy from the machine's environment unless a test asks for one.
vornu::net::TransportOptions direct(std::optional<std::string> ca = std::nullopt) {
  vornu::net::TransportOptions o;
  o.proxy = vornu::net::ProxyEnv{};
  o.extra_ca_file = std::move(ca);
  return o;
}

class Transport : public ::testing::Test {
 protected:
  Runtime rt{[] {
    Runtime::Options o;
    o.workers = 4;
    o.blocking_threads = 2;
    return o;
  }()};
  vornu::testing::TestPki pki = vornu::testing::make_test_pki();

  std::shared_ptr<HttpTransport> make(vornu::net::TransportOptions o) {
    auto t = vornu::net::make_beast_transport(rt, std::move(o));
    EXPECT_TRUE(t) << t.error();
    return *t;
  }
  Result run(std::shared_ptr<HttpTransport> t, ApiRequest r) { return rt.block_on(send(std::move(t), std::move(r))); }
};

Reply echo(const RecordedRequest& r) {
  Reply out = Reply::text(201, r.method + " " + r.target + " " + r.body);
  out.headers.emplace_back("X-Echo-Count", std::to_string(r.headers.size()));
  return out;
}

// A bare TCP server on 127.0.0.1 for exchanges the stand-in server does not script: each
// connection is handed to `serve` on the server's thread, one at a time.
class RawServer {
 public:
  explicit RawServer(std::function<void(boost::asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        serve_(s);
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the blocked accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::function<void(boost::asio::ip::tcp::socket&)> serve_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads one request's header block and, when it announces one, its body.
// A relay's copy from one socket to the other, until either side ends or `limit` bytes passed.
std::size_t pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                 std::size_t limit = static_cast<std::size_t>(-1)) {
  char b[16384];
  boost::system::error_code e;
  std::size_t passed = 0;
  while (passed < limit) {
    auto n = from.read_some(boost::asio::buffer(b), e);
    if (e || boost::asio::write(to, boost::asio::buffer(b, n), e) != n || e) break;
    passed += n;
  }
  return passed;
}

std::string read_request(boost::asio::ip::tcp::socket& s) {
  std::string in;
  boost::system::error_code ec;
  auto n = boost::asio::read_until(s, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
  if (ec) return in;
  std::size_t length = 0;
  auto at = in.find("Content-Length: ");
  if (at != std::string::npos && at < n) length = std::stoul(in.substr(at + 16));
  if (in.size() < n + length) boost::asio::read(s, boost::asio::dynamic_buffer(in), boost::asio::transfer_exactly(n + length - in.size()), ec);
  return in;
}

TEST_F(Transport, RoundTripsOverHttpAndHttps) {
  StandInServer plain;
  StandInServer secure(pki);
  for (auto* server : {&plain, &secure}) server->route("*", "/api/*", echo);
  auto t = make(direct(pki.ca_file.string()));
  for (auto* server : {&plain, &secure}) {
    for (auto m : {ApiMethod::Get, ApiMethod::Post, ApiMethod::Put}) {
      std::string body = m == ApiMethod::Get ? "" : "{\"n\":1}";
      auto req = request(m, server->url("/api/recordings/x?hours=24&b=%20"), body);
      req.headers = {{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"}, {"Authorization", "Bearer k"}};
      if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
      auto r = run(t, req);
      ASSERT_TRUE(r) << r.error();
      std::string method(vornu::api::method_text(m));
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->body, method + " /api/recordings/x?hours=24&b=%20 " + body);
      ASSERT_FALSE(r->headers.empty());
      EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), std::pair<std::string, std::string>{"Content-Type", "text/plain"}),
                r->headers.end());

      auto seen = server->last_request().value();
      EXPECT_EQ(seen.method, method);
      EXPECT_EQ(seen.path, "/api/recordings/x");
      EXPECT_EQ(seen.query, "hours=24&b=%20");
      EXPECT_EQ(seen.body, body);
      // Host first, then the caller's headers in the caller's order.
      ASSERT_GE(seen.headers.size(), 3u);
      EXPECT_EQ(seen.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(server->port())}));
      EXPECT_EQ(seen.headers[1].first, "User-Agent");
      EXPECT_EQ(seen.headers[2], (std::pair<std::string, std::string>{"Authorization", "Bearer k"}));
      if (!body.empty()) {
        EXPECT_EQ(seen.headers[3].first, "Content-Type");
      }
      EXPECT_EQ(seen.has_header("Content-Length"), m != ApiMethod::Get);
    }
  }
}

TEST_F(Transport, TrustsTheCertificateFileNamedBySslCertFile) {
  StandInServer secure(pki);
  secure.route("GET", "/ok", Reply::text(200, "fine"));
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  auto t = make(direct());
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  for (const char* host : {"localhost", "127.0.0.1"}) {  // by DNS name (with SNI) and by IP address
    auto r = run(t, request(ApiMethod::Get, secure.url("/ok", host)));
    ASSERT_TRUE(r) << host << ": " << r.error();
    EXPECT_EQ(r->body, "fine");
    // Server names go out by SNI; addresses never do.
    EXPECT_EQ(secure.last_request()->sni, std::string(host) == "localhost" ? "localhost" : "");
  }
}

TEST_F(Transport, RefusesCertificatesFromAnUntrustedAuthorityOrForAnotherHost) {
  auto stranger = vornu::testing::make_test_pki();
  auto wrong_name = vornu::testing::make_test_pki({"other.example"}, {});
  StandInServer untrusted(stranger);
  StandInServer misnamed(wrong_name);
  auto t = make(direct(pki.ca_file.string()));
  auto trusting_both = make(direct(wrong_name.ca_file.string()));

  auto r = run(t, request(ApiMethod::Get, untrusted.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();

  for (const char* host : {"127.0.0.1", "localhost"}) {
    r = run(trusting_both, request(ApiMethod::Get, misnamed.url("/x", host)));
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
  }
  EXPECT_EQ(untrusted.request_count() + misnamed.request_count(), 0u);  // nothing was sent
}

TEST_F(Transport, ReturnsRedirectsWithoutFollowingThem) {
  StandInServer server;
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  server.route("GET", "/here", moved);
  server.route("GET", "/elsewhere", Reply::text(200, "followed"));
  auto r = run(make(direct()), request(ApiMethod::Get, server.url("/here")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Transport, OneTimeoutCoversTheWholeExchange) {
  StandInServer plain;
  StandInServer secure(pki);
  for (auto* s : {&plain, &secure}) {
    // Far beyond the time-out, so that no load on the machine can let an answer come first.
    Reply late = Reply::text(200, "late");
    late.delay = 60s;
    s->route("GET", "/slow-answer", late);
    Reply drip = Reply::text(200, "body comes late");
    drip.body_delay = 60s;
    s->route("GET", "/slow-body", drip);
  }
  // A listener that never accepts: TCP connects, the TLS handshake never gets an answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string mute_url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";

  auto t = make(direct(pki.ca_file.string()));
  std::vector<std::string> urls = {plain.url("/slow-answer"), plain.url("/slow-body"), secure.url("/slow-answer"),
                                   secure.url("/slow-body"), mute_url};
  for (const auto& u : urls) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(t, request(ApiMethod::Get, u, "", 250ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error(), "timed out after 250ms") << u;
    EXPECT_GE(took, 200ms) << u;
    EXPECT_LT(took, 10s) << u;  // nowhere near the answer's minute
  }
}

// Two phases, each shorter than the time-out, together longer: a handshake held back by a slow
// relay in front of the TLS server, then a late answer. The one time-out still ends the request.
TEST_F(Transport, OneTimeoutCoversASlowHandshakeAndASlowAnswerTogether) {
  StandInServer secure(pki);
  Reply late = Reply::text(200, "late");
  late.delay = 300ms;
  secure.route("GET", "/late", late);
  const std::uint16_t target = secure.port();
  RawServer relay([target](boost::asio::ip::tcp::socket& client) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket upstream(io);
    boost::system::error_code ec;
    upstream.connect({boost::asio::ip::make_address("127.0.0.1"), target}, ec);
    if (ec) return;
    std::this_thread::sleep_for(300ms);  // the client hello waits: the handshake takes this long
    auto relay_one_way = [](boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
      pump(from, to);
      boost::system::error_code e;
      to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, e);
    };
    std::thread back([&] { relay_one_way(upstream, client); });
    relay_one_way(client, upstream);
    back.join();
  });
  auto t = make(direct(pki.ca_file.string()));
  // The relay's port differs from the server's, but the certificate names 127.0.0.1 whatever the port.
  auto u = relay.url("https", "/late");
  auto ok = run(t, request(ApiMethod::Get, u, "", 30s));  // the path works when time allows
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "late");
  // A transport of its own, so the slow handshake is made again rather than a kept connection reused.
  auto fresh = make(direct(pki.ca_file.string()));
  auto start = std::chrono::steady_clock::now();
  auto r = run(fresh, request(ApiMethod::Get, u, "", 450ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 450ms");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

// A body the server stops taking: the sender waits for room in the socket, and the time-out
// still ends the request there.
TEST_F(Transport, OneTimeoutCoversABodyTheServerStopsReading) {
  StandInServer secure(pki);
  secure.route("PUT", "/stalled", Reply::text(200, "ok"));
  const std::uint16_t target = secure.port();
  RawServer relay([target](boost::asio::ip::tcp::socket& client) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket upstream(io);
    boost::system::error_code ec;
    upstream.connect({boost::asio::ip::make_address("127.0.0.1"), target}, ec);
    if (ec) return;
    std::thread back([&] { pump(upstream, client); });
    // The handshake and the start of the request pass; then nothing more is read.
    pump(client, upstream, 256 * 1024);
    std::this_thread::sleep_for(3s);
    upstream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    back.join();
  });
  auto t = make(direct(pki.ca_file.string()));
  // Far more than the socket buffers on both sides hold.
  const std::string body(64u * 1024 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  auto r = run(t, request(ApiMethod::Put, relay.url("https", "/stalled"), body, 500ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 500ms");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

// Interim answers are passed over and the final one read, on plain HTTP and before a body.
TEST_F(Transport, SkipsInterimAnswersAndReadsTheFinalOne) {
  RawServer server([](boost::asio::ip::tcp::socket& s) {
    auto req = read_request(s);
    std::string body = req.substr(0, req.find(' '));
    std::string out =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 102 Processing\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(out), ec);
  });
  auto t = make(direct());
  for (auto m : {ApiMethod::Get, ApiMethod::Post}) {
    auto r = run(t, request(m, server.url("http", "/x"), m == ApiMethod::Post ? "{}" : ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, std::string(vornu::api::method_text(m)));
    auto has = [&](std::string_view name) {
      return std::any_of(r->headers.begin(), r->headers.end(), [&](auto& h) { return h.first == name; });
    };
    EXPECT_TRUE(has("X-Final"));
    EXPECT_FALSE(has("Link"));
  }
}

TEST_F(Transport, AnEmptyPostOrPutSaysContentLengthZeroAndAGetSaysNothing) {
  StandInServer server;
  server.route("*", "/e", Reply::text(200, "ok"));
  auto t = make(direct());
  for (auto m : {ApiMethod::Post, ApiMethod::Put, ApiMethod::Get}) {
    auto r = run(t, request(m, server.url("/e")));
    ASSERT_TRUE(r) << r.error();
    auto seen = server.last_request().value();
    if (m == ApiMethod::Get) {
      EXPECT_FALSE(seen.has_header("Content-Length"));
      EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
    } else {
      EXPECT_EQ(seen.header("Content-Length"), "0") << seen.method;
      EXPECT_FALSE(seen.has_header("Transfer-Encoding"));
    }
  }
}

Task<bool> abandoned(std::shared_ptr<HttpTransport> t, ApiRequest r) {
  auto out = co_await vornu::rt::with_timeout(100ms, t->http_transport_send(std::move(r)));
  co_return !out.has_value();
}

TEST_F(Transport, AnAbandonedExchangeStopsAtOnce) {
  StandInServer server;
  Reply late = Reply::text(200, "late");
  late.delay = 60s;
  server.route("GET", "/slow", late);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(abandoned(make(direct()), request(ApiMethod::Get, server.url("/slow"), "", 120s))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // well before the minute's reply
}

TEST_F(Transport, ReportsDroppedAndRefusedConnections) {
  StandInServer server;
  Reply drop;
  drop.drop = true;
  server.route("POST", "/drop", drop);
  auto t = make(direct());
  auto r = run(t, request(ApiMethod::Post, server.url("/drop"), "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the connection closed before the response was complete");

  std::uint16_t dead_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  r = run(t, request(ApiMethod::Get, "http://127.0.0.1:" + std::to_string(dead_port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot connect to 127.0.0.1: Connection refused");

  r = run(t, request(ApiMethod::Get, "ftp://127.0.0.1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported URL scheme: ftp");
}

TEST_F(Transport, BoundsTheResponseBody) {
  StandInServer server;
  constexpr std::size_t kLimit = 1024 * 1024;
  server.route("GET", "/exact", Reply::text(200, std::string(kLimit, 'a')));
  server.route("GET", "/over", Reply::text(200, std::string(kLimit + 1, 'a')));
  Reply chunked = Reply::text(200, std::string(kLimit + 1, 'a'));
  chunked.headers.emplace_back("Transfer-Encoding", "chunked");  // no length announced up front
  server.route("GET", "/over-chunked", chunked);
  auto o = direct();
  o.max_body = kLimit;
  auto t = make(o);
  auto r = run(t, request(ApiMethod::Get, server.url("/exact")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), kLimit);
  for (const char* path : {"/over", "/over-chunked"}) {
    r = run(t, request(ApiMethod::Get, server.url(path)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "the response body exceeds 1 MiB");
  }
  EXPECT_EQ(vornu::net::TransportOptions{}.max_body, 64u * 1024 * 1024);
}

TEST_F(Transport, RefusesHeaderValuesWithControlCharactersBeforeSending) {
  StandInServer server;
  auto t = make(direct());
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"Cookie", "a=b\r\nX-Injected: 1", "the value of header Cookie contains the control character 0x0D (CR)"},
      {"Authorization", "Bearer k\n", "the value of header Authorization contains the control character 0x0A (LF)"},
      {"X-Trace", std::string("a\0b", 3), "the value of header X-Trace contains the control character 0x00 (NUL)"},
      {"X-Unit", "a\x1f", "the value of header X-Unit contains the control character 0x1F"},
      {"X-Bell", "\x01", "the value of header X-Bell contains the control character 0x01"},
      {"X-Esc", "\x1b[0m", "the value of header X-Esc contains the control character 0x1B"},
      {"X-Del", "a\x7f", "the value of header X-Del contains the control character 0x7F (DEL)"},
      {"X-Vt", "a\vb", "the value of header X-Vt contains the control character 0x0B"},
      {"X-First", "a\x02\r\n", "the value of header X-First contains the control character 0x02"},  // the first found
      {"Bad Name", "v", "invalid header name"},
      {"X-Evil\r\nHost", "v", "invalid header name"},
      {"", "v", "invalid header name"},
  };
  for (const auto& c : cases) {
    auto req = request(ApiMethod::Get, server.url("/"));
    req.headers = {{"User-Agent", "ok"}, {c.name, c.value}};
    auto r = run(t, req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Tab, blanks and text beyond ASCII pass.
  server.route("GET", "/", Reply::text(200, "ok"));
  auto fine = request(ApiMethod::Get, server.url("/"));
  fine.headers = {{"X-Text", "a\tb c \x80\xC3\xA9~"}};
  auto r = run(t, fine);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.last_request()->header("X-Text"), "a\tb c \x80\xC3\xA9~");
}

TEST_F(Transport, NeverLogsCredentials) {
  vornu::testing::LogCapture logs(vornu::log::Level::Trace);
  StandInServer server;
  server.route("GET", "/ok", Reply::text(200, "fine"));
  Reply drop;
  drop.drop = true;
  server.route("GET", "/drop", drop);
  auto t = make(direct());
  for (const char* path : {"/ok?code=secret-code", "/drop"}) {
    auto req = request(ApiMethod::Get, server.url(path));
    req.headers = {{"Authorization", "Bearer secret-key"}, {"Cookie", "session=secret-cookie"}};
    run(t, req);
  }
  auto bad = request(ApiMethod::Get, server.url("/ok"));
  bad.headers = {{"Cookie", "secret-cookie\r\n"}};
  run(t, bad);
  EXPECT_FALSE(logs.lines().empty());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;
}

TEST_F(Transport, ManyConcurrentExchanges) {
  StandInServer secure(pki);
  secure.route("GET", "/n/*", [](const RecordedRequest& r) { return Reply::text(200, r.path.substr(3)); });
  auto t = make(direct(pki.ca_file.string()));
  std::vector<std::unique_ptr<std::optional<Result>>> outs;
  std::vector<vornu::rt::TaskHandle> hs;
  for (int i = 0; i < 24; ++i) {
    outs.push_back(std::make_unique<std::optional<Result>>());
    hs.push_back(rt.spawn("req", vornu::rt::detail::store_into(
                                     send(t, request(ApiMethod::Get, secure.url("/n/" + std::to_string(i)))), outs.back().get())));
  }
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking(10s));
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(outs[i]->has_value());
    ASSERT_TRUE(**outs[i]) << (*outs[i])->error();
    EXPECT_EQ((**outs[i])->body, std::to_string(i));
  }
}

// ---- kept connections -------------------------------------------------------------------

TEST_F(Transport, SendsSequentialRequestsToAnOriginOverOneConnection) {
  StandInServer plain;
  StandInServer secure(pki);
  for (auto* server : {&plain, &secure}) server->route("*", "/api/*", echo);
  auto t = make(direct(pki.ca_file.string()));
  for (auto* server : {&plain, &secure}) {
    for (int i = 0; i < 6; ++i) {
      auto m = std::array{ApiMethod::Get, ApiMethod::Put, ApiMethod::Post}[i % 3];
      auto r = run(t, request(m, server->url("/api/n/" + std::to_string(i)), m == ApiMethod::Get ? "" : "body"));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 201);
    }
    EXPECT_EQ(server->request_count(), 6u);
    EXPECT_EQ(server->connection_count(), 1u) << server->base_url();
  }
  // Another host name is another origin, though the address and port are the same.
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/api/x", "localhost"))));
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/api/x", "localhost"))));
  EXPECT_EQ(secure.connection_count(), 2u);
}

// Chunk-sized bodies leave in many TLS records; each arrives whole and in order on the one kept
// connection. A time-out met on that kept connection still ends its exchange with the time-out,
// and the connection is not kept: the next request opens a new one.
TEST_F(Transport, ChunkSizedBodiesArriveWholeOnAKeptConnectionThatATimeOutThenRetires) {
  StandInServer secure(pki);
  secure.route("PUT", "/api/chunk/*", Reply::text(200, "ok"));
  Reply late = Reply::text(200, "late");
  late.delay = 60s;  // far beyond the time-out, whatever the load
  secure.route("GET", "/slow", late);
  auto t = make(direct(pki.ca_file.string()));
  std::uint32_t seed = 11;
  for (std::size_t size : {std::size_t{700'001}, std::size_t{16'384}, std::size_t{1'048'576}}) {
    std::string body(size, '\0');
    for (auto& c : body) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    auto r = run(t, request(ApiMethod::Put, secure.url("/api/chunk/" + std::to_string(size)), body, 30s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    auto seen = secure.last_request().value();
    EXPECT_EQ(seen.body.size(), size);
    EXPECT_TRUE(seen.body == body) << "the body of " << size << " bytes arrived changed";
  }
  EXPECT_EQ(secure.connection_count(), 1u);

  auto start = std::chrono::steady_clock::now();
  auto r = run(t, request(ApiMethod::Get, secure.url("/slow"), "", 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(secure.connection_count(), 1u);  // the kept connection carried it

  auto again = run(t, request(ApiMethod::Put, secure.url("/api/chunk/again"), "x", 30s));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(secure.connection_count(), 2u);
}

TEST_F(Transport, AKeptConnectionTheServerClosedIsReplacedWithoutSendingAPostTwice) {
  StandInServer secure(pki);
  Reply closing = Reply::text(200, "bye");
  closing.close_after = true;  // answers as if keeping the connection, then closes it
  secure.route("GET", "/closing", closing);
  secure.route("POST", "/post", echo);
  auto t = make(direct(pki.ca_file.string()));
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/closing"))));
  ASSERT_TRUE(secure.wait_for_ended_connections(1, 10s));
  auto r = run(t, request(ApiMethod::Post, secure.url("/post"), "once"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "POST /post once");
  EXPECT_EQ(secure.request_count(), 2u);
  EXPECT_EQ(secure.connection_count(), 2u);
}

TEST_F(Transport, ARequestMetByTheCloseOfAKeptConnectionIsSentAgainOnlyWhenIdempotent) {
  // The server takes the request on the kept connection and closes it without a word, as a
  // server does that closes an idle connection just as the request arrives.
  struct Case {
    ApiMethod method;
    bool resent;
  } cases[] = {{ApiMethod::Get, true}, {ApiMethod::Put, true}, {ApiMethod::Post, false}};
  for (const auto& c : cases) {
    StandInServer secure(pki);
    secure.route("GET", "/warm", Reply::text(200, "warm"));
    auto seen = std::make_shared<std::atomic<int>>(0);
    secure.route("*", "/target", [seen](const RecordedRequest& r) {
      if (seen->fetch_add(1) > 0) return echo(r);
      Reply drop;
      drop.drop = true;
      return drop;
    });
    auto t = make(direct(pki.ca_file.string()));
    const std::string method(vornu::api::method_text(c.method));
    ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/warm"))));
    auto r = run(t, request(c.method, secure.url("/target"), c.method == ApiMethod::Get ? "" : "x"));
    EXPECT_EQ(seen->load(), c.resent ? 2 : 1) << method;
    EXPECT_EQ(secure.connection_count(), c.resent ? 2u : 1u) << method;
    if (c.resent) {
      ASSERT_TRUE(r) << method << ": " << r.error();
      EXPECT_EQ(r->status, 201);
    } else {
      ASSERT_FALSE(r) << method;
      EXPECT_EQ(r.error(), "the connection closed before the response was complete");
    }
  }
  // On a fresh connection nothing is sent again, whatever the method.
  StandInServer secure(pki);
  Reply drop;
  drop.drop = true;
  secure.route("PUT", "/drop", drop);
  auto r = run(make(direct(pki.ca_file.string())), request(ApiMethod::Put, secure.url("/drop"), "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(secure.request_count(), 1u);
}

TEST_F(Transport, KeepsABoundedNumberOfIdleConnections) {
  // In all: three origins, room for two; the one idle longest is closed.
  std::array<StandInServer, 3> servers;
  for (auto& s : servers) s.route("GET", "/x", Reply::text(200, "x"));
  auto o = direct();
  o.idle_total = 2;
  auto t = make(o);
  for (auto& s : servers) ASSERT_TRUE(run(t, request(ApiMethod::Get, s.url("/x"))));
  ASSERT_TRUE(servers[0].wait_for_ended_connections(1, 10s));
  ASSERT_TRUE(run(t, request(ApiMethod::Get, servers[2].url("/x"))));  // still kept
  EXPECT_EQ(servers[2].connection_count(), 1u);
  ASSERT_TRUE(run(t, request(ApiMethod::Get, servers[0].url("/x"))));  // a new one, which pushes out the second's
  EXPECT_EQ(servers[0].connection_count(), 2u);
  ASSERT_TRUE(servers[1].wait_for_ended_connections(1, 10s));

  // Per origin: concurrent requests open several connections; one stays.
  StandInServer slow;
  Reply late = Reply::text(200, "late");
  late.delay = 300ms;
  slow.route("GET", "/late", late);
  o.idle_total = 16;
  o.idle_per_origin = 1;
  t = make(o);
  std::vector<std::unique_ptr<std::optional<Result>>> outs;
  std::vector<vornu::rt::TaskHandle> hs;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(std::make_unique<std::optional<Result>>());
    hs.push_back(rt.spawn("req", vornu::rt::detail::store_into(send(t, request(ApiMethod::Get, slow.url("/late"))),
                                                               outs.back().get())));
  }
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking(10s));
  for (auto& out : outs) ASSERT_TRUE(out->has_value() && **out);
  const std::size_t opened = slow.connection_count();
  ASSERT_TRUE(slow.wait_for_ended_connections(opened - 1, 10s));
  ASSERT_TRUE(run(t, request(ApiMethod::Get, slow.url("/late"))));
  EXPECT_EQ(slow.connection_count(), opened);  // the kept one served it
}

TEST_F(Transport, ClosesAnIdleConnectionAfterItsTime) {
  StandInServer secure(pki);
  secure.route("GET", "/x", Reply::text(200, "x"));
  auto o = direct(pki.ca_file.string());
  o.idle_timeout = 20ms;
  auto t = make(o);
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/x"))));
  // Closed by the transport itself, with no further request to notice it.
  ASSERT_TRUE(secure.wait_for_ended_connections(1, 10s));
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/x"))));
  EXPECT_EQ(secure.connection_count(), 2u);

  // Keeping none: every exchange on its own connection.
  o.idle_per_origin = 0;
  t = make(o);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/x"))));
  EXPECT_EQ(secure.connection_count(), 4u);
}

TEST_F(Transport, ReadsTheSystemCertificatesOncePerProcess) {
  make(direct());
  const std::size_t loads = vornu::net::system_certificate_loads();
  EXPECT_GE(loads, 1u);
  for (int i = 0; i < 3; ++i) {
    make(direct());
    make(direct(pki.ca_file.string()));
  }
  EXPECT_EQ(vornu::net::system_certificate_loads(), loads);
  // The extra file stays with the client that named it.
  StandInServer secure(pki);
  secure.route("GET", "/x", Reply::text(200, "x"));
  auto r = run(make(direct()), request(ApiMethod::Get, secure.url("/x")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
  ASSERT_TRUE(run(make(direct(pki.ca_file.string())), request(ApiMethod::Get, secure.url("/x"))));
}

// ---- proxies ----------------------------------------------------------------------------

TEST(Proxy, NoProxyListsHostsDomainsAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool bypass;
  } cases[] = {
      {"*", "app.vornu.example", 443, true},
      {"vornu.example", "app.vornu.example", 443, true},
      {".vornu.example", "app.vornu.example", 443, true},
      {"vornu.example", "vornu.example", 443, true},
      {"vornu.example", "evilvornu.example", 443, false},
      {"localhost, 127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 9090, false},
      {"APP.Vornu.Example", "app.vornu.example", 443, true},
      {"", "app.vornu.example", 443, false},
      {"[::1]", "::1", 443, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vornu::net::bypasses_proxy(c.list, c.host, c.port), c.bypass) << c.list << " " << c.host;
}

TEST(Proxy, ChoosesByScheme) {
  vornu::net::ProxyEnv env{"http://user:p%40ss@proxy.example:3128", "proxy-plain:8080", "direct.example"};
  auto p = vornu::net::choose_proxy(env, "https", "app.example", 443);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.example");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
  p = vornu::net::choose_proxy(env, "http", "app.example", 80);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy-plain");
  EXPECT_EQ((*p)->port, 8080);
  EXPECT_EQ((*p)->authorization, "");
  p = vornu::net::choose_proxy(env, "https", "direct.example", 443);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  env.https_proxy = "socks5://proxy:1080";
  p = vornu::net::choose_proxy(env, "https", "app.example", 443);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "unsupported proxy scheme socks5");
}

TEST_F(Transport, TunnelsHttpsThroughAProxyAndSendsPlainHttpInAbsoluteForm) {
  StandInServer secure(pki);
  secure.route("GET", "/through", Reply::text(200, "tunnelled"));
  vornu::testing::TinyProxy proxy;
  auto o = direct(pki.ca_file.string());
  o.proxy = vornu::net::ProxyEnv{"http://u:pw@127.0.0.1:" + std::to_string(proxy.port()), "", ""};
  auto t = make(o);
  auto r = run(t, request(ApiMethod::Get, secure.url("/through", "localhost")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "tunnelled");
  auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].request_line, "CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1");
  EXPECT_EQ(tunnels[0].proxy_authorization, "Basic dTpwdw==");
  // The target saw no proxy credentials: they belong to the proxy alone.
  EXPECT_FALSE(secure.last_request()->has_header("Proxy-Authorization"));
  // The tunnel is kept for the next request to that origin.
  ASSERT_TRUE(run(t, request(ApiMethod::Get, secure.url("/through", "localhost"))));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(secure.connection_count(), 1u);

  // Plain http through a proxy: the proxy (here a stand-in server) gets the absolute address.
  StandInServer http_proxy;
  http_proxy.route("GET", "*", Reply::text(200, "via proxy"));
  o.proxy = vornu::net::ProxyEnv{"", "127.0.0.1:" + std::to_string(http_proxy.port()), ""};
  r = run(make(o), request(ApiMethod::Get, "http://app.vornu.example:8080/api/x?y=1#frag"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(http_proxy.last_request()->target, "http://app.vornu.example:8080/api/x?y=1");
  EXPECT_EQ(http_proxy.last_request()->header("Host"), "app.vornu.example:8080");
}

TEST_F(Transport, ReportsAProxyThatRefusesTheTunnelAndHonoursNoProxy) {
  StandInServer refusing;
  refusing.route("CONNECT", "*", Reply::text(403, "no"));
  StandInServer secure(pki);
  secure.route("GET", "/direct", Reply::text(200, "direct"));
  auto o = direct(pki.ca_file.string());
  o.proxy = vornu::net::ProxyEnv{refusing.base_url(), "", ""};
  auto r = run(make(o), request(ApiMethod::Get, secure.url("/direct")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "proxy refused the tunnel: HTTP 403");
  EXPECT_EQ(secure.request_count(), 0u);

  o.proxy->no_proxy = "localhost,127.0.0.1";
  r = run(make(o), request(ApiMethod::Get, secure.url("/direct")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
