/*
 * Turns the page's start and stop, and a start resumed after consent, into calls on the recorder.
 * The two page commands spawn a background task and reply null at once, so the reply does not tell
 * whether a recording began. Both kinds of start run through start_recording, and one refused for
 * missing consent is parked in pending_start under its mutex. take_pending_start empties that
 * slot, and consent_start_task replays what it held.
 */
#include "app/bridge/recording.hpp"

#include "app/bridge/families.hpp"

#include "app/shell/background.hpp"
#include "app/windows/main_window.hpp"
#include "app/strings/user_texts.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"

namespace vornu::bridge {
namespace {

std::shared_ptr<state::AppState> state_of(const shell::App& app) {
  return app ? app->try_state<state::AppState>() : nullptr;
}

// Only a refusal carries a reason and only a failure carries details; for the other kinds those
// fields keep their defaults and mean nothing.
StartOutcome from_recorder(const vornu::StartOutcome& o) {
  switch (o.kind) {
    case vornu::StartOutcome::Kind::Started:
      return {StartOutcome::Kind::Started};
    case vornu::StartOutcome::Kind::AlreadyActive:
      return {StartOutcome::Kind::AlreadyStarting};
    case vornu::StartOutcome::Kind::NotAllowed:
      return {StartOutcome::Kind::Refused, o.refusal};
    case vornu::StartOutcome::Kind::Failed:
      return {StartOutcome::Kind::Failed, {}, o.failure};
  }
  return {StartOutcome::Kind::Failed};
}

// The runtime is only borrowed, so the caller must keep it alive until both stops have finished. A
// meter the app does not hold is skipped.
rt::Task<void> stop_meters(shell::App app, rt::Runtime& runtime) {
  // The microphone's meter first, then the computer audio's; each until its thread has ended.
  if (auto mic = app->try_state<state::Meter>()) co_await background::stop_meter(runtime, mic->slot);
  if (auto sys = app->try_state<state::SystemAudioMeter>()) co_await background::stop_meter(runtime, sys->slot);
}

void act_on_refusal(const shell::App& app, state::AppState& st, StartRefusal refusal,
                    const std::optional<std::string>& meeting, const std::optional<url::Url>& page,
                    StartTrigger trigger) {
  switch (refusal) {
    case StartRefusal::UpdateRequired:
      window::show_main_window(app);
      window::open_local_page(app, window::LocalPage::Update);
      break;
    case StartRefusal::SignedOut: {
      window::show_main_window(app);
      auto u = url::Url::parse(api::onboarding_url(st.server_url, false, st.english() ? "en" : "ja"));
      window::open_server_page(app, u ? std::optional<url::Url>(*u) : std::nullopt);
      break;
    }
    case StartRefusal::ConsentNeeded:
      {
        // A later refused start overwrites an earlier one. The lock ends with this block, before
        // the window calls.
        std::lock_guard lock(st.pending_start_mutex);
        auto d = app->try_state<state::Detection>();
        // detection_gate_flags reads the same clock and counts a parked start as busy while it is
        // under 600 whole seconds old.
        auto now = d ? d->clock()->monotonic_now() : std::chrono::steady_clock::now();  // detection ages it
        st.pending_start = state::PendingStart{meeting, page, now, trigger};
      }
      window::show_main_window(app);
      window::open_local_page(app, window::LocalPage::Consent);
      break;
    case StartRefusal::InvalidMeeting:
      log::warn(log_target, "start refused: {}", start_refusal_text(st.english(), refusal));
      break;
  }
}

rt::Task<void> bridge_start_task(shell::App app, std::optional<std::string> meeting, std::optional<url::Url> page) {
  (void)co_await start_recording(std::move(app), std::move(meeting), std::move(page), false, StartTrigger::Manual);
}

rt::Task<void> bridge_stop_task(std::shared_ptr<Recorder> recorder) {
  if (recorder) co_await stop_recording(std::move(recorder));
}

rt::Task<Reply> bridge_start(Call& call, const Args& args) {
  // The task gets its own meeting id and page address, so it needs nothing from the call once the
  // reply is out.
  spawn(call, "bridge-start", bridge_start_task(call.app, args.optional_text("meetingId"), call.page_url()));
  co_return null_reply();
}

rt::Task<Reply> bridge_stop(Call& call, const Args&) {
  spawn(call, "bridge-stop", bridge_stop_task(call.state->recorder));
  co_return null_reply();
}

}  // namespace

std::string_view start_refusal_text(bool english, StartRefusal refusal) {
  return strings::start_refusal_text(english, refusal);
}

rt::Task<StartOutcome> start_recording(shell::App app, std::optional<std::string> meeting, std::optional<url::Url> page,
                                       bool tour, StartTrigger trigger) {
  auto st = state_of(app);
  if (!st || !st->runtime) co_return StartOutcome{StartOutcome::Kind::Failed};
  if (auto d = app->try_state<state::Detection>()) {
    // The stamp makes detection_gate_flags report busy for the next 10 seconds, even before the
    // recorder itself reports a recording. The lock is released before the first co_await.
    auto now = d->clock()->monotonic_now();
    std::lock_guard lock(d->start_request_mutex);
    d->last_start_request = now;
  }
  co_await stop_meters(app, *st->runtime);
  if (!st->recorder) co_return StartOutcome{StartOutcome::Kind::Failed};
  // The recorder keeps the one-start guard, the "already starting" line, the failure line and
  // the last start failure under its own lock.
  auto outcome = from_recorder(co_await start_session(st->recorder, meeting, trigger, tour));
  // meeting and page are not moved away above, because a refusal for consent has to store them.
  if (outcome.kind == StartOutcome::Kind::Refused) act_on_refusal(app, *st, outcome.refusal, meeting, page, trigger);
  co_return outcome;
}

std::optional<state::PendingStart> take_pending_start(state::AppState& st) {
  std::lock_guard lock(st.pending_start_mutex);
  auto taken = std::move(st.pending_start);
  // Moving out of an optional leaves it engaged, so without this reset a second caller would
  // receive a hollow start.
  st.pending_start.reset();
  return taken;
}

// A replay goes through the whole start again, so one that still lacks consent is parked anew with
// a fresh time.
rt::Task<void> consent_start_task(shell::App app, state::PendingStart start) {
  (void)co_await start_recording(std::move(app), std::move(start.meeting), std::move(start.page), false,
                                 start.trigger);
}

std::vector<Command> recording_commands() {
  return {
      {"bridge_start", Gate::ServerPage, {{"meetingId", ArgKind::OptionalText}}, bridge_start},
      {"bridge_stop", Gate::ServerPage, {}, bridge_stop},
  };
}

}  // namespace vornu::bridge
