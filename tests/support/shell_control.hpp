#pragma once
// Drives a headless shell application in tests: builds it and runs its loop on a thread of its
// own (the application's main thread), then acts on it through the control surface.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "support/eventually.hpp"

namespace vornu::testing {

// A context with the program's built-in permission table, the given pages and plugin settings.
shell::AppContext shell_test_context(const shell::AssetTable* assets = nullptr, json::Value plugins = {});

class ShellControl {
 public:
  // Builds (setup included) and runs on the shell's own main thread. `on_run_event` sees
  // every run event after they are recorded.
  ShellControl(shell::Builder builder, shell::AppContext context, shell::headless::Options options,
               shell::RunEventHandler on_run_event = {});
  ~ShellControl();  // exits the application if it still runs, and joins its thread

  // Whether build succeeded; else the build error.
  bool built() const { return !error_.has_value(); }
  const std::optional<shell::BuildError>& build_error() const { return error_; }
  shell::App app() const { return app_; }
  shell::headless::Control& operator*() const { return *control_; }
  shell::headless::Control* operator->() const { return control_.get(); }

  // Acts as the page `url` in window `label` and calls `command`.
  shell::headless::InvokeOutcome invoke_as(std::string_view label, std::string_view url, std::string_view command,
                                           json::Value args = json::Value(json::Object{}));

  // The exit code once the loop has ended within `wait`.
  std::optional<int> wait_exit(std::chrono::milliseconds wait);
  std::vector<shell::RunEvent::Kind> run_events() const;

 private:
  std::thread thread_;
  shell::App app_;
  std::shared_ptr<shell::headless::Control> control_;
  std::optional<shell::BuildError> error_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> exit_code_;
  std::vector<shell::RunEvent::Kind> events_;
};

}  // namespace vornu::testing
