/*
 * Keeps two process-wide things for detection's small windows: the kind of the muted hint, read
 * and written under a mutex, and the table of window actions. The kind is handed out by value, the
 * table by reference, so a replaced action is what later callers get.
 */
#include "app/pages/local_windows.hpp"

#include <mutex>

#include "app/detection/meeting_links.hpp"
#include "app/detection/muted_hint.hpp"
#include "app/detection/presence.hpp"
#include "app/detection/prompt.hpp"

namespace vornu::bridge {
namespace {

std::mutex hint_mutex;
MutedHintKind hint_kind = MutedHintKind::None;  // under hint_mutex

LocalWindowActions default_actions() {
  LocalWindowActions a;
  a.reload_prompt_windows = [](const shell::App& app) { prompt::reload_prompt_windows(app); };
  a.open_meeting_link = [](const shell::App& app, const MeetingLink& link) { app::open_meeting_link(app, link); };
  a.place_window_beside_meeting = [](const shell::App& app, const std::optional<std::string>& meeting_id) {
    prompt::place_window_beside_meeting(app, meeting_id);
  };
  a.close_muted_hint = [](const shell::App& app) { muted_hint::close_muted_hint(app); };
  a.close_presence_window = [](const shell::App& app) { presence::close_presence_window(app); };
  return a;
}

}  // namespace

MutedHintKind muted_hint_kind() {
  std::lock_guard lock(hint_mutex);
  return hint_kind;
}

void set_muted_hint_kind(MutedHintKind kind) {
  std::lock_guard lock(hint_mutex);
  hint_kind = kind;
}

LocalWindowActions& local_window_actions() {
  // Filled on the first call, once even if several threads arrive together. Later calls return the
  // same object.
  static LocalWindowActions actions = default_actions();
  return actions;
}

}  // namespace vornu::bridge
