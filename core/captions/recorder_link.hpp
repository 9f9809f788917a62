#pragma once
// The recorder's view of the caption hub: what a recording's start and stop call.
#include <memory>

#include "core/captions/hub.hpp"
#include "core/recorder/caption_hub.hpp"

namespace vornu::captions {

class RecorderCaptions final : public ::vornu::CaptionHub {
 public:
  explicit RecorderCaptions(std::shared_ptr<captions::CaptionHub> hub) : hub_(std::move(hub)) {}

  void caption_entry_get_or_create(const std::string& session_id, std::span<const Track> tracks,
                                   ::vornu::SpeakerLookup speakers) override;
  CaptionAudioSink caption_audio_sink(const std::string& session_id, Track track) override;
  void captions_open(const std::string& session_id) override;
  void captions_discard(const std::string& session_id) override;
  std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_close(const std::string& session_id) override;

  const std::shared_ptr<captions::CaptionHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<captions::CaptionHub> hub_;  // the base class name hides ours here
};

}  // namespace vornu::captions
