#pragma once
// The recorder's view of the caption hub: what a recording's start and stop call.
#include <memory>
#include <optional>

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

// A wake from sleep during the recording `session_id`, told to the captions behind the
// recorder's hub; nothing when the recorder has none of ours.
void captions_note_resume(const std::shared_ptr<::vornu::CaptionHub>& recorder_hub, const std::string& session_id);

// What start-up has when it builds the captions, just before the recorder.
struct RecorderCaptionsParts {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<api::AppConfigCache> app_config;
  // The local setting "liveCaptions" as read at start-up; false keeps captions off here.
  std::optional<bool> live_captions_setting;
  // Certificates trusted besides the system's (tests); none in the program.
  std::optional<std::string> extra_ca_file;
  CaptionSettings settings;
};

// The program's one caption hub with its websocket client, as the recorder takes it. When the
// TLS set-up cannot be made the hub still runs: every socket then fails to connect and the
// sides end "unavailable", the recordings are not touched.
std::shared_ptr<RecorderCaptions> make_recorder_captions(RecorderCaptionsParts parts);

// The quit flow's wait for every closing task of the hub behind `captions` (at once when it is
// not ours). The caller bounds it; when it is cut short, each session whose closing task is
// still running is logged at warn, since its transcript may be incomplete.
rt::Task<void> recorder_captions_close_for_quit(std::shared_ptr<::vornu::CaptionHub> captions);

}  // namespace vornu::captions
