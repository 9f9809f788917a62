#include "core/net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/captions/vendor_protocol.hpp"
#include "core/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/heap_use.hpp"
#include "support/log_capture.hpp"
#include "support/vendor_server.hpp"

using namespace std::chrono_literals;
using namespace vornu::captions;
using vornu::rt::Runtime;
using vornu::rt::Task;
using vornu::testing::HandshakeFault;
using vornu::testing::VendorScript;
using vornu::testing::VendorServer;
using vornu::testing::VendorStep;

namespace {

class WebSocket : public ::testing::Test {
 protected:
  Runtime rt{[] {
    Runtime::Options o;
    o.workers = 2;
    o.blocking_threads = 2;
    return o;
  }()};
  vornu::testing::TestPki pki = vornu::testing::make_test_pki();

  std::shared_ptr<CaptionConnector> connector(bool trust_test_ca = true) {
    vornu::net::WebSocketOptions o;
    if (trust_test_ca) o.extra_ca_file = pki.ca_file.string();
    auto c = vornu::net::make_websocket_connector(rt, o);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  ConnectResult connect(const std::string& url, std::shared_ptr<CaptionConnector> c = nullptr) {
    if (!c) c = connector();
    auto u = vornu::url::Url::parse(url);
    EXPECT_TRUE(u) << url;
    return rt.block_on(c->connect(*u));
  }

  SocketIncoming next(CaptionSocket& s) {
    auto r = rt.block_on(vornu::rt::with_timeout(5s, s.stream->next()));
    EXPECT_TRUE(r) << "no message within 5 s";
    if (!r) return InEnded{};
    return std::move(*r);
  }

  std::optional<std::string> send(CaptionSocket& s, SocketOutgoing m) { return rt.block_on(s.sink->send(std::move(m))); }
};

std::vector<std::pair<std::string, std::string>> without_key(std::vector<std::pair<std::string, std::string>> h) {
  for (auto& [n, v] : h)
    if (n == "Sec-WebSocket-Key") {
      EXPECT_EQ(v.size(), 24u);
      v = "<key>";
    }
  return h;
}

std::string text_of(const SocketIncoming& in) {
  if (auto* t = std::get_if<InText>(&in)) return t->text;
  return "<not text>";
}

}  // namespace

TEST_F(WebSocket, HandshakeIsExactlyFiveHeaders) {
  VendorServer server;
  // More connects than the two workers could spread without repeating a key, were the key
  // generator periodic per thread.
  constexpr std::size_t kConnects = 12;
  std::vector<CaptionSocket> open;
  auto c = connector();
  for (std::size_t i = 0; i < kConnects; ++i) {
    auto s = connect(server.url("/live?t=1&token=abc"), c);
    ASSERT_TRUE(s) << s.error();
    open.push_back(std::move(*s));
  }
  ASSERT_TRUE(server.wait_for_connections(kConnects, 5s));
  auto conns = server.connections();
  std::set<std::string> keys;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  for (const auto& c : conns) {
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.target, "/live?t=1&token=abc");
    EXPECT_EQ(c.version, "HTTP/1.1");
    std::vector<std::pair<std::string, std::string>> want{{"Host", host},
                                                          {"Connection", "Upgrade"},
                                                          {"Upgrade", "websocket"},
                                                          {"Sec-WebSocket-Version", "13"},
                                                          {"Sec-WebSocket-Key", "<key>"}};
    EXPECT_EQ(without_key(c.headers), want);
    if (c.headers.size() == 5) keys.insert(c.headers[4].second);
  }
  EXPECT_EQ(keys.size(), kConnects);  // a fresh key every time
}

TEST(WebSocketRandomness, TenThousandKeysAndMasksOnOneThreadDoNotRepeat) {
  std::set<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    auto key = vornu::net::make_handshake_key();
    ASSERT_EQ(key.size(), 24u);
    ASSERT_TRUE(key.ends_with("=="));
    keys.insert(std::move(key));
  }
  EXPECT_EQ(keys.size(), 10000u);

  std::vector<std::uint32_t> masks(10000);
  for (auto& m : masks) m = vornu::net::make_frame_mask();
  // A periodic generator repeats whole runs: no two consecutive masks may come again.
  std::set<std::uint64_t> runs;
  for (std::size_t i = 0; i + 1 < masks.size(); ++i) runs.insert((std::uint64_t{masks[i]} << 32) | masks[i + 1]);
  EXPECT_EQ(runs.size(), masks.size() - 1);
  // Single 32-bit masks drawn at random meet by chance (in about one run of 85 here, once),
  // so only a few may; a cycling generator would repeat thousands.
  std::set<std::uint32_t> single(masks.begin(), masks.end());
  EXPECT_GE(single.size(), masks.size() - 3);
}

