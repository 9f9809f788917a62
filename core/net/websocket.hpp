#pragma once
// The websocket client that opens caption sockets (RFC 6455 over TCP, with TLS for "wss").
// Only the factory is visible here; Beast and OpenSSL stay inside the implementation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/captions/caption_socket.hpp"
#include "core/url/url.hpp"

namespace vornu::rt {
class Runtime;
}

namespace vornu::net {

inline constexpr std::size_t kWsMaxMessage = 64u * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrame = 16u * 1024 * 1024;
inline constexpr std::size_t kWsBufferBytes = 128u * 1024;
// Frames waiting to be written: about 25 s of either vendor's audio. A peer that reads nothing
// for that long fails the connection, so the reconnection runs rather than audio piling up.
inline constexpr std::size_t kWsMaxOutbox = 1024u * 1024;
// Received messages held for the reader of the stream before reading waits (besides a count).
inline constexpr std::size_t kWsMaxInbox = 1024u * 1024;

struct WebSocketOptions {
  // Certificates trusted besides the system store (which follows SSL_CERT_FILE).
  std::optional<std::string> extra_ca_file;
};

// Fails (with a text) only when the TLS set-up cannot be made.
std::expected<std::shared_ptr<captions::CaptionConnector>, std::string> make_websocket_connector(
    rt::Runtime& runtime, WebSocketOptions options = {});

// The protocol's randomness, from the system's cryptographic generator (visible for the tests):
// a fresh handshake key (16 random bytes in base64) and a frame mask. Both throw
// std::runtime_error if the generator fails.
std::string make_handshake_key();
std::uint32_t make_frame_mask();

// A vendor address as it may appear in a text: scheme and host only, since the path and the
// query carry the vendor's credential ("wss://host" or "ws://host:port").
std::string url_for_log(const url::Url& u);
std::string url_for_log(std::string_view text);

}  // namespace vornu::net
