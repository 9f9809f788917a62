/*
 * Narrows a list of application windows to those that look like a meeting and puts the likeliest
 * first. Each title is trimmed and lowercased, then tested by rules chosen by the window's
 * application kind. The survivors are sorted by microphone, foreground and kind, and ties keep the
 * order the caller gave.
 */
#include "core/speaker_tags/window_classifier.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {

namespace {

// The words must be adjacent and in this order. Writing the bound as i + 1 keeps an empty list
// from wrapping the unsigned size.
bool has_word_pair(const std::vector<std::string>& words, std::string_view first, std::string_view second) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == first && words[i + 1] == second) return true;
  }
  return false;
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool shows_meeting(const WindowCandidate& c) {
  const std::string_view trimmed = trim(c.title);
  const std::string lower = lowercase(trimmed);
  const auto words = lowercase_words(trimmed);
  switch (c.kind) {
    case MeetingAppKind::Zoom:
      // The window class alone is enough, whatever the title says. The Japanese phrases are
      // searched as substrings, not as whole words.
      return c.class_name == "ZPContentViewWndClass" || has_word_pair(words, "zoom", "meeting") ||
             has_word_pair(words, "zoom", "webinar") || contains(lower, "zoom ミーティング") ||
             contains(lower, "zoom ウェビナー") || contains(lower, "zoom会議");
    case MeetingAppKind::Teams:
      return has_word(words, "call") || has_word(words, "meeting") || contains(trimmed, "会議") ||
             contains(trimmed, "通話");
    default:
      // The three prefixes differ only in the dash: hyphen, en dash or em dash.
      return lower.starts_with("meet - ") || lower.starts_with("meet \u2013 ") || lower.starts_with("meet \u2014 ") ||
             has_word_pair(words, "google", "meet") || contains(lower, meet_web_host);
  }
}

int kind_rank(MeetingAppKind k) {
  return k == MeetingAppKind::Zoom ? 0 : k == MeetingAppKind::Teams ? 1 : 2;
}

}  // namespace

std::vector<WindowCandidate> classify_meeting_window(std::vector<WindowCandidate> candidates) {
  std::erase_if(candidates, [](const WindowCandidate& c) { return !shows_meeting(c); });
  std::stable_sort(candidates.begin(), candidates.end(), [](const WindowCandidate& a, const WindowCandidate& b) {
    // A background browser window using the microphone therefore sorts before a foreground Zoom
    // window without it.
    if (a.microphone != b.microphone) return a.microphone;
    if (a.foreground != b.foreground) return a.foreground;
    return kind_rank(a.kind) < kind_rank(b.kind);
  });
  return candidates;
}

}  // namespace vornu::speaker_tags