TEST_F(WebSocket, SecureWithServerNameAndNoUserInformation) {
  VendorServer server(pki);
  auto s = connect("wss://someone:hunter2@localhost:" + std::to_string(server.port()) + "/v1/listen");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(server.wait_for_connections(1, 5s));
  auto c = server.connections()[0];
  EXPECT_EQ(c.sni, "localhost");
  EXPECT_EQ(c.target, "/v1/listen");
  ASSERT_FALSE(c.headers.empty());
  EXPECT_EQ(c.headers[0], (std::pair<std::string, std::string>{"Host", "localhost:" + std::to_string(server.port())}));
  for (const auto& [n, v] : c.headers) {
    EXPECT_EQ(v.find("someone"), std::string::npos);
    EXPECT_EQ(v.find("hunter2"), std::string::npos);
  }
}

TEST_F(WebSocket, TlsChecksTheCertificateAndTheName) {
  auto other = vornu::testing::make_test_pki({"vendor.example"}, {});
  VendorServer named(other);
  vornu::net::WebSocketOptions o;
  o.extra_ca_file = other.ca_file.string();
  auto trusting = *vornu::net::make_websocket_connector(rt, o);
  auto wrong_name = connect("wss://localhost:" + std::to_string(named.port()) + "/x", trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().find("certificate verify failed"), std::string::npos) << wrong_name.error();

  VendorServer server(pki);
  auto untrusted = connect(server.url("/x", "localhost"), connector(false));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
}

TEST_F(WebSocket, RefusedUpgradeGivesTheHttpText) {
  struct Case {
    std::uint16_t status;
    std::string text;
  } cases[] = {{401, "handshake HTTP 401 Unauthorized"},
               {403, "handshake HTTP 403 Forbidden"},
               {429, "handshake HTTP 429 Too Many Requests"},
               {599, "handshake HTTP 599 <unknown status code>"},
               {200, "handshake HTTP 200 OK"}};
  VendorServer server;
  auto c = connector();
  for (const auto& k : cases) {
    VendorScript script;
    script.refuse_status = k.status;
    server.set_script(script);
    auto r = connect(server.url("/v?token=s3cr3t"), c);
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error(), k.text);
  }
}

TEST_F(WebSocket, StrictUpgradeChecks) {
  VendorServer server;
  auto c = connector();
  for (auto fault : {HandshakeFault::NoAccept, HandshakeFault::WrongAccept, HandshakeFault::ConnectionList,
                     HandshakeFault::Subprotocol, HandshakeFault::Extension}) {
    VendorScript script;
    script.fault = fault;
    server.set_script(script);
    auto r = connect(server.url("/v"), c);
    ASSERT_FALSE(r) << static_cast<int>(fault);
    EXPECT_TRUE(r.error().starts_with("websocket protocol error")) << r.error();
  }
}

