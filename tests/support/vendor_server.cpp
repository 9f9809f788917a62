/*
 * Runs a scripted WebSocket server, plain or over TLS, on a loopback port and records what each
 * client does. Every accepted connection takes a script and a slot in the record list, reads the
 * HTTP upgrade request, and then either sends a refusal or altered handshake or plays the script's
 * steps. All connections are coroutines on one background thread, so none of them may block it:
 * they wait with timers. Test threads see the records through a mutex, and a condition variable
 * wakes the waiting methods after changes. Scripts must be set before the client connects, because
 * a connection picks its script on acceptance.
 */
#include "support/vendor_server.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vornu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// mu guards the records, the scripts and the two flags. tls and port are written before the thread
// starts and do not change afterwards, so they are read without it.
struct VendorServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<VendorConnection> conns;
  std::deque<VendorScript> queued;
  VendorScript current;
  bool released = false;

  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::thread thread;
  bool stopped = false;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  // A queued script also becomes the current one, so the last in the queue keeps being used. With
  // B and C queued, three connections get B, C and C.
  VendorScript next_script() {
    std::lock_guard lk(mu);
    if (!queued.empty()) {
      current = std::move(queued.front());
      queued.pop_front();
    }
    return current;
  }
  // Records are only appended, so an index stays valid for the server's life, while a reference
  // would break when the vector grows.
  std::size_t new_connection() {
    std::lock_guard lk(mu);
    conns.emplace_back();
    return conns.size() - 1;
  }
  // Changes a record under the lock and then wakes all waiters, which recheck their own
  // conditions. f must not lock mu again, as the mutex is not recursive.
  template <class F>
  void update(std::size_t i, F&& f) {
    {
      std::lock_guard lk(mu);
      f(conns[i]);
    }
    cv.notify_all();
  }
  // Returns f's result by value, so nothing that refers to the record leaves the lock.
  template <class F>
  auto read(std::size_t i, F&& f) {
    std::lock_guard lk(mu);
    return f(conns[i]);
  }
};

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Computes the handshake proof of the WebSocket standard: SHA-1 over the client's key plus the
// fixed GUID, in base64. The 20-byte digest gives 28 characters, and EVP_EncodeBlock's result does
// not count the terminating zero.
std::string accept_for(std::string_view key) {
  std::string in = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Suspends only the calling coroutine; a thread sleep here would stall every connection.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Compares text without parsing JSON, so spacing counts: {"commit":true} matches, {"commit": true}
// does not. Binary frames never match.
bool is_final_message(const VendorFrame& f) {
  return f.text && (f.data == R"({"type":"Terminate"})" || f.data.find(R"("commit":true)") != std::string::npos);
}

// Held by shared pointer, because the reader and the script player both use the stream and either
// may finish first.
template <class Next>
struct WsConn {
  WsConn(VendorServer::Impl* i, std::size_t n, Next next) : impl(i), index(n), ws(std::move(next)) {}
  VendorServer::Impl* impl;
  std::size_t index;
  websocket::stream<Next> ws;
};

// Records incoming messages until the read fails, which is also how a normal close shows up. Beast
// handles incoming pings, pongs and closes inside a read, so without this loop pings go unanswered
// and the control callback does not run. A read delay makes the server a slow reader, and the
// client's sends can then back up.
template <class Next>
asio::awaitable<void> read_frames(std::shared_ptr<WsConn<Next>> c, std::chrono::milliseconds read_delay) {
  for (;;) {
    beast::flat_buffer buf;
    error_code ec;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->impl->update(c->index, [](VendorConnection& r) { r.ended = true; });
      co_return;
    }
    VendorFrame f{c->ws.got_text(), beast::buffers_to_string(buf.cdata())};
    // Worked out before f is moved into the record below.
    const bool final_message = is_final_message(f);
    c->impl->update(c->index, [&](VendorConnection& r) {
      r.frames.push_back(std::move(f));
      r.final_received = r.final_received || final_message;
    });
    if (read_delay.count() > 0) co_await pause(read_delay);
  }
}

