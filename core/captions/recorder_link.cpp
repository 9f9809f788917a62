#include "core/captions/recorder_link.hpp"

namespace vornu::captions {
namespace {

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
    std::lock_guard lk(hub_->registry_mu);
    auto it = hub_->registry.find(session_id);
    if (it == hub_->registry.end()) return {};
    entry = it->second;
  }
  return CaptionAudioFeed(std::move(entry), track);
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

}  // namespace vornu::captions
