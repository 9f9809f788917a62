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
#include "core/runtime/runtime.hpp"

namespace vornu::background {

struct ChangeEvents {
  std::uint64_t cursor = 0;
  std::vector<std::string> kinds;
};

inline constexpr std::uint32_t change_events_wait_sec = 25;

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
  SleepFn sleep = rt::sleep_for;
};

// Never returns (until cancelled).
boost::asio::awaitable<void> change_events_task(ChangeEventsTask deps);

// The delay after one more failure: 5 s first, then doubled up to 60 s.
rt::Duration next_backoff(std::optional<rt::Duration> previous);

}  // namespace vornu::background
