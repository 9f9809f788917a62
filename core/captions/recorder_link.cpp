/*
 * Adapts the recorder's captions interface to the caption hub, which holds the session registry
 * and the list of closing tasks. Start and stop calls go to the hub's free functions by session
 * id, while audio goes through a sink that is bound to its entry once and then bypasses the
 * registry. A stop hands back a receiver at once and a spawned task completes it later. At quit,
 * QuitWait joins the closing tasks the hub still lists.
 */
#include "core/captions/recorder_link.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "core/net/websocket.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";

// Turns the hub's bool signal into the CaptionsClosed the recorder waits for. When receive()
// yields nothing, tx is destroyed unsent, so no close is reported.
rt::Task<void> pass_on_close(rt::OneshotReceiver<bool> done, rt::OneshotSender<CaptionsClosed> tx) {
  auto v = co_await done.receive();
  if (v) tx.send(CaptionsClosed{});
}

}  // namespace

void RecorderCaptions::caption_entry_get_or_create(const std::string& session_id, std::span<const Track> tracks,
                                                   ::vornu::SpeakerLookup speakers) {
  captions::caption_entry_get_or_create(*hub_, session_id, tracks, std::move(speakers));
}

CaptionAudioSink RecorderCaptions::caption_audio_sink(const std::string& session_id, Track track) {
  std::shared_ptr<CaptionEntry> entry;
  {
    // Copying the shared_ptr under the lock keeps the entry alive for the sink even after the
    // registry drops it. An unknown session gets an empty sink.
    std::lock_guard lk(hub_->registry_mu);
    auto it = hub_->registry.find(session_id);
    if (it == hub_->registry.end()) return {};
    entry = it->second;
  }
  // The feed owns its frame storage and is not copied; the sink shares it.
  auto feed = std::make_shared<CaptionAudioFeed>(std::move(entry), track);
  return [feed](std::span<const std::int16_t> samples, double start, bool filler) { (*feed)(samples, start, filler); };
}

void RecorderCaptions::captions_open(const std::string& session_id) { captions::captions_open(hub_, session_id); }

void RecorderCaptions::captions_discard(const std::string& session_id) {
  captions::captions_discard(hub_, session_id);
}

std::optional<rt::OneshotReceiver<CaptionsClosed>> RecorderCaptions::captions_close(const std::string& session_id) {
  auto closed = captions::captions_close(hub_, session_id);
  if (!closed.existed) return std::nullopt;
  auto [tx, rx] = rt::make_oneshot<CaptionsClosed>();
  hub_->runtime.spawn("captions-close-signal", pass_on_close(std::move(closed.done), std::move(tx)));
  return std::move(rx);
}

std::shared_ptr<RecorderCaptions> make_recorder_captions(RecorderCaptionsParts parts) {
  net::WebSocketOptions options;
  options.extra_ca_file = std::move(parts.extra_ca_file);
  auto connector = net::make_websocket_connector(*parts.runtime, std::move(options));
  if (!connector) log::warn(kTarget, "captions: no websocket client ({})", connector.error());
  CaptionHubParts hub;
  hub.runtime = parts.runtime;
  hub.client = std::move(parts.client);
  hub.app_config = std::move(parts.app_config);
  if (connector) hub.connector = std::move(*connector);
  // An unset optional does not equal false, so only an explicit false turns captions off here.
  hub.captions_off_here = parts.live_captions_setting == false;
  hub.settings = std::move(parts.settings);
  return std::make_shared<RecorderCaptions>(make_caption_hub(std::move(hub)));
}

namespace {

// The quit's wait leaves the hub's closing list as it is, so that a wait cut short can still
// name the sessions whose closing task runs on.
class QuitWait {
 public:
  explicit QuitWait(std::shared_ptr<CaptionHub> hub) : hub_(std::move(hub)) {}
  QuitWait(const QuitWait&) = delete;
  QuitWait& operator=(const QuitWait&) = delete;
  ~QuitWait() {
    if (done_) return;
    for (const auto& c : closing())
      if (!c.handle.finished())
        log::warn(kTarget, "session {}: captions did not close before exit; its transcript may be incomplete",
                  c.session_id);
  }
  rt::Task<void> run() {
    // Until a look finds nothing running: closings started meanwhile are waited for too.
    for (bool waited = true; waited;) {
      waited = false;
      // closing() returns a copy taken under closing_mu, so the mutex is not held across the join.
      // If A is running, the first pass joins it; should C start meanwhile, the second pass joins
      // C, and the third finds nothing and ends.
      for (const auto& c : closing()) {
        if (c.handle.finished()) continue;
        co_await c.handle.join();
        waited = true;
      }
    }
    done_ = true;
  }

 private:
  std::vector<CaptionHub::Closing> closing() const {
    std::lock_guard lk(hub_->closing_mu);
    return hub_->closing;
  }
  std::shared_ptr<CaptionHub> hub_;
  bool done_ = false;
};

}  // namespace

rt::Task<void> recorder_captions_close_for_quit(std::shared_ptr<::vornu::RecordingCaptions> captions) {
  auto hub = captions ? captions->hub() : nullptr;
  if (!hub) co_return;
  // Lives in the coroutine frame, so dropping this task early destroys it with done_ still false,
  // and its destructor then logs what is left.
  QuitWait wait(std::move(hub));
  co_await wait.run();
}

void captions_note_resume(const std::shared_ptr<::vornu::RecordingCaptions>& recorder_hub, const std::string& session_id) {
  if (auto hub = recorder_hub ? recorder_hub->hub() : nullptr) captions_note_resume(*hub, session_id);
}

}  // namespace vornu::captions
