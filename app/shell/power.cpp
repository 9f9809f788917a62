/*
 * Stops a running recording when the system goes to sleep. watch_suspend registers a power
 * callback that looks up the application's state and calls on_suspend, which spawns the stop on
 * the runtime and blocks the notifying thread until it is done or the limit has passed. A timeout
 * only ends the waiting, not the task.
 */
#include "app/shell/power.hpp"

#include "core/base/log.hpp"

namespace vornu::power {
namespace {

constexpr std::string_view target = "vornu::power";

// The application cell: written once per application, before the registration.
struct SuspendWatch {
  std::weak_ptr<shell::AppHandle> app;
};

// The recorder is taken by value, so the coroutine keeps it alive after on_suspend has given up
// waiting.
rt::Task<void> suspend_stop_task(std::shared_ptr<state::RecorderLink> recorder) {
  auto stop = recorder->stop_current_session(api::StopTrigger::Sleep);
  co_await std::move(stop);
}

}  // namespace

rt::TaskHandle spawn_suspend_stop(rt::Runtime& runtime, std::shared_ptr<state::RecorderLink> recorder) {
  return runtime.spawn("suspend-stop", suspend_stop_task(std::move(recorder)));
}

bool suspend_stop_wait(const rt::TaskHandle& task, std::chrono::nanoseconds limit) {
  return task.wait_blocking(limit);
}

void on_suspend(state::AppState* app, shell::PowerEvent event, std::chrono::nanoseconds limit) {
  if (event != shell::PowerEvent::Suspend || !app || !app->recorder_link || !app->runtime) return;
  // Without a recording session there is nothing to stop, and the suspend is not delayed.
  if (!app->recorder_link->recording_session_id()) return;
  log::info(target, "system suspend while recording: stopping the recording (sleep)");
  auto task = spawn_suspend_stop(*app->runtime, app->recorder_link);
  if (!suspend_stop_wait(task, limit))
    log::warn(target, "system suspend: the stop did not finish in {}s; it goes on after wake",
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

void watch_suspend(const shell::App& app) {
  auto cell = std::make_shared<SuspendWatch>(SuspendWatch{app});
  // A second call for the same application ends here, before another callback is registered.
  if (!app->manage<SuspendWatch>(cell)) return;
  // A weak pointer, so that the registered callback does not keep the application alive.
  std::weak_ptr<shell::AppHandle> weak = app;
  auto registered = app->power().watch([weak](shell::PowerEvent event) {
    try {
      auto a = weak.lock();
      if (!a) return;
      auto st = a->try_state<state::AppState>();
      on_suspend(st.get(), event);
    } catch (const std::exception& e) {
      log::error(target, "suspend notification failed: {}", e.what());
    } catch (...) {
      log::error(target, "suspend notification failed");
    }
  });
  if (registered)
    log::info("vornu::power::imp", "watching for system suspend");
  else
    log::warn("vornu::power::imp", "cannot watch for system suspend (error {}); a recording stays open across sleep",
              registered.error());
}

}  // namespace vornu::power
