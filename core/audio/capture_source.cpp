/*
 * Adapts callback-style capture calls to futures and tasks, and wraps plain callables as sinks.
 * Each adapter starts the operation with a callback whose answer completes the future or resumes
 * the task. If the callback is destroyed unanswered, a fixed error or mode takes its place, so the
 * waiting side still gets a result. Fixed wordings for errors and events are built here too.
 */
#include "core/audio/capture_source.hpp"

#include <fmt/format.h>

#include "core/audio/awaitable.hpp"
#include "core/base/text.hpp"

namespace vornu {

std::string_view fallback_reason_name(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::Missing: return "Missing";
    case FallbackReason::NoMeetingApp: return "NoMeetingApp";
    case FallbackReason::DefaultChanged: return "DefaultChanged";
  }
  // Reached only by a value outside the enum, which reads like Missing.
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
// Only on_packet is overridden: lend offers no buffer, so the capture uses its own, and idle and
// flush do nothing.
class FnPacketSink final : public PacketSink {
 public:
  explicit FnPacketSink(std::function<void(AudioPacket, MonoTime)> fn) : fn_(std::move(fn)) {}
  // The callable must not be empty, as calling an empty std::function throws.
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
    // Doubled braces are fmt's escape for literal ones.
    case SourceEvent::Kind::Reopened: return fmt::format("Reopened {{ format: {} }}", text::debug_quoted(event.text));
    case SourceEvent::Kind::Lost: return fmt::format("Lost {{ reason: {} }}", text::debug_quoted(event.text));
    case SourceEvent::Kind::FellBack: return fmt::format("FellBack({})", fallback_reason_name(event.fallback));
  }
  return {};
}

namespace {
constexpr std::string_view endpoint_loopback = "endpoint-loopback";
}  // namespace

std::future<StartResult> start_capture_async(AudioSource& source, std::shared_ptr<PacketSink> sink,
                                             std::shared_ptr<SourceEventSink> events) {
  // The lambda's reference to source is used only while the start call runs, before this function
  // returns. The sinks are shared pointers and are passed on as copies.
  return future_answer<StartResult>(
      [&source, sink, events](Answer<StartResult> answer) { source.start_capture_then(sink, events, std::move(answer)); },
      std::unexpected(CaptureError::other(std::string(capture_ended_early_text))));
}

rt::Task<StartResult> start_capture_task(AudioSource& source, std::shared_ptr<PacketSink> sink,
                                         std::shared_ptr<SourceEventSink> events) {
  // Here the reference lives in the coroutine frame, so source must exist until the task has made
  // the start call.
  std::function<void(Answer<StartResult>)> start = [&source, sink, events](Answer<StartResult> answer) {
    source.start_capture_then(sink, events, std::move(answer));
  };
  std::optional<StartResult> r = co_await await_answer<StartResult>(std::move(start));
  // An empty optional means the callback was dropped. A start that failed with a report is a
  // filled optional holding an error, and passes through unchanged below.
  if (!r) co_return std::unexpected(CaptureError::other(std::string(capture_ended_early_text)));
  co_return std::move(*r);
}

std::future<std::string> system_audio_mode_async(AudioPlatform& platform) {
  return future_answer<std::string>(
      [&platform](Answer<std::string> answer) { platform.system_audio_mode_then(std::move(answer)); },
      std::string(endpoint_loopback));
}

rt::Task<std::string> system_audio_mode_task(AudioPlatform& platform) {
  std::function<void(Answer<std::string>)> start = [&platform](Answer<std::string> answer) {
    platform.system_audio_mode_then(std::move(answer));
  };
  std::optional<std::string> r = co_await await_answer<std::string>(std::move(start));
  // An unanswered probe counts as endpoint loopback, the same fallback as in the future form.
  co_return r ? std::move(*r) : std::string(endpoint_loopback);
}

}  // namespace vornu
