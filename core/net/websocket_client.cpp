#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/net/transport.hpp"
#include "core/net/websocket.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vornu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using captions::CaptionSocket;
using captions::ConnectResult;
using captions::SocketIncoming;
using captions::SocketOutgoing;

namespace {

constexpr std::size_t kInboxRoom = 256;  // messages read ahead before the reader waits
constexpr auto kClosingLimit = std::chrono::seconds(2);
constexpr std::string_view kOutboxFull = "websocket: the peer reads nothing; the outgoing queue is full";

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

// The system resolver (through Asio, which calls it alike everywhere), on the blocking pool;
// its answer is thrown away when nobody waits.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return {"failed to lookup address information: " + ec.message(), {}};
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) return {"could not resolve to any address", {}};
  return {std::string(), std::move(out)};
}

// ---- The protocol's randomness: keys and masks come from OpenSSL's generator, which is
// seeded from the system and reseeds itself; Beast's own generator repeats within a thread.

void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("the system's random generator failed");
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Sec-WebSocket-Accept as RFC 6455 derives it from the key.
std::string accept_for(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string in = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  return base64(digest, len);
}

// ---- Frames (RFC 6455 section 5).

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes for failing the connection.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kBadPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

// One frame as the client sends it: final, masked with a fresh mask.
std::vector<std::uint8_t> client_frame(Opcode op, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f;
  const std::size_t n = payload.size();
  f.reserve(n + 14);
  f.push_back(static_cast<std::uint8_t>(0x80 | op));
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
  }
  const std::uint32_t mask = make_frame_mask();
  std::uint8_t key[4];
  std::memcpy(key, &mask, 4);
  f.insert(f.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(payload[i] ^ key[i % 4]);
  return f;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct FrameHeader {
  bool fin = false;
  bool rsv = false;  // any of the three reserved bits
  std::uint8_t op = 0;
  bool masked = false;
  bool minimal = true;  // the length in the fewest bytes, as the protocol requires
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

// The header at the start of `b`, once all of it is there; the payload need not be.
std::optional<FrameHeader> parse_frame_header(const std::uint8_t* b, std::size_t n) {
  if (n < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (b[0] & 0x80) != 0;
  h.rsv = (b[0] & 0x70) != 0;
  h.op = b[0] & 0x0F;
  h.masked = (b[1] & 0x80) != 0;
  const unsigned len7 = b[1] & 0x7F;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + extra + (h.masked ? 4 : 0);
  if (n < h.size) return std::nullopt;
  if (len7 < 126) {
    h.length = len7;
  } else if (len7 == 126) {
    h.length = (std::uint64_t{b[2]} << 8) | b[3];
    h.minimal = h.length >= 126;
  } else {
    for (std::size_t i = 0; i < 8; ++i) h.length = (h.length << 8) | b[2 + i];
    h.minimal = h.length > 0xFFFF && (h.length >> 63) == 0;
  }
  return h;
}

struct Fault {
  std::uint16_t code;
  std::string text;
};

bool valid_close_code(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

// Where the last, possibly unfinished, UTF-8 sequence of `s` begins (s.size() when none is
// cut off), so that a text split across frames is checked as it arrives.
std::size_t utf8_complete_prefix(std::string_view s, std::size_t from) {
  for (std::size_t back = 1; back <= 3 && back <= s.size() - from; ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? s.size() - back : s.size();
  }
  return s.size();
}

// ---- The low level: bytes over TCP or TLS.

class Transport {
 public:
  virtual ~Transport() = default;
  virtual rt::Task<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer b) = 0;
  virtual rt::Task<error_code> write(asio::const_buffer b) = 0;
  virtual tcp::socket& socket() = 0;
};

template <class S>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(std::unique_ptr<S> s) : s_(std::move(s)) {}
  rt::Task<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    error_code ec;
    const std::size_t n = co_await s_->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return std::pair{ec, n};
  }
  rt::Task<error_code> write(asio::const_buffer b) override {
    error_code ec;
    co_await asio::async_write(*s_, b, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  tcp::socket& socket() override {
    if constexpr (std::is_same_v<S, tcp::socket>)
      return *s_;
    else
      return s_->next_layer();
  }

 private:
  std::unique_ptr<S> s_;
};

// One open connection, shared by its two halves. Its reader and writer run on the connection's
// strand: one reader loop keeps reading into the inbox (answering the vendor's pings and close,
// failing the connection at the first fault), one writer drains the outbox in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(rt::Executor strand, std::unique_ptr<Transport> transport, beast::flat_buffer read_ahead)
      : strand_(std::move(strand)), transport_(std::move(transport)), rd_buf_(std::move(read_ahead)),
        closing_timer_(strand_) {}

  rt::Task<std::optional<std::string>> send(const SocketOutgoing& message) {
    std::vector<std::uint8_t> frame;
    try {
      if (const auto* t = std::get_if<captions::OutText>(&message))
        frame = client_frame(kText, bytes_of(t->text));
      else if (const auto* b = std::get_if<captions::OutBinary>(&message))
        frame = client_frame(kBinary, b->bytes);
      else
        frame = client_frame(kPing, {});
    } catch (const std::exception& e) {
      co_return cut(e.what());
    }
    auto r = co_await enqueue(std::move(frame), false);
    co_return r;
  }

  // Our close message, without a code; done once it is written.
  rt::Task<void> close() {
    std::vector<std::uint8_t> frame;
    try {
      frame = client_frame(kClose, {});
    } catch (const std::exception&) {
      co_return;
    }
    (void)co_await enqueue(std::move(frame), true);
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
          inbox_bytes_ -= captions::incoming_bytes(item);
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
      bool closing = self->close_received_;
      {
        std::lock_guard lk(self->mu_);
        closing = closing || self->close_queued_;
      }
      if (closing)
        self->start_closing_timer();
      else
        self->close_transport();
    });
  }

  void start_reading() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> frame;
    bool close = false;       // a close frame: nothing is sent after it
    bool end_after = false;   // the connection has failed: close TCP once it is written
    bool pong = false;        // an answer to a ping, replaced by the answer to a newer one
    std::shared_ptr<rt::OneshotSender<std::optional<std::string>>> reply;  // none for our own answers
  };

  rt::Task<std::optional<std::string>> enqueue(std::vector<std::uint8_t> frame, bool close) {
    auto channel = rt::make_oneshot<std::optional<std::string>>();
    auto reply = std::make_shared<rt::OneshotSender<std::optional<std::string>>>(std::move(channel.first));
    auto answer = std::move(channel.second);
    bool refused = false;
    bool full = false;
    {
      std::lock_guard lk(mu_);
      refused = close_queued_;
      full = !refused && !close && outbox_bytes_ + frame.size() > kWsMaxOutbox;
      if (!refused && !full) {
        close_queued_ = close;
        outbox_bytes_ += frame.size();
        outbox_.push_back(Outgoing{std::move(frame), close, false, false, reply});
        start_writer_locked();
      }
    }
    if (refused) co_return std::optional<std::string>("the connection is closing");
    if (full) {
      // Dropping the frame would leave a hole in the vendor's audio that nobody sees; the
      // connection fails instead, the caller hears of it, and its reconnection resends.
      asio::post(strand_, [self = shared_from_this()] { self->fail_outbox_full(); });
      co_return std::optional<std::string>(std::string(kOutboxFull));
    }
    reply.reset();
    auto waited = answer.receive();
    auto r = co_await std::move(waited);
    if (!r) co_return std::optional<std::string>("the connection is gone");
    co_return std::move(*r);
  }

  // The reader's own frames (pongs, the close answer, the failing close); strand only.
  void enqueue_control(std::vector<std::uint8_t> frame, bool close, bool end_after, bool pong = false) {
    std::lock_guard lk(mu_);
    if (close_queued_) {
      if (end_after) ending_ = true;  // our close is already on its way: end once it is out
      return;
    }
    if (pong) {
      // Only the latest ping is answered (RFC 6455 5.5.3): a peer that pings without reading
      // keeps one pong waiting here, not one per ping.
      for (auto& waiting : outbox_)
        if (waiting.pong) {
          outbox_bytes_ = outbox_bytes_ - waiting.frame.size() + frame.size();
          waiting.frame = std::move(frame);
          return;
        }
    }
    close_queued_ = close;
    outbox_bytes_ += frame.size();
    Outgoing job{std::move(frame), close, end_after, pong, nullptr};
    // A failing close goes before whatever audio still waits.
    if (end_after)
      outbox_.push_front(std::move(job));
    else
      outbox_.push_back(std::move(job));
    start_writer_locked();
  }

  // Posted, never dispatched: the caller holds mu_, and a writer started inline on the
  // strand would take it again at once.
  void start_writer_locked() {
    if (writing_) return;
    writing_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      asio::co_spawn(self->strand_, write_loop(self), asio::detached);
    });
  }

  void push(SocketIncoming item) {
    {
      std::lock_guard lk(mu_);
      inbox_bytes_ += captions::incoming_bytes(item);
      inbox_.push_back(std::move(item));
    }
    arrived_.bump();
  }

  // The peer has read nothing for so long that the outbox filled: strand only.
  void fail_outbox_full() {
    if (transport_closed_) return;
    push(captions::InFailed{std::string(kOutboxFull)});
    // A close frame would wait behind everything the peer does not read.
    close_transport();
  }

  void close_transport() {
    if (transport_closed_) return;
    transport_closed_ = true;
    closing_timer_.cancel();
    error_code ec;
    transport_->socket().shutdown(tcp::socket::shutdown_both, ec);
    transport_->socket().close(ec);
  }

  void start_closing_timer() {
    if (closing_timer_started_ || transport_closed_) return;
    closing_timer_started_ = true;
    closing_timer_.expires_after(kClosingLimit);
    closing_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close_transport();
    });
  }

  // _Fail the WebSocket Connection_: report it at once, send the close code and close TCP
  // without waiting for the vendor.
  void fail(Fault fault) {
    push(captions::InFailed{cut("websocket protocol error: " + fault.text)});
    if (close_sent_) {
      close_transport();
      return;
    }
    const std::uint8_t code[2] = {static_cast<std::uint8_t>(fault.code >> 8), static_cast<std::uint8_t>(fault.code)};
    std::vector<std::uint8_t> frame;
    try {
      frame = client_frame(kClose, code);
    } catch (const std::exception&) {
      close_transport();
      return;
    }
    enqueue_control(std::move(frame), true, true);
    start_closing_timer();
  }

  // The reading has ended on a transport error: after a closing handshake that is the end.
  void end_reading(const error_code& ec) {
    bool closing = close_received_;
    {
      std::lock_guard lk(mu_);
      closing = closing || close_queued_;
    }
    if (closing)
      push(captions::InEnded{});
    else
      push(captions::InFailed{cut(ec.message())});
    close_transport();
  }

  std::optional<Fault> header_fault(const FrameHeader& h) const {
    if (h.rsv) return Fault{kProtocolError, "a frame has reserved bits set"};
    if (h.masked) return Fault{kProtocolError, "the server sent a masked frame"};
    if (!h.minimal) return Fault{kProtocolError, "a frame length is not in its shortest form"};
    if (h.op >= 8) {
      if (h.op != kClose && h.op != kPing && h.op != kPong) return Fault{kProtocolError, "a frame has an unknown opcode"};
      if (!h.fin) return Fault{kProtocolError, "a control frame is fragmented"};
      if (h.length > 125) return Fault{kProtocolError, "a control frame is over 125 bytes"};
      return std::nullopt;
    }
    if (h.op != kContinuation && h.op != kText && h.op != kBinary) return Fault{kProtocolError, "a frame has an unknown opcode"};
    if (h.op == kContinuation && !in_message_) return Fault{kProtocolError, "a continuation frame without a message"};
    if (h.op != kContinuation && in_message_) return Fault{kProtocolError, "a new message before the last one ended"};
    if (h.length > kWsMaxFrame) return Fault{kTooBig, fmt::format("a frame of {} bytes is over the 16 MiB limit", h.length)};
    const std::uint64_t so_far = h.op == kContinuation ? msg_.size() : 0;
    if (so_far + h.length > kWsMaxMessage) return Fault{kTooBig, "a message is over the 64 MiB limit"};
    return std::nullopt;
  }

  bool text_still_valid(bool whole) {
    const std::size_t end = whole ? msg_.size() : utf8_complete_prefix(msg_, utf8_checked_);
    if (end < utf8_checked_) return true;
    if (!text::utf8_valid(std::string_view(msg_).substr(utf8_checked_, end - utf8_checked_))) return false;
    utf8_checked_ = end;
    return true;
  }

  // More of the vendor's bytes; false when reading has ended (and that has been reported).
  static rt::Task<bool> read_more(const std::shared_ptr<Connection>& self) {
    auto [ec, n] = co_await self->transport_->read_some(self->rd_buf_.prepare(kWsBufferBytes));
    self->rd_buf_.commit(n);
    if (!ec) co_return true;
    self->end_reading(ec);
    co_return false;
  }

  // A control frame, whole; false when reading is over.
  bool on_control(const FrameHeader& h, std::string_view payload) {
    if (h.op == kPong) {
      push(captions::InPing{});
      return true;
    }
    if (h.op == kPing) {
      push(captions::InPing{});
      try {
        enqueue_control(client_frame(kPong, bytes_of(payload)), false, false, true);
      } catch (const std::exception&) {
      }
      return true;
    }
    captions::InClosed closed;
    if (payload.size() == 1) {
      fail({kProtocolError, "a close frame of one byte"});
      return false;
    }
    if (payload.size() >= 2) {
      const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1]));
      if (!valid_close_code(code)) {
        fail({kProtocolError, fmt::format("the close code {} is not allowed", code)});
        return false;
      }
      const std::string_view reason = payload.substr(2);
      if (!text::utf8_valid(reason)) {
        fail({kBadPayload, "the close reason is not UTF-8"});
        return false;
      }
      closed.code = code;
      closed.reason = std::string(reason);
    }
    close_received_ = true;
    push(std::move(closed));
    try {
      enqueue_control(client_frame(kClose, bytes_of(payload.substr(0, std::min<std::size_t>(payload.size(), 2)))), true,
                      false);
    } catch (const std::exception&) {
    }
    // The vendor closes TCP now; if it does not, we do shortly.
    start_closing_timer();
    return true;
  }

  static rt::Task<void> read_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      for (;;) {
        const auto epoch = self->room_.epoch();
        {
          std::lock_guard lk(self->mu_);
          if ((self->inbox_.size() < kInboxRoom && self->inbox_bytes_ < kWsMaxInbox) || self->released_) break;
        }
        co_await self->room_.wait_past(epoch);
      }
      if (self->close_received_) {
        // Nothing counts after the vendor's close: read on until it ends the connection.
        self->rd_buf_.consume(self->rd_buf_.size());
        if (!co_await read_more(self)) co_return;
        continue;
      }

      std::optional<FrameHeader> h;
      for (;;) {
        const auto data = self->rd_buf_.cdata();
        h = parse_frame_header(static_cast<const std::uint8_t*>(data.data()), data.size());
        if (h) break;
        if (!co_await read_more(self)) co_return;
      }
      // The header alone decides: an oversized frame is refused before its payload is read.
      if (auto fault = self->header_fault(*h)) {
        self->fail(std::move(*fault));
        co_return;
      }
      self->rd_buf_.consume(h->size);
      const bool control = h->op >= 8;
      if (!control && h->op != kContinuation) {
        self->msg_.clear();
        self->msg_text_ = h->op == kText;
        self->utf8_checked_ = 0;
        self->in_message_ = true;
      }
      std::string control_payload;
      std::string& into = control ? control_payload : self->msg_;
      std::uint64_t remaining = h->length;
      while (remaining > 0) {
        if (self->rd_buf_.size() == 0 && !co_await read_more(self)) co_return;
        const auto data = self->rd_buf_.cdata();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remaining));
        into.append(static_cast<const char*>(data.data()), take);
        self->rd_buf_.consume(take);
        remaining -= take;
        if (!control && self->msg_text_ && !self->text_still_valid(false)) {
          self->fail({kBadPayload, "a text message is not UTF-8"});
          co_return;
        }
      }
      if (control) {
        if (!self->on_control(*h, control_payload)) co_return;
        continue;
      }
      if (!h->fin) continue;
      self->in_message_ = false;
      if (self->msg_text_) {
        if (!self->text_still_valid(true)) {
          self->fail({kBadPayload, "a text message is not UTF-8"});
          co_return;
        }
        self->push(captions::InText{std::move(self->msg_)});
      } else {
        const auto* p = reinterpret_cast<const std::uint8_t*>(self->msg_.data());
        self->push(captions::InBinary{std::vector<std::uint8_t>(p, p + self->msg_.size())});
      }
      self->msg_ = std::string();
    }
  }

  static rt::Task<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      Outgoing job;
      bool ending = false;
      {
        std::lock_guard lk(self->mu_);
        if (self->outbox_.empty()) {
          self->writing_ = false;
          co_return;
        }
        job = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        self->outbox_bytes_ -= job.frame.size();
        ending = self->ending_;
      }
      std::optional<std::string> result;
      if (self->transport_closed_ || self->close_sent_) {
        result = "the connection is closed";
      } else {
        error_code ec = co_await self->transport_->write(asio::buffer(job.frame));
        if (ec) result = cut(ec.message());
        if (job.close) self->close_sent_ = true;
      }
      if (job.reply) job.reply->send(std::move(result));
      if (job.close) {
        {
          std::lock_guard lk(self->mu_);
          ending = ending || self->ending_;
        }
        if (job.end_after || ending)
          self->close_transport();
        else
          self->start_closing_timer();
      }
    }
  }

  rt::Executor strand_;
  std::unique_ptr<Transport> transport_;
  // Strand only:
  beast::flat_buffer rd_buf_;
  std::string msg_;  // the message being read
  bool msg_text_ = false;
  bool in_message_ = false;
  std::size_t utf8_checked_ = 0;
  bool close_received_ = false;
  bool close_sent_ = false;
  bool transport_closed_ = false;
  bool closing_timer_started_ = false;
  asio::steady_timer closing_timer_;
  bool released_ = false;

  std::mutex mu_;
  std::deque<SocketIncoming> inbox_;
  std::size_t inbox_bytes_ = 0;  // of the texts and binaries in inbox_
  bool stream_ended_ = false;
  std::deque<Outgoing> outbox_;
  std::size_t outbox_bytes_ = 0;  // of the frames in outbox_
  bool writing_ = false;
  bool close_queued_ = false;  // a close frame is queued or sent: nothing more is accepted
  bool ending_ = false;        // failed after our close was queued: close TCP once it is out
  rt::Signal arrived_;
  rt::Signal room_;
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
    auto r = co_await conn->send(message);
    co_return r;
  }
  rt::Task<void> close() override {
    auto conn = c_->conn;
    co_await conn->close();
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

// What the 101 reply must hold besides its status: Connection the one token "Upgrade",
// Upgrade exactly "websocket", the accept value of our key, and no subprotocol or extension,
// since none was offered.
std::optional<std::string> reply_fault(const http::response_header<>& res, std::string_view key) {
  if (res.version() != 11) return "websocket protocol error: the reply is not HTTP/1.1";
  if (res.count(http::field::connection) != 1 || !text::ascii_iequals(text::trim_ascii(res[http::field::connection]), "upgrade"))
    return "websocket protocol error: the reply's Connection header is not \"Upgrade\"";
  if (res.count(http::field::upgrade) != 1 || !text::ascii_iequals(text::trim_ascii(res[http::field::upgrade]), "websocket"))
    return "websocket protocol error: the reply's Upgrade header is not \"websocket\"";
  if (res.count(http::field::sec_websocket_accept) != 1)
    return "websocket protocol error: the reply has no single Sec-WebSocket-Accept";
  if (text::trim_ascii(res[http::field::sec_websocket_accept]) != accept_for(key))
    return "websocket protocol error: the reply's Sec-WebSocket-Accept does not match the key";
  if (res.count(http::field::sec_websocket_protocol) != 0)
    return "websocket protocol error: the reply names a subprotocol that was not offered";
  if (res.count(http::field::sec_websocket_extensions) != 0)
    return "websocket protocol error: the reply names an extension that was not offered";
  return std::nullopt;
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
    // The same trust as the API client's: on Windows that is the system's ROOT store, which
    // OpenSSL's default paths know nothing of.
    if (auto err = configure_client_tls(ctx_.native_handle(), extra_ca_file)) return err;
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
    for (char c : t.host_header)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
        return std::unexpected(std::string("URL error: the host name is not valid"));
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
    state->socket = nullptr;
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

    auto socket = std::make_unique<tcp::socket>(ex);
    state->socket = socket.get();
    error_code ec;
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    if (ec) {
      state->socket = nullptr;
      co_return std::unexpected(cut(ec.message()));
    }

    if (!t.tls) {
      auto r = co_await handshake(std::move(socket), t, state);
      co_return r;
    }

    using TlsStream = asio::ssl::stream<tcp::socket>;
    auto tls = std::make_unique<TlsStream>(std::move(*socket), ctx_);
    state->socket = &tls->next_layer();
    SSL* ssl = tls->native_handle();
    error_code ip_ec;
    asio::ip::make_address(t.host, ip_ec);
    if (!ip_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, t.host.c_str());
    }
    co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    if (ec) {
      state->socket = nullptr;
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        co_return std::unexpected(cut(fmt::format("TLS error: certificate verify failed: {}", X509_verify_cert_error_string(verify))));
      co_return std::unexpected(cut("TLS error: " + ec.message()));
    }
    auto r = co_await handshake(std::move(tls), t, state);
    co_return r;
  }

  // The opening handshake, written by hand so that the key is ours: the request line and these
  // five headers in this order, then the reply's status and headers (its body is never read).
  template <class S>
  rt::Task<ConnectResult> handshake(std::unique_ptr<S> stream, const Target& t, std::shared_ptr<ConnectState> state) {
    const std::string key = make_handshake_key();
    const std::string request = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host_header +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: " + key + "\r\n\r\n";
    error_code ec;
    co_await asio::async_write(*stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer read_ahead;
    http::response_parser<http::empty_body> parser;
    if (!ec) co_await http::async_read_header(*stream, read_ahead, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && state->aborted) ec = asio::error::operation_aborted;
    state->socket = nullptr;
    if (ec) co_return std::unexpected(cut("websocket protocol error: " + ec.message()));
    const auto& res = parser.get();
    if (res.result_int() != 101) {
      const unsigned status = res.result_int();
      co_return std::unexpected(fmt::format("handshake HTTP {} {}", status, reason_phrase(status)));
    }
    if (auto fault = reply_fault(res.base(), key)) co_return std::unexpected(*fault);
    // Whatever came after the reply is the vendor's first frames.
    auto strand = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(strand, std::make_unique<StreamTransport<S>>(std::move(stream)),
                                             std::move(read_ahead));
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

std::string make_handshake_key() {
  unsigned char raw[16];
  random_bytes(raw, sizeof raw);
  return base64(raw, sizeof raw);
}

std::uint32_t make_frame_mask() {
  unsigned char raw[4];
  random_bytes(raw, sizeof raw);
  std::uint32_t mask = 0;
  std::memcpy(&mask, raw, sizeof mask);
  return mask;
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
