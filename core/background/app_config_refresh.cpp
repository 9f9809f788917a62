/*
 * Runs two endless loops: one fetches the app configuration, caches it and lets a running
 * recording follow it, the other calls the detection pass at a steady pace. They share no state,
 * and each takes its dependencies by value, so the coroutine owns them across suspensions.
 */
#include "core/background/app_config_refresh.hpp"

#include "core/api/app_config.hpp"
#include "core/base/log.hpp"

namespace vornu::background {
namespace {
constexpr std::string_view target = "vornu::background";
}

boost::asio::awaitable<void> app_config_pass(const AppConfigRefresh& deps) {
  // Starting from an error sends a missing client down the same path as a failed request: a log
  // line, with the cached record left as it was.
  std::expected<api::AppConfig, api::ApiError> config = std::unexpected(api::ApiError::not_signed_in());
  if (deps.client) {
    api::ApiCall call;
    call.method = api::ApiMethod::Get;
    call.path = "/api/app/config";
    call.accepted = {200};
    call.timeout = std::chrono::seconds(60);
    auto reply = co_await deps.client->api_send(std::move(call));
    if (reply)
      config = api::read_app_config(reply->body);
    else
      config = std::unexpected(reply.error());
  }
  if (config) {
    if (deps.cache) deps.cache->replace(std::move(*config));
    // The cache lock is released: captions read the new record themselves.
    if (deps.recording_session_id && deps.reapply_captions)
      if (auto id = deps.recording_session_id()) deps.reapply_captions(*id);
  } else {
    log::info(target, "app config not updated: {}", api::api_error_fmt(config.error()));
  }
  // Reached after a failure too.
  if (deps.open_update_page) deps.open_update_page();
}

boost::asio::awaitable<void> app_config_task(AppConfigRefresh deps) {
  for (;;) {
    co_await app_config_pass(deps);
    // The period runs from the end of a pass, so a pass of 40 s starts the next one 1,840 s after
    // its own start.
    co_await deps.sleep(app_config_period);
  }
}

MonoTime next_detection_tick(MonoTime due, MonoTime fired) {
  // A tick due at 10 s that fired at 13 s puts the next at 15 s, not 12 s.
  return (fired > due ? fired : due) + detection_tick_period;
}

boost::asio::awaitable<void> detection_tick_task(DetectionTick deps) {
  MonoTime due = deps.now();
  for (;;) {
    co_await deps.sleep_until(due);  // at once when due already; a turn for the other tasks
    // Read before the pass, so the time the pass takes is not added to the period.
    const MonoTime fired = deps.now();
    if (deps.pass) deps.pass();
    due = next_detection_tick(due, fired);
  }
}

}  // namespace vornu::background
