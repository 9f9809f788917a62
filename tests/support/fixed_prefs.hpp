#pragma once
// Recorder settings that never change: consent given, originals not kept, no speaker tags, the
// default microphone and no system-audio target. For programs that record without settings.
#include <optional>
#include <string>

#include "core/settings/settings_interfaces.hpp"

namespace vornu::testing {

class FixedRecorderPrefs final : public RecorderPrefs {
 public:
  explicit FixedRecorderPrefs(bool muted_talk_alert) : muted_talk_alert_(muted_talk_alert) {}
  bool consent_ok() const override { return true; }
  bool keep_originals() const override { return false; }
  bool speaker_tags_enabled() const override { return false; }
  bool speaker_tags_debug() const override { return false; }
  double speaker_tags_lag_sec() const override { return 0.0; }
  std::optional<std::string> mic_device_id() const override { return std::nullopt; }
  SystemAudioTarget system_audio_source() const override { return SystemAudioNone{}; }
  bool muted_talk_alert() const override { return muted_talk_alert_; }

 private:
  bool muted_talk_alert_;
};

}  // namespace vornu::testing
