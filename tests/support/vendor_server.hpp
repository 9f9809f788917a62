#pragma once
// A stand-in speech-to-text vendor: a websocket server (ws, or wss with a test certificate) on
// 127.0.0.1 with an ephemeral port, on its own thread. Each connection plays a script (replies,
// pings, close codes, a dropped connection, silence, a refused handshake) and everything the
// client sent is recorded: the handshake's request line and headers, frames, pings, its close.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"

namespace vornu::testing {

struct VendorFrame {
  bool text = false;
  std::string data;  // the text, or the binary bytes
};

struct VendorStep {
  enum class Kind : std::uint8_t {
    Text, Binary, Ping, Close, CloseNoCode, Drop, AfterFrames, Sleep, Raw, PingFlood, AwaitRelease, StartReading
  };
  Kind kind = Kind::Sleep;
  std::string data;
  std::uint16_t code = 0;
  std::size_t frames = 0;
  std::chrono::milliseconds delay{0};
  std::size_t times = 1;

  static VendorStep text(std::string t) { return {Kind::Text, std::move(t)}; }
  // The same text message, again and again: a vendor that floods.
  static VendorStep text_repeated(std::string t, std::size_t times) {
    VendorStep s{Kind::Text, std::move(t)};
    s.times = times;
    return s;
  }
  static VendorStep binary(std::string bytes) { return {Kind::Binary, std::move(bytes)}; }
  static VendorStep ping() { return {Kind::Ping}; }
  static VendorStep close(std::uint16_t code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  static VendorStep close_without_code() { return {Kind::CloseNoCode}; }
  // Ends the TCP connection without a closing handshake.
  static VendorStep drop() { return {Kind::Drop}; }
  // Waits until the client has sent this many data frames on this connection.
  static VendorStep after_frames(std::size_t n) { return {Kind::AfterFrames, {}, 0, n}; }
  static VendorStep sleep(std::chrono::milliseconds d) { return {Kind::Sleep, {}, 0, 0, d}; }
  // These bytes as they stand, past the websocket layer: frames a sound server never sends.
  static VendorStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  // `n` pings as fast as the connection takes them, each with 125 bytes of payload: its number
  // in eight digits ("00000000" first), then dots.
  static VendorStep ping_flood(std::size_t n) { return {Kind::PingFlood, {}, 0, n}; }
  // Waits for VendorServer::release().
  static VendorStep await_release() { return {Kind::AwaitRelease}; }
  // Starts reading what the client sends, for a script made with `read` false.
  static VendorStep start_reading() { return {Kind::StartReading}; }
};

enum class HandshakeFault : std::uint8_t {
  None,
  NoAccept,          // 101 without Sec-WebSocket-Accept
  WrongAccept,       // 101 with an accept value for another key
  ConnectionList,    // Connection: keep-alive, Upgrade
  Subprotocol,       // names a subprotocol nobody offered
  Extension,         // names an extension nobody offered
};

// A raw server frame for VendorStep::raw: the first byte (FIN, reserved bits, opcode) as given,
// the length in its shortest form, masked when a mask is given.
std::string ws_frame(std::uint8_t first_byte, std::string_view payload, std::optional<std::uint32_t> mask = {});
// Only the header of an unmasked frame that claims `length` bytes of payload.
std::string ws_frame_header(std::uint8_t first_byte, std::uint64_t length);

struct VendorScript {
  // Refuse the upgrade with this HTTP status (and a small body); 0 accepts.
  std::uint16_t refuse_status = 0;
  HandshakeFault fault = HandshakeFault::None;
  // Played after the handshake, in order.
  std::vector<VendorStep> steps;
  // Played when the client's final message arrives (AssemblyAI's terminate text, or an
  // ElevenLabs audio message with commit set).
  std::vector<VendorStep> on_final;
  // False: never read (no pongs, no close answer; the client's writes back up): a silent peer.
  bool read = true;
  // Pause after each frame read: a slow peer.
  std::chrono::milliseconds read_delay{0};
};

struct VendorConnection {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string sni;
  std::vector<VendorFrame> frames;
  std::size_t pings = 0;  // pings from the client
  std::size_t pongs = 0;  // answers to the server's pings
  std::string last_pong;  // the payload of the latest one
  bool close_received = false;
  std::optional<std::uint16_t> close_code;  // none when the client's close carried no code
  bool final_received = false;
  bool ended = false;  // the connection is over
};

class VendorServer {
 public:
  VendorServer();                              // ws
  explicit VendorServer(const TestPki& pki);  // wss
  ~VendorServer();
  VendorServer(const VendorServer&) = delete;
  VendorServer& operator=(const VendorServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:{port}{path_and_query}" (or wss; `host` may name "localhost").
  std::string url(std::string_view path_and_query, std::string_view host = "127.0.0.1") const;

  // Each new connection plays the next queued script; the last one is played again after that.
  void set_script(VendorScript script);
  void queue_script(VendorScript script);

  std::vector<VendorConnection> connections() const;
  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_frames(std::size_t connection, std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_end(std::size_t connection, std::chrono::milliseconds limit) const;
  bool wait_for_close(std::size_t connection, std::chrono::milliseconds limit) const;
  // Lets every script waiting in await_release() go on.
  void release();

  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Vendor replies as the two vendors write them.
struct ScriptWord {
  std::string text;
  double start = 0;  // seconds for ElevenLabs, milliseconds for AssemblyAI
  double end = 0;
  std::string type = "word";  // ElevenLabs: "word", "spacing" or "audio_event"
};
namespace assemblyai {
std::string begin();
std::string turn(std::string_view transcript, bool end_of_turn, const std::vector<ScriptWord>& words = {},
                 std::optional<std::string_view> language = std::nullopt);
std::string termination();
std::string error(std::string_view text);
}  // namespace assemblyai
namespace elevenlabs {
std::string session_started();
std::string partial(std::string_view text);
std::string committed(std::string_view text, const std::vector<ScriptWord>& words = {},
                      std::optional<std::string_view> language = std::nullopt);
std::string error(std::string_view error_type);
}  // namespace elevenlabs

}  // namespace vornu::testing
