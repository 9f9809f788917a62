#pragma once
// The app-configuration refresh (at once, then every 1,800 seconds) and the detection tick
// (every 2 seconds, missed ticks delayed, never made up).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/client.hpp"
#include "core/api/server.hpp"
#include "core/base/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::background {

inline constexpr rt::Duration app_config_period = std::chrono::seconds(1800);
inline constexpr rt::Duration detection_tick_period = std::chrono::seconds(2);

struct AppConfigRefresh {
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<api::AppConfigCache> cache;
  // The session being recorded, none when nothing records.
  std::function<std::optional<std::string>()> recording_session_id;
  // Has the running recording's captions follow the configuration just cached.
  std::function<void(const std::string& session_id)> reapply_captions;
  std::function<void()> open_update_page;
  std::function<rt::Task<void>(rt::Duration)> sleep = rt::sleep_for;
};

// One pass: GET "/api/app/config", cache it (or log why not), re-apply captions, update page.
boost::asio::awaitable<void> app_config_pass(const AppConfigRefresh& deps);
// Never returns (until cancelled).
boost::asio::awaitable<void> app_config_task(AppConfigRefresh deps);

struct DetectionTick {
  std::function<MonoTime()> now;
  std::function<rt::Task<void>(MonoTime)> sleep_until;
  // One detection pass; it awaits nothing, so passes never overlap.
  std::function<void()> pass;
};

// When the tick after one that was due at `due` and fired at `fired` is due: one period after
// `due`, or after `fired` when that tick came late.
MonoTime next_detection_tick(MonoTime due, MonoTime fired);

// Never returns (until cancelled): the first pass at once.
boost::asio::awaitable<void> detection_tick_task(DetectionTick deps);

}  // namespace vornu::background
