#pragma once
// What the capture layer hands the speaker-tags core: one element of a meeting window's UI
// Automation tree, and one top-level window of a meeting application's process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::speaker_tags {

// Zoom 0, Teams 1, a Chromium browser showing Google Meet 2; any other value reads as the browser.
enum class MeetingAppKind : std::uint8_t { Zoom = 0, Teams = 1, Browser = 2 };

// "zoom", "teams", "meet".
std::string_view app_name(MeetingAppKind kind);

// Texts are valid UTF-8, at most 200 characters, and absent when blank.
struct UiaElement {
  std::string controlType;
  std::vector<UiaElement> children;
  std::optional<std::string> name;
  std::optional<std::string> automationId;
  std::optional<std::string> className;
  std::optional<std::string> localizedControlType;
  std::optional<std::string> helpText;
  std::optional<std::string> frameworkId;
  std::optional<std::string> url;
};

struct WindowCandidate {
  std::string title;
  std::string class_name;
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
  bool foreground = false;
  bool microphone = false;
  MeetingAppKind kind = MeetingAppKind::Browser;
};

}  // namespace vornu::speaker_tags
