#pragma once
// The long poll on the service's change-event feed: asks for a meetings refresh when an answer
// names a kind of change, and for a resumption of unsent uploads when the service is back.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/base/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::background {

struct ChangeEvents {
  std::uint64_t cursor = 0;
  std::vector<std::string> kinds;
};

inline constexpr std::uint32_t change_events_wait_sec = 25;
// The least time from one request's start to the next after an answer: the service's wait
// paces the poll, and one that answers at once must not make it spin.
inline constexpr rt::Duration change_events_min_spacing = std::chrono::seconds(1);

// One request of the feed. Without a cursor the plain "/api/events"; the wait is capped at 25.
boost::asio::awaitable<std::expected<ChangeEvents, api::ApiError>> api_change_events(
    api::ApiClient& client, std::optional<std::uint64_t> cursor, std::uint32_t wait_sec);

// Reads an answer body; UnexpectedResponse "change events" unless "cursor" is a non-negative integer.
std::expected<ChangeEvents, api::ApiError> read_change_events(std::string_view body);

using SleepFn = std::function<rt::Task<void>(rt::Duration)>;

struct ChangeEventsTask {
  std::shared_ptr<api::ApiClient> client;
  std::function<void(std::string_view reason)> resume_pending_uploads;
  std::function<void()> request_refresh;
  SleepFn sleep = rt::sleep_for;  // the back-off after a failure
  // The pause that keeps answers change_events_min_spacing apart, on the clock `now`.
  SleepFn pace = rt::sleep_for;
  std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// The kinds as the log line names them: joined by ",", each cut to 120 characters, the list to
// about 2,000 bytes.
std::string kinds_for_log(const std::vector<std::string>& kinds);

// Never returns (until cancelled).
boost::asio::awaitable<void> change_events_task(ChangeEventsTask deps);

// The delay after one more failure: 5 s first, then doubled up to 60 s.
rt::Duration next_backoff(std::optional<rt::Duration> previous);

}  // namespace vornu::background
