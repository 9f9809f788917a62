#pragma once
// The long-lived background tasks started once at set-up, the resumption of unsent recordings
// by reason, the start-up task, desktop notices and the stop of a set-up meter.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/state.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::background {

using AppTask = std::function<rt::Task<void>(shell::App)>;

// The seven tasks in their order of start; the subsystems that own them fill the slots, and a
// slot left empty starts nothing.
struct BackgroundTasks {
  AppTask refresh_meetings;
  AppTask detection_tick;
  AppTask app_config;
  AppTask change_events;
  AppTask sleep_watch;
  AppTask periodic_resume;
  AppTask processed_notice;
  // One resumption pass with its reason ("periodic", "wake", "network back").
  std::function<rt::Task<void>(shell::App, std::string reason)> resume_uploads;
  // The start-up task's steps: the first page, then the recordings an earlier run left unsent.
  AppTask route;
  AppTask send_unsent_recordings;
};

// The table of this build, filled by the modules that provide the tasks.
BackgroundTasks& tasks();

// Spawns the seven tasks, each with its own handle of the application, and returns at once.
void start_background_tasks(const shell::App& app, const BackgroundTasks& table);
void start_background_tasks(const shell::App& app);

// Starts one resumption pass and returns at once; no check for one already running.
void resume_pending_uploads(const shell::App& app, std::string_view reason);

// Forever: 300 seconds, then a resumption with "periodic".
rt::Task<void> periodic_resume_task(shell::App app);

// The first page, then the unsent recordings.
rt::Task<void> startup_task(shell::App app);

// A notice titled "Vornu"; `show_notice` hands the failure back, the background one logs it
// ("cannot show a notification: {}").
shell::Result<> show_notice(const shell::App& app, std::string_view body);
void show_background_notice(const shell::App& app, std::string body);

// Stops a set-up meter on the blocking pool; completes once its thread has ended.
rt::Task<void> stop_meter(rt::Runtime& runtime, std::shared_ptr<capture::MeterSlot> slot);

}  // namespace vornu::background
