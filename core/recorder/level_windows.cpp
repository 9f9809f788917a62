/*
 * Gathers a muted track's levels into half-second peaks and judges speech from the last six.
 * update_level_windows feeds them and remembers that speech was heard; talking_while_muted grants
 * the first notice from that memory and later ones at least a minute apart. An unmuted update
 * wipes everything, including the time of the last notice.
 */
#include "core/recorder/level_windows.hpp"

#include <algorithm>
#include <cmath>

namespace vornu {

using namespace std::chrono_literals;

namespace {

bool loud_recently(const LevelWindows& l) {
  std::size_t from = l.windows.size() > 6 ? l.windows.size() - 6 : 0;
  int loud = 0;
  for (std::size_t i = from; i < l.windows.size(); ++i) loud += l.windows[i] >= loud_window_db;
  return loud >= 4;
}

}  // namespace

void reset_level_windows(LevelWindows& l) { l = LevelWindows{}; }

void update_level_windows(LevelWindows& l, bool muted, float level_db, double seconds, MonoTime at) {
  if (!muted) {
    if (!l.last_update && !l.last_alert) return;
    reset_level_windows(l);
    return;
  }
  // After a pause of over a second the old windows go, so loud moments far apart don't add up to
  // speech.
  if (l.last_update && at > *l.last_update && at - *l.last_update > 1s) {
    l.windows.clear();
    l.window_peak_db = -90.0f;
    l.window_seconds = 0.0;
  }
  l.last_update = at;
  if (!std::isnan(level_db)) l.window_peak_db = std::max(l.window_peak_db, level_db);
  l.window_seconds += seconds;
  if (l.window_seconds < 0.5) return;
  l.windows.push_back(l.window_peak_db);
  if (l.windows.size() > 6) l.windows.erase(l.windows.begin());
  l.window_peak_db = -90.0f;
  l.window_seconds = 0.0;
  if (loud_recently(l)) l.speech_heard = true;
}

bool talking_while_muted(LevelWindows& l, bool allowed, MonoTime now) {
  // Counts for repeat notices only; the first is granted even if the speech has already stopped.
  bool speech_now = loud_recently(l) && l.last_update && (now <= *l.last_update || now - *l.last_update <= 1s);
  if (!allowed || !l.speech_heard) return false;
  if (!l.last_alert) {
    l.last_alert = now;
    return true;
  }
  if (speech_now && now >= *l.last_alert + 60s) {
    l.last_alert = now;
    return true;
  }
  return false;
}

}  // namespace vornu
