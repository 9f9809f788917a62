/*
 * Spawns coroutines on the runtime held in the application state, taking them from one
 * process-wide table of slots. The slots have to be filled before start_background_tasks runs,
 * because it looks at each once and skips the empty ones. The upload slot is instead read at each
 * request, and the periodic loop comes back through that same request, so each pass is a task of
 * its own.
 */
#include "app/shell/background.hpp"

#include "app/windows/main_window.hpp"
#include "core/background/resume.hpp"
#include "core/base/log.hpp"

namespace vornu::background {
namespace {

// Null while the application or its state does not exist; callers then start nothing and report
// nothing.
rt::Runtime* runtime_of(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  return st ? st->runtime : nullptr;
}

}  // namespace

BackgroundTasks& tasks() {
  // The lambda selects the overload that takes the application; the bare name would be ambiguous
  // beside the one taking PeriodicResume.
  static BackgroundTasks table{.periodic_resume = [](shell::App app) { return periodic_resume_task(std::move(app)); },
                               .route = window::route};
  return table;
}

void start_background_tasks(const shell::App& app, const BackgroundTasks& t) {
  auto* runtime = runtime_of(app);
  if (!runtime) return;
  const std::pair<std::string_view, const AppTask*> order[] = {
      {"refresh-meetings", &t.refresh_meetings}, {"detection-tick", &t.detection_tick},
      {"app-config", &t.app_config},             {"change-events", &t.change_events},
      {"sleep-watch", &t.sleep_watch},           {"periodic-resume", &t.periodic_resume},
      {"processed-notice", &t.processed_notice},
  };
  for (const auto& [name, task] : order)
    if (*task) runtime->spawn(std::string(name), (*task)(app));
}

void start_background_tasks(const shell::App& app) { start_background_tasks(app, tasks()); }

void resume_pending_uploads(const shell::App& app, std::string_view reason) {
  auto* runtime = runtime_of(app);
  const auto& resume = tasks().resume_uploads;
  if (!runtime || !resume) return;
  // The reason is copied because the task can run after the caller's view has ended.
  runtime->spawn("resume-uploads", resume(app, std::string(reason)));
}

rt::Task<void> periodic_resume_task(shell::App app) {
  PeriodicResume deps;
  deps.resume_pending_uploads = [app](std::string_view reason) { resume_pending_uploads(app, reason); };
  auto every_five_minutes = background::periodic_resume_task(std::move(deps));
  co_await std::move(every_five_minutes);
}

// The table is static, so the reference stays valid across the suspensions. Sending starts only
// once the first page's task has completed.
rt::Task<void> startup_task(shell::App app) {
  const auto& t = tasks();
  if (t.route) {
    auto route = t.route(app);
    co_await std::move(route);
  }
  if (t.send_unsent_recordings) {
    auto send = t.send_unsent_recordings(app);
    co_await std::move(send);
  }
}

shell::Result<> show_notice(const shell::App& app, std::string_view body) {
  return app->notifications().show("Vornu", body);
}

void show_background_notice(const shell::App& app, std::string body) {
  if (auto shown = show_notice(app, body); !shown)
    log::warn("vornu::background", "cannot show a notification: {}", shown.error());
}

rt::Task<void> stop_meter(rt::Runtime& runtime, std::shared_ptr<capture::MeterSlot> slot) {
  if (!slot) co_return;
  try {
    // The job holds its own share of the slot, which keeps it alive while the blocking stop runs.
    auto job = [slot] { capture::stop_meter(*slot); };
    co_await runtime.run_blocking(std::move(job));
  } catch (...) {
    // stop_meter completes either way
  }
}

}  // namespace vornu::background
