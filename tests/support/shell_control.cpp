/*
 * Runs a headless shell application on a thread of its own and hands its results to the test's
 * thread. The constructor starts the thread and waits on a promise until the build has succeeded
 * or failed, then for the loop to run. Run events and the exit code cross between the threads
 * under one mutex, and the destructor ends the loop before joining.
 */
#include "support/shell_control.hpp"

#include <condition_variable>
#include <future>

#include "platform/shell/embedded.hpp"

namespace vornu::testing {

shell::AppContext shell_test_context(const shell::AssetTable* assets, json::Value plugins) {
  shell::AppContext ctx;
  ctx.product_name = "Vornu";
  ctx.identifier = "com.kestranlabs.vornu";
  ctx.version = "0.4.8";
  ctx.content_security_policy = "default-src 'self'; script-src 'self'";
  ctx.assets = assets;
  ctx.plugins = std::move(plugins);
  shell::builtin_acl(ctx.acl);
  return ctx;
}

ShellControl::ShellControl(shell::Builder builder, shell::AppContext context, shell::headless::Options options,
                           shell::RunEventHandler on_run_event) {
  std::promise<void> built;
  auto ready = built.get_future();
  // The builder, context, options and promise are captured by reference, so the constructor must
  // not return before the promise is set. `on_run_event` is copied because the loop uses it later.
  thread_ = std::thread([&, on_run_event] {
    auto app = shell::headless::build(std::move(builder), std::move(context), std::move(options));
    if (!app) {
      error_ = app.error();
      built.set_value();
      return;
    }
    app_ = (*app)->handle();
    control_ = shell::headless::control_of(**app);
    built.set_value();
    int code = (*app)->run([this, on_run_event](shell::App a, const shell::RunEvent& ev) {
      {
        std::lock_guard lock(m_);
        events_.push_back(ev.kind());
      }
      // Called with the mutex released, so the callback can itself call run_events(), which takes
      // the same lock.
      if (on_run_event) on_run_event(std::move(a), ev);
    });
    std::lock_guard lock(m_);
    exit_code_ = code;
    cv_.notify_all();
  });
  ready.wait();
  if (control_) control_->wait_running(std::chrono::seconds(10));
}

ShellControl::~ShellControl() {
  // A zero wait only polls: no exit code yet means the loop must be told to end, or the join would
  // block.
  if (app_ && !wait_exit(std::chrono::milliseconds(0))) {
    app_->exit(0);
  }
  if (thread_.joinable()) thread_.join();
}

shell::headless::InvokeOutcome ShellControl::invoke_as(std::string_view label, std::string_view url,
                                                       std::string_view command, json::Value args) {
  return control_->invoke(label, command, std::move(args), std::string(url));
}

std::optional<int> ShellControl::wait_exit(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, wait, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::vector<shell::RunEvent::Kind> ShellControl::run_events() const {
  std::lock_guard lock(m_);
  return events_;
}

}  // namespace vornu::testing
