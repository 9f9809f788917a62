/*
 * Keeps one request at a time open on the change-event feed and turns the answers into callbacks.
 * The task passes the cursor of the last answer into the next request, so the feed continues from
 * there. A failure leads to a growing back-off, and the first answer after it resumes the pending
 * uploads. Answers that name no kind only move the cursor on.
 */
#include "core/background/change_events.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::background {
namespace {
constexpr std::string_view target = "vornu::background";
}

std::expected<ChangeEvents, api::ApiError> read_change_events(std::string_view body) {
  auto bad = [] { return std::unexpected(api::ApiError::unexpected("change events")); };
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return bad();
  const json::Value* cursor = doc->find_first("cursor");
  if (!cursor || !cursor->is_number()) return bad();
  auto n = cursor->as_number().to_u64();
  if (!n) return bad();
  ChangeEvents out;
  out.cursor = *n;
  // The kinds are optional, unlike the cursor: a missing or non-array value leaves the list empty,
  // and entries that are not strings are skipped.
  if (const json::Value* kinds = doc->find_first("kinds"); kinds && kinds->is_array())
    for (const auto& k : kinds->as_array())
      if (k.is_string()) out.kinds.push_back(k.as_string());
  return out;
}

boost::asio::awaitable<std::expected<ChangeEvents, api::ApiError>> api_change_events(
    api::ApiClient& client, std::optional<std::uint64_t> cursor, std::uint32_t wait_sec) {
  // Capping first also keeps the addition for the timeout below from wrapping around.
  if (wait_sec > change_events_wait_sec) wait_sec = change_events_wait_sec;
  api::ApiCall call;
  call.method = api::ApiMethod::Get;
  call.path = cursor ? fmt::format("/api/events?since={}&wait={}", *cursor, wait_sec) : std::string("/api/events");
  call.accepted = {200};
  // The client has to outlast the wait it asks for: with 25 s requested it gives up after 45 s.
  call.timeout = std::chrono::seconds(wait_sec + 20);
  auto answer = co_await client.api_send_timed(std::move(call));
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_change_events(answer->body);
}

std::string kinds_for_log(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    // Tested before an entry is added, so the text may pass 2,000 bytes by one comma and one cut
    // entry.
    if (out.size() >= 2000) break;
    if (!out.empty()) out += ',';
    out += text::utf8_cut(k, 120);
  }
  return out;
}

rt::Duration next_backoff(std::optional<rt::Duration> previous) {
  if (!previous) return std::chrono::seconds(5);
  // Repeated failures give 5, 10, 20, 40 and then 60 s, since 80 is cut to the limit.
  rt::Duration d = *previous * 2;
  if (d > std::chrono::seconds(60)) d = std::chrono::seconds(60);
  return d;
}

boost::asio::awaitable<void> change_events_task(ChangeEventsTask deps) {
  // Empty until the first answer, and kept through failures so that a retry asks from the same
  // point.
  std::optional<std::uint64_t> cursor;
  std::optional<rt::Duration> backoff;
  for (;;) {
    const MonoTime started = deps.now();
    auto answer = co_await api_change_events(*deps.client, cursor, change_events_wait_sec);
    if (answer) {
      cursor = answer->cursor;
      // A set back-off means the previous request failed, so this test must precede the reset.
      if (backoff && deps.resume_pending_uploads) deps.resume_pending_uploads("network back");
      backoff.reset();
      if (!answer->kinds.empty()) {
        log::info(target, "meeting detection: refreshing the upcoming meetings (push: {})",
                  kinds_for_log(answer->kinds));
        if (deps.request_refresh) deps.request_refresh();
      }
      // Measured from the start of the request: an answer after 0.3 s is followed by a pause of
      // 0.7 s, one after 25 s by none.
      const rt::Duration took = deps.now() - started;
      if (took < change_events_min_spacing) {
        const rt::Duration rest = change_events_min_spacing - took;
        co_await deps.pace(rest);
      }
      continue;
    }
    // Taken before the back-off is set, so a run of failures is logged at most once, and not at
    // all when its first failure is being signed out.
    bool first = !backoff;
    backoff = next_backoff(backoff);
    if (first && api::classify_api_error(answer.error()).kind != api::ServerFailure::Kind::SignedOut)
      log::info(target, "change events: not reachable ({}); retrying in {}s", api::api_error_fmt(answer.error()),
                std::chrono::duration_cast<std::chrono::seconds>(*backoff).count());
    co_await deps.sleep(*backoff);
  }
}

}  // namespace vornu::background
