#pragma once
// How the program ends: the quit from the menus (asking first while recording), the run
// events of the shell's loop with the exit path, and the main window's close and focus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/shell/state.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::lifecycle {

struct QuitDialogTexts {
  std::string_view title, message, confirm, cancel;
};
QuitDialogTexts quit_dialog_texts(bool english);

struct QuitTimings {
  std::chrono::nanoseconds busy_deadline{std::chrono::seconds(300)};
  std::chrono::nanoseconds idle_captions{std::chrono::seconds(20)};
};

// What a quit uses; `ask` runs on the blocking pool and returns true only for the confirm
// button; `exit` asks the shell to exit with the code.
struct QuitPorts {
  state::AppState& app;
  rt::Runtime& runtime;
  std::function<bool(const shell::MessageDialog&)> ask;
  std::function<void(int)> exit;
  QuitTimings timings{};
};

// The quit flow: ask while recording, set `quitting`, stop with "quit" and wait for the upload
// (or give the captions their time), then exit with 0.
rt::Task<void> quit_app(QuitPorts ports);

// The same over the shell: its dialogs and its exit.
rt::Task<void> quit_app(shell::App app);
// Starts one quit task (every activation of the menu item, and the system's quit command).
void start_quit(const shell::App& app);

// Exit request: refused while the recorder is busy, unless a code was given or a quit is under
// way. Exit: the running session closed for shutdown, "exit", the log flushed, unsent log lines
// kept in "pending-upload.json".
void on_run_event(state::AppState* app, const shell::RunEvent& event);
void on_run_event(const shell::App& app, const shell::RunEvent& event);

// The exit path alone.
void exit_path(state::AppState* app);

// Window events: focus on the main window asks for a meetings refresh when the last one began
// 60 seconds ago or more; a close request of the main window hides it while there is work or
// a notice setting is on (telling the user once per case).
void on_window_event(shell::Window& window, const shell::WindowEvent& event);

struct CloseNotices {
  std::string_view keep_running, still_recording, still_uploading;
};
CloseNotices close_notice_texts(bool english);

}  // namespace vornu::lifecycle
