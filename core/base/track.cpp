/*
 * Turns words into typed track and system-audio choices by exact, case-sensitive match; unknown
 * words give an empty optional.
 */
#include "core/base/track.hpp"

namespace vornu {

std::optional<Track> parse_track_word(std::string_view word) {
  if (word == "ours") return Track::Ours;
  if (word == "theirs") return Track::Theirs;
  return std::nullopt;
}

std::optional<SystemAudioTarget> parse_system_audio_source(const std::optional<std::string>& text) {
  // Absent text is a valid choice of no system audio, unlike the empty optional for text that is
  // refused.
  if (!text) return SystemAudioTarget{SystemAudioNone{}};
  const std::string& t = *text;
  if (t.size() > 600) return std::nullopt;
  if (t == "meeting-app") return SystemAudioTarget{SystemAudioMeetingApp{}};
  constexpr std::string_view prefix = "output:";
  // The strict comparison refuses a bare "output:" with nothing after it.
  if (t.size() > prefix.size() && t.starts_with(prefix))
    return SystemAudioTarget{SystemAudioOutput{t.substr(prefix.size())}};
  return std::nullopt;
}

}  // namespace vornu
