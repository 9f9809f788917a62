#include "core/audio/capture_source.hpp"

#include <fmt/format.h>

namespace vornu {

std::string_view fallback_reason_name(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::Missing: return "Missing";
    case FallbackReason::NoMeetingApp: return "NoMeetingApp";
    case FallbackReason::DefaultChanged: return "DefaultChanged";
  }
  return "Missing";
}

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::PrivacyBlocked: return "access to the microphone is blocked by the privacy settings";
    case Kind::NoDevice: return "no audio device";
    case Kind::Other: return message;
  }
  return message;
}

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
  return out;
}
}  // namespace

namespace {
class FnPacketSink final : public PacketSink {
 public:
  explicit FnPacketSink(std::function<void(AudioPacket, MonoTime)> fn) : fn_(std::move(fn)) {}
  void on_packet(AudioPacket packet, MonoTime at) override { fn_(std::move(packet), at); }

 private:
  std::function<void(AudioPacket, MonoTime)> fn_;
};
class FnEventSink final : public SourceEventSink {
 public:
  explicit FnEventSink(std::function<void(SourceEvent)> fn) : fn_(std::move(fn)) {}
  void on_event(SourceEvent event) override { fn_(std::move(event)); }

 private:
  std::function<void(SourceEvent)> fn_;
};
}  // namespace

std::shared_ptr<PacketSink> make_packet_sink(std::function<void(AudioPacket, MonoTime)> fn) {
  return std::make_shared<FnPacketSink>(std::move(fn));
}
std::shared_ptr<SourceEventSink> make_event_sink(std::function<void(SourceEvent)> fn) {
  return std::make_shared<FnEventSink>(std::move(fn));
}

std::string source_event_text(const SourceEvent& event) {
  switch (event.kind) {
    case SourceEvent::Kind::Reopened: return fmt::format("Reopened {{ format: {} }}", quoted(event.text));
    case SourceEvent::Kind::Lost: return fmt::format("Lost {{ reason: {} }}", quoted(event.text));
    case SourceEvent::Kind::FellBack: return fmt::format("FellBack({})", fallback_reason_name(event.fallback));
  }
  return {};
}

}  // namespace vornu