TEST_F(WebSocket, BadAddressesFail) {
  auto c = connector();
  for (std::string url : {"http://127.0.0.1:1/x", "ws://127.0.0.1:1/x"}) {
    auto r = connect(url, c);
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(WebSocket, BothProtocolsFramesPingsAndCloseCodes) {
  VendorServer server;
  VendorScript script;
  script.steps = {VendorStep::after_frames(2), VendorStep::text(vornu::testing::assemblyai::begin()), VendorStep::ping(),
                  VendorStep::binary("\x01\x02"), VendorStep::close(4002, "quota gone")};
  server.set_script(script);
  auto s = connect(server.url("/v3/ws?sample_rate=16000"));
  ASSERT_TRUE(s) << s.error();
  std::vector<std::int16_t> samples(kFrameSamples, -2);
  // Our ping goes between the two frames, so the vendor reads it (and answers it) before its
  // script starts after the second frame and ends with a close.
  EXPECT_EQ(send(*s, make_audio_frame(kAssemblyAi, samples, false)), std::nullopt);
  EXPECT_EQ(send(*s, OutPing{}), std::nullopt);
  EXPECT_EQ(send(*s, make_audio_frame(kElevenLabs, samples, false)), std::nullopt);

  // Our ping's pong and the vendor's ping both show as Ping, wherever they fall.
  std::vector<SocketIncoming> items;
  std::size_t pings = 0;
  for (int i = 0; i < 10; ++i) {
    auto item = next(*s);
    if (std::holds_alternative<InPing>(item)) {
      ++pings;
      continue;
    }
    const bool ended = std::holds_alternative<InEnded>(item);
    items.push_back(std::move(item));
    if (ended) break;
  }
  EXPECT_EQ(pings, 2u);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(text_of(items[0]), vornu::testing::assemblyai::begin());
  ASSERT_TRUE(std::holds_alternative<InBinary>(items[1]));
  EXPECT_EQ(std::get<InBinary>(items[1]).bytes, (std::vector<std::uint8_t>{1, 2}));
  const auto& closed = items[2];
  ASSERT_TRUE(std::holds_alternative<InClosed>(closed));
  EXPECT_EQ(std::get<InClosed>(closed).code, 4002);
  EXPECT_EQ(std::get<InClosed>(closed).reason, "quota gone");
  auto error = read_vendor_message(kAssemblyAi, closed);
  EXPECT_EQ(std::get<VendorError>(error).error_class, VendorErrorClass(ErrorKind{"quota_exceeded"}));
  EXPECT_TRUE(std::holds_alternative<InEnded>(items[3]));
  EXPECT_TRUE(std::holds_alternative<InEnded>(next(*s)));

  ASSERT_TRUE(server.wait_for_frames(0, 2, 5s));
  auto c = server.connections()[0];
  EXPECT_FALSE(c.frames[0].text);
  EXPECT_EQ(c.frames[0].data.size(), 3200u);
  EXPECT_EQ(c.frames[0].data.substr(0, 2), "\xFE\xFF");
  EXPECT_TRUE(c.frames[1].text);
  EXPECT_EQ(c.frames[1].data.size(), 18u + 4268u + 57u);
  EXPECT_EQ(c.pings, 1u);
}

namespace {

// Takes `n` items from the stream; how many of them were pings.
Task<std::size_t> take_pings(CaptionStream& stream, std::size_t n) {
  std::size_t pings = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto item = co_await stream.next();
    if (!std::holds_alternative<InPing>(item)) co_return pings;
    ++pings;
  }
  co_return pings;
}

std::string flood_payload(std::size_t i) {
  std::string p = fmt::format("{:08}", i);
  p.resize(125, '.');
  return p;
}

struct Refusals {
  std::mutex mu;
  std::set<std::string> texts;
};

Task<void> send_noting_refusal(CaptionSink& sink, SocketOutgoing m, Refusals& refusals) {
  auto r = co_await sink.send(std::move(m));
  if (!r) co_return;
  std::lock_guard lk(refusals.mu);
  refusals.texts.insert(*r);
}

}  // namespace

// A vendor that pings without reading what comes back: each ping still reaches the stream, but
// only the latest one is answered, so the pongs waiting for the vendor stay one, not one per ping.
TEST_F(WebSocket, APingFloodWithoutReadingKeepsOnlyTheLatestPongWaiting) {
  constexpr std::size_t kPings = 400'000;
  VendorServer server;
  VendorScript script;
  script.read = false;
  script.steps = {VendorStep::ping_flood(kPings), VendorStep::await_release(), VendorStep::start_reading()};
  server.set_script(script);
  auto s = connect(server.url("/flood"));
  ASSERT_TRUE(s) << s.error();
  const auto before = vornu::testing::heap_bytes_in_use();
  auto taking = take_pings(*s->stream, kPings);
  auto pings = rt.block_on(vornu::rt::with_timeout(120s, std::move(taking)));
  ASSERT_TRUE(pings) << "the flood was not read within 120 s";
  EXPECT_EQ(*pings, kPings);
  const auto after = vornu::testing::heap_bytes_in_use();
  if (before && after) {
    EXPECT_LT(static_cast<double>(*after) - static_cast<double>(*before), 16.0 * 1024 * 1024);
  }

  server.release();
  ASSERT_TRUE(vornu::testing::eventually(
      [&] { return server.connections()[0].last_pong == flood_payload(kPings - 1); }, 60s));
  // What the connection's buffers took before the vendor stopped reading, and the latest.
  EXPECT_LT(server.connections()[0].pongs, kPings / 2);
  if (before && after)
    std::printf("%zu pings: %zu pongs, heap %.1f MiB grown\n", kPings, server.connections()[0].pongs,
                (static_cast<double>(*after) - static_cast<double>(*before)) / 1048576.0);
  // The connection still works.
  EXPECT_EQ(send(*s, OutText{"still here"}), std::nullopt);
  ASSERT_TRUE(server.wait_for_frames(0, 1, 10s));
  EXPECT_EQ(server.connections()[0].frames[0].data, "still here");
}

// A vendor that reads nothing while audio keeps coming: once the connection's buffers and the
// outgoing queue are full, the connection fails, and says so to both halves, rather than
// dropping audio or holding more.
TEST_F(WebSocket, APeerThatReadsNothingFailsTheConnectionOnceTheOutgoingQueueIsFull) {
  const std::string kFull = "websocket: the peer reads nothing; the outgoing queue is full";
  VendorServer server;
  VendorScript script;
  script.read = false;
  server.set_script(script);
  auto s = connect(server.url("/silent"));
  ASSERT_TRUE(s) << s.error();
  std::vector<std::int16_t> samples(kFrameSamples, 1000);
  const auto before = vornu::testing::heap_bytes_in_use();
  Refusals refusals;
  std::vector<vornu::rt::TaskHandle> sends;
  // 64 MB: far more than loopback's buffers and the queue hold.
  for (int i = 0; i < 20'000; ++i) {
    auto task = send_noting_refusal(*s->sink, make_audio_frame(kAssemblyAi, samples, false), refusals);
    sends.push_back(rt.spawn("send", std::move(task)));
  }
  auto item = next(*s);
  ASSERT_TRUE(std::holds_alternative<InFailed>(item));
  EXPECT_EQ(std::get<InFailed>(item).text, kFull);
  for (auto& h : sends) rt.block_on(h.join());
  sends.clear();
  {
    std::lock_guard lk(refusals.mu);
    EXPECT_TRUE(refusals.texts.contains(kFull));
  }
  const auto after = vornu::testing::heap_bytes_in_use();
  if (before && after) {
    EXPECT_LT(static_cast<double>(*after) - static_cast<double>(*before), 16.0 * 1024 * 1024);
  }
  EXPECT_TRUE(std::holds_alternative<InEnded>(next(*s)));
}

TEST_F(WebSocket, CloseWithoutCodeDropAndOwnClose) {
  VendorServer server;
  VendorScript no_code;
  no_code.steps = {VendorStep::close_without_code()};
  VendorScript drop;
  drop.steps = {VendorStep::text("{}"), VendorStep::drop()};
  VendorScript quiet;
  server.queue_script(no_code);
  server.queue_script(drop);
  server.queue_script(quiet);

  auto a = connect(server.url("/a"));
  ASSERT_TRUE(a) << a.error();
  auto closed = next(*a);
  ASSERT_TRUE(std::holds_alternative<InClosed>(closed));
  EXPECT_FALSE(std::get<InClosed>(closed).code);
  EXPECT_FALSE(std::get<InClosed>(closed).reason);
  EXPECT_EQ(std::get<VendorError>(read_vendor_message(kAssemblyAi, closed)).detail, "closed code=-");
  EXPECT_TRUE(std::holds_alternative<InEnded>(next(*a)));

  auto b = connect(server.url("/b"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(text_of(next(*b)), "{}");
  auto failed = next(*b);
  ASSERT_TRUE(std::holds_alternative<InFailed>(failed));
  EXPECT_LE(std::get<InFailed>(failed).text.size(), 120u);
  EXPECT_TRUE(std::holds_alternative<InEnded>(next(*b)));
  // Sending on a broken connection fails with a text.
  EXPECT_TRUE(send(*b, make_audio_frame(kAssemblyAi, std::vector<std::int16_t>(kFrameSamples), false)).has_value());

  auto c = connect(server.url("/c"));
  ASSERT_TRUE(c) << c.error();
  rt.block_on(c->sink->close());
  ASSERT_TRUE(server.wait_for_close(2, 5s));
  auto rec = server.connections()[2];
  EXPECT_TRUE(rec.close_received);
  EXPECT_FALSE(rec.close_code);
  // The vendor's answer to our close may show (and the read that saw it may report its end as
  // a failure); then the stream ends and stays ended.
  bool ended = false;
  for (int i = 0; i < 3 && !ended; ++i) {
    auto after = next(*c);
    ended = std::holds_alternative<InEnded>(after);
    EXPECT_TRUE(ended || std::holds_alternative<InClosed>(after) || std::holds_alternative<InFailed>(after));
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<InEnded>(next(*c)));
}

TEST_F(WebSocket, AbandonedNextLosesNothingAndHalvesWorkAtOnce) {
  VendorServer server;
  VendorScript script;
  script.steps = {VendorStep::after_frames(1), VendorStep::text("one"), VendorStep::text("two")};
  server.set_script(script);
  auto s = connect(server.url("/x"));
  ASSERT_TRUE(s) << s.error();
  // Nothing has arrived: the wait runs out and is dropped.
  auto early = rt.block_on(vornu::rt::with_timeout(50ms, s->stream->next()));
  EXPECT_FALSE(early);
  // One task waits for the next message while another sends.
  auto& stream = *s->stream;
  std::optional<SocketIncoming> got;
  auto waiter = rt.spawn("waiter", [](CaptionStream& st, std::optional<SocketIncoming>& out) -> Task<void> {
    out = co_await st.next();
  }(stream, got));
  EXPECT_EQ(send(*s, OutText{"go"}), std::nullopt);
  ASSERT_TRUE(waiter.wait_blocking(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), "one");
  EXPECT_EQ(text_of(next(*s)), "two");
}

TEST_F(WebSocket, AbandonedConnectLeavesNoSocket) {
  // A listener that never answers the handshake: the kernel accepts the TCP connection.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto c = connector();
  auto u = *vornu::url::Url::parse("ws://127.0.0.1:" + std::to_string(port) + "/x?token=s3cr3t");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt.block_on(vornu::rt::with_timeout(200ms, c->connect(u)));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The half-open connection is closed from our side: reading it ends.
  boost::asio::ip::tcp::socket peer(io);
  acceptor.accept(peer);
  std::string sink;
  boost::system::error_code ec;
  peer.non_blocking(false);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t n = 0;
  do {
    char buf[4096];
    n = peer.read_some(boost::asio::buffer(buf), ec);
  } while (!ec && n > 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// Frames of exactly the frame limit pass; the message they build fails once it would pass the
// message limit.
TEST_F(WebSocket, OversizedMessageFailsTheConnection) {
  VendorServer server;
  const std::string piece(vornu::net::kWsMaxFrame, 'x');
  std::string raw = vornu::testing::ws_frame(0x02, piece);
  for (int i = 0; i < 3; ++i) raw += vornu::testing::ws_frame(0x00, piece);
  raw += vornu::testing::ws_frame(0x80, "x");
  VendorScript script;
  script.steps = {VendorStep::raw(std::move(raw)), VendorStep::sleep(60s)};
  server.set_script(script);
  auto s = connect(server.url("/big"));
  ASSERT_TRUE(s) << s.error();
  auto r = rt.block_on(vornu::rt::with_timeout(30s, s->stream->next()));
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<InFailed>(*r));
  EXPECT_NE(std::get<InFailed>(*r).text.find("64 MiB"), std::string::npos) << std::get<InFailed>(*r).text;
}

// A vendor that breaks the protocol and then keeps its TCP connection open: the client fails
// the connection at once, tells the vendor why, and closes TCP itself.
TEST_F(WebSocket, ProtocolViolationsFailTheConnectionAtOnce) {
  using vornu::testing::ws_frame;
  using vornu::testing::ws_frame_header;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"a frame header over 16 MiB", ws_frame_header(0x82, vornu::net::kWsMaxFrame + 1), 1009},
      {"a masked frame", ws_frame(0x81, "hi", 0x11223344u), 1002},
      {"reserved bits", ws_frame(0xC1, "hi"), 1002},
      {"bad UTF-8", ws_frame(0x81, "ok \xC3\x28"), 1007},
      {"a fragmented ping", ws_frame(0x09, ""), 1002},
      {"a continuation without a message", ws_frame(0x80, "x"), 1002},
  };
  VendorServer plain;
  VendorServer secure(pki);
  auto c = connector();
  for (VendorServer* server : {&plain, &secure}) {
    std::size_t index = 0;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (server->tls() ? " over wss" : " over ws"));
      VendorScript script;
      script.steps = {VendorStep::text("before"), VendorStep::raw(k.bytes), VendorStep::sleep(60s)};
      server->set_script(script);
      auto s = connect(server->url("/v", server->tls() ? "localhost" : "127.0.0.1"), c);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(text_of(next(*s)), "before");
      // The vendor would hold the connection for a minute.
      auto r = rt.block_on(vornu::rt::with_timeout(10s, s->stream->next()));
      ASSERT_TRUE(r) << "the client still waits";
      ASSERT_TRUE(std::holds_alternative<InFailed>(*r));
      EXPECT_TRUE(std::get<InFailed>(*r).text.starts_with("websocket protocol error")) << std::get<InFailed>(*r).text;
      EXPECT_TRUE(std::holds_alternative<InEnded>(next(*s)));
      EXPECT_TRUE(send(*s, OutText{"after"}).has_value());
      ASSERT_TRUE(server->wait_for_close(index, 10s));
      EXPECT_EQ(server->connections()[index].close_code, k.code);
      EXPECT_TRUE(server->wait_for_end(index, 10s));
      ++index;
    }
  }
}

