/*
 * Gives the bridge commands one process-wide table of window actions, so that they call through
 * replaceable functions. The table is filled with defaults on first use and handed out by mutable
 * reference, without a lock. The kind of muted hint is kept beside it under a mutex of its own,
 * and closing the hint resets that kind.
 */
#include "app/bridge/local_windows.hpp"

#include <mutex>

#include "app/meeting_links.hpp"
#include "app/prompt.hpp"

namespace vornu::bridge {
namespace {

std::mutex hint_mutex;
MutedHintKind hint_kind = MutedHintKind::None;  // under hint_mutex

// A missing app or window means there is nothing to close, and the result of destroy is dropped on
// purpose.
void destroy_window(const shell::App& app, std::string_view label) {
  if (!app) return;
  if (auto w = app->window(label)) (void)w->destroy();
}

LocalWindowActions default_actions() {
  LocalWindowActions a;
  a.reload_prompt_windows = [](const shell::App& app) { prompt::reload_prompt_windows(app); };
  a.open_meeting_link = [](const shell::App& app, const MeetingLink& link) { app::open_meeting_link(app, link); };
  a.place_window_beside_meeting = [](const shell::App& app, const std::optional<std::string>& meeting_id) {
    prompt::place_window_beside_meeting(app, meeting_id);
  };
  a.close_muted_hint = [](const shell::App& app) {
    // The kind is cleared first, so a reader that looks while the window is going already sees
    // None. The lock is released again before destroy_window runs.
    set_muted_hint_kind(MutedHintKind::None);
    destroy_window(app, "muted-hint");
  };
  a.close_presence_window = [](const shell::App& app) { destroy_window(app, "presence"); };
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
  static LocalWindowActions actions = default_actions();
  return actions;
}

}  // namespace vornu::bridge
