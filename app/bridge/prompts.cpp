#include "app/bridge/prompts.hpp"

#include "app/bridge/families.hpp"
#include "app/bridge/recording.hpp"
#include "app/main_window.hpp"
#include "app/services.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"

namespace vornu::bridge {
namespace {

constexpr std::string_view prompt_target = "vornu::prompt";

struct Taken {
  bool from_mic = false;
  std::optional<std::string> meeting_id;
};

// Takes the pending prompt when its id is `id` byte for byte and `want` accepts it.
template <class Want>
std::optional<PendingPrompt> take_prompt(const shell::App& app, const std::string& id, Want want) {
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!d) return std::nullopt;
  return d->with_state([&](DetectionState& s) -> std::optional<PendingPrompt> {
    if (!s.pending_prompt || s.pending_prompt->id != id || !want(*s.pending_prompt)) return std::nullopt;
    auto taken = std::move(s.pending_prompt);
    s.pending_prompt.reset();
    return taken;
  });
}

rt::Task<void> start_prompted_recording(shell::App app, std::optional<std::string> meeting, StartTrigger trigger) {
  auto st = app->try_state<state::AppState>();
  if (!st) co_return;
  std::optional<url::Url> page;
  if (meeting)
    if (auto u = url::Url::parse(st->server_url + "/meetings/" + *meeting)) page = *u;
  auto outcome = co_await start_recording(app, meeting, page, false, trigger);
  switch (outcome.kind) {
    case StartOutcome::Kind::Started:
      window::show_main_window(app);
      window::open_server_page(app, page);
      break;
    case StartOutcome::Kind::Refused:
      (void)app->notifications().show("Vornu", start_refusal_text(st->english(), outcome.refusal));
      break;
    case StartOutcome::Kind::Failed:
      if (outcome.failure) {
        auto text = app::failure_text() ? app::failure_text()(*outcome.failure, st->english())
                                        : session_failure_fmt(*outcome.failure);
        (void)app->notifications().show("Vornu", text);
      }
      break;
    case StartOutcome::Kind::AlreadyStarting:
      break;
  }
}

rt::Task<Reply> accept(Call& call, const Args& args) {
  spawn(call, "prompt-accept", prompt_accept_task(call.app, args.text("id")));
  co_return null_reply();
}

rt::Task<Reply> dismiss(Call& call, const Args& args) {
  dismiss_prompt(call.app, args.text("id"));
  co_return null_reply();
}

}  // namespace

void mark_app_opened(const shell::App& app) {
  if (auto d = app ? app->try_state<state::Detection>() : nullptr) {
    std::lock_guard lock(d->last_action_mutex);
    d->last_action = std::chrono::steady_clock::now();
  }
}

void close_prompt_windows(const shell::App& app) {
  if (!app) return;
  for (const auto& label : app->window_labels())
    if (label.starts_with("prompt-"))
      if (auto w = app->window(label)) (void)w->close();
}

rt::Task<void> prompt_accept_task(shell::App app, std::string id) {
  mark_app_opened(app);
  auto taken = take_prompt(app, id, [](const PendingPrompt& p) { return !p.auto_start; });
  if (!taken) {
    log::info(prompt_target, "meeting detection: accept ignored, the prompt is no longer open");
    co_return;
  }
  close_prompt_windows(app);
  std::optional<std::string> meeting;
  if (taken->meeting) meeting = taken->meeting->id;
  co_await start_prompted_recording(app, meeting, taken->from_mic ? StartTrigger::Mic : StartTrigger::Calendar);
}

void dismiss_prompt(const shell::App& app, const std::string& id) {
  mark_app_opened(app);
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  // A question's meeting is marked seen and spent under the detection lock, with the clearing.
  bool cleared = d && d->with_state([&](DetectionState& s) { return clear_pending_prompt(s, id); });
  if (cleared) close_prompt_windows(app);
}

rt::Task<void> prompt_stop_task(shell::App app, std::string id) {
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!d) co_return;
  bool taken = d->with_state([&](DetectionState& s) {
    if (!s.pending_prompt || s.pending_prompt->id != id || !s.pending_prompt->auto_start) return false;
    auto notice = std::move(*s.pending_prompt);
    s.pending_prompt.reset();
    if (notice.meeting && api::is_uuid_text(notice.meeting->id))
      (void)mark_meeting_seen(s, notice.meeting->id, s.clock ? s.clock->utc_now() : UtcTime{}, true);
    return true;
  });
  if (!taken) co_return;
  close_prompt_windows(app);
  auto st = app->try_state<state::AppState>();
  if (st && st->recorder) co_await stop_current_session(st->recorder, StopTrigger::AutoNotice);
}

std::vector<Command> prompt_commands() {
  return {
      {"bridge_accept_prompt", Gate::ServerPage, {{"id", ArgKind::Text}}, accept},
      {"bridge_dismiss_prompt", Gate::ServerPage, {{"id", ArgKind::Text}}, dismiss},
  };
}

}  // namespace vornu::bridge