// What a sound vendor may do: split a message (a character across the split, a ping between
// the pieces) and use every length form.
TEST_F(WebSocket, FragmentsAndAllLengthFormsArrive) {
  using vornu::testing::ws_frame;
  const std::string mid(200, 'm');
  const std::string big(70000, 'b');
  VendorScript script;
  script.steps = {VendorStep::raw(ws_frame(0x01, "gr\xC3") + ws_frame(0x89, "p") + ws_frame(0x00, "\xBC") +
                                  ws_frame(0x80, "\xC3\x9F" "e") + ws_frame(0x82, mid) + ws_frame(0x82, big) +
                                  ws_frame(0x81, ""))};
  VendorServer server;
  server.set_script(script);
  auto s = connect(server.url("/v"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(std::holds_alternative<InPing>(next(*s)));
  EXPECT_EQ(text_of(next(*s)), "gr\xC3\xBC\xC3\x9F" "e");
  auto m = next(*s);
  ASSERT_TRUE(std::holds_alternative<InBinary>(m));
  EXPECT_EQ(std::get<InBinary>(m).bytes.size(), mid.size());
  auto b = next(*s);
  ASSERT_TRUE(std::holds_alternative<InBinary>(b));
  EXPECT_EQ(std::get<InBinary>(b).bytes, std::vector<std::uint8_t>(big.begin(), big.end()));
  EXPECT_EQ(text_of(next(*s)), "");
  // The ping was answered with a pong.
  for (int i = 0; i < 200 && server.connections()[0].pongs == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections()[0].pongs, 1u);
}

TEST_F(WebSocket, CredentialNeverInTextsOrLogs) {
  vornu::testing::LogCapture logs;
  const std::string secret = "SECRET-TOKEN-42";
  VendorServer server;
  VendorServer tls_server(pki);
  VendorScript refuse;
  refuse.refuse_status = 401;
  server.set_script(refuse);
  std::vector<std::string> texts;
  auto c = connector();
  auto untrusting = connector(false);
  for (const auto& [url, conn] : std::vector<std::pair<std::string, std::shared_ptr<CaptionConnector>>>{
           {server.url("/v1/" + secret + "?token=" + secret), c},
           {tls_server.url("/v1?token=" + secret, "localhost"), untrusting},
           {"ws://127.0.0.1:1/" + secret + "?key=" + secret, c},
           {"ftp://127.0.0.1/" + secret, c},
       }) {
    auto r = connect(url, conn);
    ASSERT_FALSE(r) << url;
    texts.push_back(r.error());
  }
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;

  EXPECT_EQ(vornu::net::url_for_log("wss://API.vendor.example/v1/listen?token=" + secret), "wss://api.vendor.example");
  EXPECT_EQ(vornu::net::url_for_log("ws://u:" + secret + "@127.0.0.1:8080/" + secret), "ws://127.0.0.1:8080");
  EXPECT_EQ(vornu::net::url_for_log("wss://h.example:443/x"), "wss://h.example");
}
