#pragma once
// The notification-area icon with its menu and status line, the main window's menu bar, and
// the one handler of both menus' clicks.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/language.hpp"
#include "core/base/clock.hpp"
#include "core/recorder/recorder.hpp"
#include "core/speaker_tags/meeting_app_reader.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::tray {

inline constexpr std::string_view tray_id = "main";

// What the next-meeting block shows: a header and, optionally, a meeting.
struct NextMeetingEntry {
  struct Meeting {
    std::string id;
    std::string label;
    bool operator==(const Meeting&) const = default;
  };
  std::string header;
  std::optional<Meeting> meeting;
  bool operator==(const NextMeetingEntry&) const = default;
};

// The tray's items, registered once with the application.
struct TrayMenu {
  std::shared_ptr<shell::Menu> menu;
  std::shared_ptr<shell::MenuItem> next_header, next_meeting, next_separator;  // kept out until needed
  std::shared_ptr<shell::MenuItem> status, toggle, open, new_note, recordings, settings, version, quit;
  std::shared_ptr<shell::MenuItem> check_updates;  // null when left out
  std::shared_ptr<shell::MenuItem> dump;           // null when left out
  // A recorder seen only through its link tells no start time: the tray counts from when it
  // first saw the recording, on the program's clock.
  std::mutex link_mutex;
  std::optional<UtcTime> link_recording_since;  // under link_mutex
  std::mutex next_mutex;
  std::optional<NextMeetingEntry> next;  // under next_mutex
  // How often the status task has looked at the recorder (an idle program should not).
  std::atomic<std::uint64_t> status_passes{0};
};

// The status line for a recorder snapshot at `now`.
std::string tray_status_text(const RecorderStatus& status, language::Language language, UtcTime now);

// The status the tray shows now, with whether the current phase is recording.
language::TrayStatus current_tray_status(const shell::App& app, language::Language language);

// The main window's menu bar in `language`.
shell::Result<std::shared_ptr<shell::Menu>> build_window_menu(const shell::App& app, language::Language language);

// Builds the tray once, after the main window; starts the task that keeps it in step.
shell::Result<> create_tray(const shell::App& app);

// What the detection loop hands over on every pass: the next-meeting block, or none. Changes
// texts when only they changed, and moves the block's entries in or out when its shape did.
void set_next_meeting(const shell::App& app, std::optional<NextMeetingEntry> entry);

// The one handler of both menus; never throws.
void on_menu_event(const shell::App& app, std::string_view id);

// The speaker-tags dump of the meeting app's windows into `folder`, run on its own thread with
// the audio platform's opener in its dump variant (the item logs "not available on this
// platform" where there is none).
using SpeakerTagsDump = std::function<void(shell::App, std::filesystem::path folder,
                                           std::shared_ptr<speaker_tags::SpeakerTagsOpener> opener)>;
SpeakerTagsDump& speaker_tags_dump();

// What a language change relabels: the main window's menu bar and the tray.
std::shared_ptr<language::Relabeler> make_relabeler(const shell::App& app);

// The icon's two images, decoded from their embedded PNG files (64 by 64 RGBA).
std::expected<shell::Icon, std::string> idle_icon();
std::expected<shell::Icon, std::string> recording_icon();

}  // namespace vornu::tray
