#pragma once
// The two speech-to-text vendors' websocket messages: audio frames and the final message the
// program writes, and every vendor message read into one vendor-neutral result. Pure data
// work: nothing here opens, waits or keeps state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/captions/caption_socket.hpp"

namespace vornu::captions {

// The vendor byte as the sockets use it; "mock" never reaches a socket.
using CaptionVendorByte = std::uint8_t;
inline constexpr CaptionVendorByte kElevenLabs = 0;
inline constexpr CaptionVendorByte kAssemblyAi = 1;

inline constexpr std::size_t kFrameSamples = 1600;  // 0.1 s at 16 kHz

// The most of one vendor text (a transcript, a word, a language code) the program keeps: far
// more than a real caption ever holds, so only a broken or hostile vendor is cut.
inline constexpr std::size_t kMaxCaptionTextBytes = 16 * 1024;

// The text cut to kMaxCaptionTextBytes at a character boundary.
std::string cut_caption_text(std::string text);

// "elevenlabs" or "assemblyai", as log lines name them.
std::string_view vendor_name(CaptionVendorByte vendor);

struct CaptionWord {
  std::string text;
  double start = 0;  // seconds of audio sent on this socket
  double end = 0;
  friend bool operator==(const CaptionWord&, const CaptionWord&) = default;
};

// VendorErrorClass
struct ErrorKind {
  std::string kind;  // "auth_error", "rate_limited", "quota_exceeded" or "resource_exhausted"
  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;
};
struct SessionLimit {
  friend bool operator==(SessionLimit, SessionLimit) = default;
};
struct Unclassified {
  friend bool operator==(Unclassified, Unclassified) = default;
};
using VendorErrorClass = std::variant<ErrorKind, SessionLimit, Unclassified>;

// VendorMessage
struct SessionStarted {};
struct Partial {
  std::string text;
};
struct Committed {
  std::string text;
  std::vector<CaptionWord> words;
  std::optional<std::string> language;
};
struct Terminated {};
struct VendorError {
  VendorErrorClass error_class;
  std::string detail;  // for the log: "error_type=…", "error message" or "closed code=…"
};
struct Ignored {};
using VendorMessage = std::variant<SessionStarted, Partial, Committed, Terminated, VendorError, Ignored>;

// One audio message of the frame's samples (normally 1600); the result owns a copy.
// AssemblyAI: binary little-endian PCM. ElevenLabs: compact JSON text with base64 audio.
SocketOutgoing make_audio_frame(CaptionVendorByte vendor, std::span<const std::int16_t> samples, bool commit);

// The message written once when the program closes a socket itself: AssemblyAI's terminate
// text, or ElevenLabs' 0.1 s of zero samples with commit set.
SocketOutgoing make_final_message(CaptionVendorByte vendor);

// Callers never pass Failed or Ended (they handle those themselves).
VendorMessage read_vendor_message(CaptionVendorByte vendor, const SocketIncoming& incoming);

// The class of a close reason or error text, from the words it contains.
VendorErrorClass classify_close_reason(std::string_view text);

// The "words" of a reply object; `divisor` 1.0 (seconds) or 1000.0 (milliseconds).
std::vector<CaptionWord> read_caption_words(const nlohmann::json& reply, double divisor, bool skip_audio_events);

// The words' texts joined by one blank when `with_spaces`, else concatenated as they stand.
std::string join_words(std::span<const CaptionWord> words, bool with_spaces);

// Standard base64 with padding; the audio frames' encoding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
void base64_encode_into(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace vornu::captions