// Runs the steps in order and gives up quietly at the first one that sets an error. steps is a
// reference, so the caller must keep the list alive until this coroutine finishes; run_websocket
// does so by awaiting it.
template <class Next>
asio::awaitable<void> play(std::shared_ptr<WsConn<Next>> c, const std::vector<VendorStep>& steps,
                           std::chrono::milliseconds read_delay) {
  for (const auto& step : steps) {
    error_code ec;
    switch (step.kind) {
      case VendorStep::Kind::Text:
        c->ws.text(true);
        for (std::size_t i = 0; i < step.times && !ec; ++i)
          co_await c->ws.async_write(asio::buffer(step.data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case VendorStep::Kind::Binary:
        c->ws.binary(true);
        co_await c->ws.async_write(asio::buffer(step.data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case VendorStep::Kind::Ping:
        co_await c->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        break;
      case VendorStep::Kind::Close: {
        websocket::close_reason reason(step.code);
        reason.reason = step.data;
        // Completes once the peer has answered the close frame or the connection has failed.
        co_await c->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      case VendorStep::Kind::CloseNoCode:
        // A default close_reason sends a close frame with an empty payload.
        co_await c->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
        break;
      case VendorStep::Kind::Drop:
        // Closes the TCP socket with no WebSocket or TLS goodbye. The record is marked here
        // because there may be no reader to notice.
        beast::get_lowest_layer(c->ws).socket().close(ec);
        c->impl->update(c->index, [](VendorConnection& r) { r.ended = true; });
        break;
      case VendorStep::Kind::AfterFrames:
        // Counts all frames since the connection began, not since this step: with frames at 3, it
        // passes at once if three have already arrived. Waiting on the condition variable would
        // block the very thread that has to receive them.
        while (c->impl->read(c->index, [&](const VendorConnection& r) { return r.frames.size() < step.frames && !r.ended; }))
          co_await pause(std::chrono::milliseconds(2));
        break;
      case VendorStep::Kind::Sleep:
        co_await pause(step.delay);
        break;
      case VendorStep::Kind::Raw:
        // Skips WebSocket framing, so a script can send malformed or partial frames; on a TLS
        // connection the bytes are still encrypted.
        co_await asio::async_write(c->ws.next_layer(), asio::buffer(step.data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case VendorStep::Kind::PingFlood: {
        // Written past Beast in batches, so the flood is as fast as the client reads.
        std::string batch;
        for (std::size_t i = 0; i < step.frames && !ec; ++i) {
          char number[24];  // room for any size_t, so the compiler sees no cut
          // The number leads the payload, so the last pong recorded tells how far the client got.
          std::snprintf(number, sizeof number, "%08zu", i);
          std::string payload(number);
          payload.resize(125, '.');  // the longest a control frame may be
          batch += ws_frame(0x89, payload);
          // Each frame is 2 + 125 = 127 bytes, so a batch goes out after 517 frames (65,659
          // bytes). The second condition sends the remainder.
          if (batch.size() >= 64 * 1024 || i + 1 == step.frames) {
            co_await asio::async_write(c->ws.next_layer(), asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
            batch.clear();
          }
        }
        break;
      }
      case VendorStep::Kind::AwaitRelease:
        // The flag stays set once released, so later waits pass immediately.
        while (!c->impl->read(c->index, [&](const VendorConnection&) { return c->impl->released; }))
          co_await pause(std::chrono::milliseconds(5));
        break;
      case VendorStep::Kind::StartReading:
        // For scripts that start with reading off: Beast allows only one outstanding read per
        // stream, so a second reader must not be started.
        asio::co_spawn(co_await asio::this_coro::executor, read_frames(c, read_delay), asio::detached);
        break;
    }
    if (ec) co_return;
  }
}

// The reader starts before the steps, so that frames arriving while they play are recorded. The
// on_final steps wait for the client's final message; the end of the connection also stops that
// wait, so it cannot poll forever on a client that has left.
template <class Next>
asio::awaitable<void> run_websocket(std::shared_ptr<WsConn<Next>> c, VendorScript script) {
  if (script.read) asio::co_spawn(co_await asio::this_coro::executor, read_frames(c, script.read_delay), asio::detached);
  co_await play(c, script.steps, script.read_delay);
  if (!script.on_final.empty()) {
    while (c->impl->read(c->index, [](const VendorConnection& r) { return !r.final_received && !r.ended; }))
      co_await pause(std::chrono::milliseconds(2));
    co_await play(c, script.on_final, script.read_delay);
  }
  // With reading on, the reader holds its own reference to the connection and this coroutine may
  // end.
  if (!script.read) {
    // A silent peer keeps the connection open until the server stops.
    while (!c->impl->read(c->index, [](const VendorConnection& r) { return r.ended; }))
      co_await pause(std::chrono::milliseconds(50));
  }
}

// Reads the upgrade request itself, before Beast's WebSocket layer, so that the request is
// recorded even when the script refuses it.
template <class Stream>
asio::awaitable<void> serve(VendorServer::Impl* impl, std::size_t index, Stream stream, VendorScript script) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    impl->update(index, [](VendorConnection& r) { r.ended = true; });
    co_return;
  }
  impl->update(index, [&](VendorConnection& r) {
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.version = req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  });

  // A refusal status wins over a handshake fault. Both paths write the reply by hand and end
  // without a WebSocket session.
  if (script.refuse_status != 0 || script.fault != HandshakeFault::None) {
    std::string raw;
    if (script.refuse_status != 0) {
      raw = "HTTP/1.1 " + std::to_string(script.refuse_status) +
            " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";
    } else {
      const std::string key(req[http::field::sec_websocket_key]);
      std::string accept = "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n";
      std::string connection = "Connection: Upgrade\r\n";
      std::string extra;
      if (script.fault == HandshakeFault::NoAccept) accept.clear();
      // Well formed, but computed from a key the client did not send.
      if (script.fault == HandshakeFault::WrongAccept) accept = "Sec-WebSocket-Accept: " + accept_for("other") + "\r\n";
      // Still a valid header, since Connection holds a comma-separated list.
      if (script.fault == HandshakeFault::ConnectionList) connection = "Connection: keep-alive, Upgrade\r\n";
      if (script.fault == HandshakeFault::Subprotocol) extra = "Sec-WebSocket-Protocol: chat\r\n";
      if (script.fault == HandshakeFault::Extension) extra = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
      raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + connection + accept + extra + "\r\n";
    }
    co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
    // Let the client read the reply before the connection goes.
    co_await pause(std::chrono::milliseconds(200));
    impl->update(index, [](VendorConnection& r) { r.ended = true; });
    co_return;
  }

  auto c = std::make_shared<WsConn<Stream>>(impl, index, std::move(stream));
  // Raises Beast's default limit of 16 MiB so that large messages are not refused.
  c->ws.read_message_max(64u * 1024 * 1024);
  // Captures a plain pointer: the stream owns this callback, so a shared one would form a cycle
  // and the connection would never be freed.
  c->ws.control_callback([impl, index, raw = c.get()](websocket::frame_type kind, beast::string_view payload) {
    impl->update(index, [&](VendorConnection& r) {
      if (kind == websocket::frame_type::ping) ++r.pings;
      if (kind == websocket::frame_type::pong) {
        ++r.pongs;
        r.last_pong = std::string(payload);
      }
      if (kind == websocket::frame_type::close) {
        r.close_received = true;
        // A close frame without a code leaves close_code as it was.
        if (raw->ws.reason().code != websocket::close_code::none)
          r.close_code = static_cast<std::uint16_t>(raw->ws.reason().code);
      }
    });
  });
  co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    impl->update(index, [](VendorConnection& r) { r.ended = true; });
    co_return;
  }
  co_await run_websocket(c, std::move(script));
}

asio::awaitable<void> session(VendorServer::Impl* impl, tcp::socket socket) {
  // Taken before the TLS handshake, so a connection that fails there still uses up a queued script
  // and has a record.
  VendorScript script = impl->next_script();
  const std::size_t index = impl->new_connection();
  if (!impl->tls) {
    co_await serve(impl, index, beast::tcp_stream(std::move(socket)), std::move(script));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *impl->tls);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // Read before ec is checked, so the name is recorded even when the handshake fails, for instance
  // because the client rejects the certificate. It is null when the client sent none.
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  impl->update(index, [&](VendorConnection& r) {
    r.sni = name ? name : "";
    if (ec) r.ended = true;
  });
  if (ec) co_return;
  co_await serve(impl, index, std::move(stream), std::move(script));
}

asio::awaitable<void> accept_loop(VendorServer::Impl* impl) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(impl->io, session(impl, std::move(socket)), asio::detached);
  }
}

// The socket is listening and port is stored before the thread starts, so a client can connect as
// soon as the constructor returns.
void start(VendorServer::Impl* impl) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, accept_loop(impl), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

}  // namespace

// Lengths below 126 fit in one byte, those up to 65,535 follow a 126 in two bytes, and larger ones
// follow a 127 in eight, high byte first. So 300 becomes 126, 0x01, 0x2C. No payload is needed, so
// a header can announce any length.
std::string ws_frame_header(std::uint8_t first_byte, std::uint64_t length) {
  std::string f(1, static_cast<char>(first_byte));
  if (length < 126) {
    f += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xFF);
  }
  return f;
}

// With a mask, the top bit of the length byte is set, the four key bytes follow the header, and
// payload byte i is XORed with key byte i % 4. A 5-byte payload takes 7 bytes unmasked and 11
// masked.
std::string ws_frame(std::uint8_t first_byte, std::string_view payload, std::optional<std::uint32_t> mask) {
  std::string f = ws_frame_header(first_byte, payload.size());
  if (!mask) return f + std::string(payload);
  f[1] = static_cast<char>(f[1] | 0x80);
  unsigned char key[4];
  std::memcpy(key, &*mask, 4);
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

VendorServer::VendorServer() : impl_(std::make_unique<Impl>()) { start(impl_.get()); }

// The context must be complete before start, because the server thread uses it from the first
// connection on.
VendorServer::VendorServer(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(pki.server_cert_pem));
  impl_->tls->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  start(impl_.get());
}

VendorServer::~VendorServer() { stop(); }

// Only the first call does the work, so the destructor may follow an explicit stop. The lock is
// released before the join: a coroutine still running may need mu, and holding it here would
// deadlock.
void VendorServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// No notification is needed, because the waiting steps poll the flag.
void VendorServer::release() {
  std::lock_guard lk(impl_->mu);
  impl_->released = true;
}

std::uint16_t VendorServer::port() const { return impl_->port; }
bool VendorServer::tls() const { return impl_->tls.has_value(); }

std::string VendorServer::url(std::string_view path_and_query, std::string_view host) const {
  return std::string(tls() ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path_and_query);
}

// Drops any queued scripts as well. Connections already accepted keep the copy they took.
void VendorServer::set_script(VendorScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->queued.clear();
  impl_->current = std::move(script);
}

void VendorServer::queue_script(VendorScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->queued.push_back(std::move(script));
}

// A copy, so the caller can inspect it while the server goes on recording.
std::vector<VendorConnection> VendorServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns;
}

std::size_t VendorServer::connection_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

// Counts every connection accepted so far, including those that have ended. Returns false if the
// limit passes first.
bool VendorServer::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->conns.size() >= n; });
}

// connection may name one that has not arrived yet: the size test comes first, so the index is
// used only once the record exists.
bool VendorServer::wait_for_frames(std::size_t connection, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] {
    return impl_->conns.size() > connection && impl_->conns[connection].frames.size() >= n;
  });
}

bool VendorServer::wait_for_end(std::size_t connection, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit,
                            [&] { return impl_->conns.size() > connection && impl_->conns[connection].ended; });
}

// Needs a script that reads, because close frames are noticed during reads; a dropped connection
// sets ended but not this flag.
bool VendorServer::wait_for_close(std::size_t connection, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(
      lk, limit, [&] { return impl_->conns.size() > connection && impl_->conns[connection].close_received; });
}

}  // namespace vornu::testing
