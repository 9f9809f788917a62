/*
 * Links the page's prompt commands to the detection code's prompt functions and ends a recording
 * from its automatic-start notice. Accepting runs as a separate task, dismissing runs before the
 * reply, and stopping first takes the pending notice out of the detection state, then closes the
 * prompt windows and stops the session.
 */
#include "app/bridge/prompts.hpp"

#include "app/bridge/families.hpp"
#include "app/bridge/recording.hpp"
#include "app/detection/prompt.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/services.hpp"
#include "core/api/server.hpp"
#include "core/recorder/stop.hpp"

namespace vornu::bridge {
// The reply goes out without waiting for the task, so it says nothing of how the acceptance went.
rt::Task<Reply> accept_prompt_command(Call& call, const Args& args) {
  spawn(call, "prompt-accept", prompt_accept_task(call.app, args.text("id")));
  co_return null_reply();
}

rt::Task<Reply> dismiss_prompt_command(Call& call, const Args& args) {
  dismiss_prompt(call.app, args.text("id"));
  co_return null_reply();
}

void mark_app_opened(const shell::App& app) {
  if (auto d = app ? app->try_state<state::Detection>() : nullptr) d->mark_app_opened();
}

void close_prompt_windows(const shell::App& app) { prompt::close_prompt_windows(app); }

// Takes its arguments by value and moves them on, because the task can outlive the caller.
rt::Task<void> prompt_accept_task(shell::App app, std::string id) { return prompt::accept_prompt(std::move(app), std::move(id)); }

void dismiss_prompt(const shell::App& app, const std::string& id) { prompt::dismiss_prompt(app, id); }

rt::Task<void> prompt_stop_task(shell::App app, std::string id) {
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!d) co_return;
  // The check and the removal happen in one with_state call, so a second stop for the same notice
  // finds nothing and ends at once. A stale id or a prompt without auto_start is left in place.
  bool taken = d->with_state([&](DetectionState& s) {
    if (!s.pending_prompt || s.pending_prompt->id != id || !s.pending_prompt->auto_start) return false;
    // Moved out before the reset, as the meeting is still read below.
    auto notice = std::move(*s.pending_prompt);
    s.pending_prompt.reset();
    // A meeting is marked as seen only if its id is a UUID; without a clock the time passed is the
    // default UtcTime.
    if (notice.meeting && api::is_uuid_text(notice.meeting->id))
      (void)mark_meeting_seen(s, notice.meeting->id, s.clock ? s.clock->utc_now() : UtcTime{}, true);
    return true;
  });
  if (!taken) co_return;
  close_prompt_windows(app);
  auto st = app->try_state<state::AppState>();
  // Awaited after with_state has returned, so the detection state is not held while the session
  // stops.
  if (st && st->recorder) co_await stop_current_session(st->recorder, StopTrigger::AutoNotice);
}

std::vector<Command> prompt_commands() {
  return {
      {"bridge_accept_prompt", Gate::ServerPage, {{"id", ArgKind::Text}}, accept_prompt_command},
      {"bridge_dismiss_prompt", Gate::ServerPage, {{"id", ArgKind::Text}}, dismiss_prompt_command},
  };
}

}  // namespace vornu::bridge
