#pragma once
// Half-second level windows of a muted track: they notice speech (or sound) while the user
// has the track muted, so the program can say so.
#include <optional>
#include <vector>

#include "core/base/clock.hpp"

namespace vornu {

struct LevelWindows {
  std::vector<float> windows;  // at most 6, oldest first
  std::optional<MonoTime> last_alert;
  std::optional<MonoTime> last_update;
  double window_seconds = 0.0;
  float window_peak_db = -90.0f;
  bool speech_heard = false;
};

inline constexpr float loud_window_db = -38.0f;

void update_level_windows(LevelWindows& l, bool muted, float level_db, double seconds, MonoTime at);
// True when a talking-while-muted notice is due now; records the grant.
bool talking_while_muted(LevelWindows& l, bool allowed, MonoTime now);
void reset_level_windows(LevelWindows& l);

}  // namespace vornu
