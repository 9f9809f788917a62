#pragma once
// One open vendor websocket as the caption code sees it: what is written to it, what reading
// it yields, and its two halves. The transport behind them lives in core/net.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/url/url.hpp"

namespace vornu::captions {

// What the program writes to a caption socket.
struct OutText {
  std::string text;
};
struct OutBinary {
  std::vector<std::uint8_t> bytes;
};
struct OutPing {};
using SocketOutgoing = std::variant<OutText, OutBinary, OutPing>;

// What reading a caption socket yields.
struct InText {
  std::string text;
};
struct InBinary {
  std::vector<std::uint8_t> bytes;
};
struct InPing {};  // a ping or a pong from the vendor
struct InClosed {
  std::optional<std::uint16_t> code;  // both absent when the close message carried no code
  std::optional<std::string> reason;
};
struct InFailed {
  std::string text;  // at most 120 characters
};
struct InEnded {};
using SocketIncoming = std::variant<InText, InBinary, InPing, InClosed, InFailed, InEnded>;

// What a received message holds (its text or its bytes), as the queues that bound them count it.
inline std::size_t incoming_bytes(const SocketIncoming& item) {
  if (const auto* t = std::get_if<InText>(&item)) return t->text.size();
  if (const auto* b = std::get_if<InBinary>(&item)) return b->bytes.size();
  return 0;
}

// The sending half. Sending and waiting for the next message may go on from two tasks at once.
class CaptionSink {
 public:
  virtual ~CaptionSink() = default;
  // Nothing on success, else the failure's description cut to 120 characters.
  virtual rt::Task<std::optional<std::string>> send(SocketOutgoing message) = 0;
  // Starts the closing handshake with a close message without a code; failures are ignored.
  virtual rt::Task<void> close() = 0;
};

// The receiving half. After Failed or Ended every later call gives Ended. A call abandoned
// while it waits loses nothing: what has arrived stays for the next call.
class CaptionStream {
 public:
  virtual ~CaptionStream() = default;
  virtual rt::Task<SocketIncoming> next() = 0;
};

struct CaptionSocket {
  std::unique_ptr<CaptionSink> sink;
  std::unique_ptr<CaptionStream> stream;
};

using ConnectResult = std::expected<CaptionSocket, std::string>;

// Opens one caption websocket. Stateless: each call opens a new connection. Abandoning the
// await (time-out, stop) releases whatever was built so far; there is no limit of its own.
class CaptionConnector {
 public:
  virtual ~CaptionConnector() = default;
  virtual rt::Task<ConnectResult> connect(url::Url ws_url) = 0;
};

}  // namespace vornu::captions
