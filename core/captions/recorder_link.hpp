#pragma once
// The recorder's view of the caption hub: what a recording's start and stop call.
#include <memory>
#include <optional>

#include "core/captions/hub.hpp"
#include "core/recorder/recording_captions.hpp"

namespace vornu::captions {

class RecorderCaptions final : public ::vornu::RecordingCaptions {
 public:
  explicit RecorderCaptions(std::shared_ptr<captions::CaptionHub> hub) : hub_(std::move(hub)) {}

  void caption_entry_get_or_create(const std::string& session_id, std::span<const Track> tracks,
                                   ::vornu::SpeakerLookup speakers) override;
  CaptionAudioSink caption_audio_sink(const std::string& session_id, Track track) override;
  void captions_open(const std::string& session_id) override;
  void captions_discard(const std::string& session_id) override;
  std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_close(const std::string& session_id) override;

  std::shared_ptr<captions::CaptionHub> hub() const override { return hub_; }

 private:
  std::shared_ptr<captions::CaptionHub> hub_;
};

// A wake from sleep during the recording `session_id`, told to the caption hub behind the
// recorder's captions; nothing when they have none.
void captions_note_resume(const std::shared_ptr<::vornu::RecordingCaptions>& recorder_hub, const std::string& session_id);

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

// The quit flow's wait for every closing task of the hub behind `captions` (at once when they
// have none). The caller bounds it; when it is cut short, each session whose closing task is
// still running is logged at warn, since its transcript may be incomplete.
rt::Task<void> recorder_captions_close_for_quit(std::shared_ptr<::vornu::RecordingCaptions> captions);

}  // namespace vornu::captions
