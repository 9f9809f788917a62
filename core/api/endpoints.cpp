/*
 * Wraps single service endpoints: creating a meeting, asking for a recording's status or retry,
 * and listing upcoming meetings. Each call goes through ApiClient, passes its errors on unchanged
 * and, where the reply matters, checks the body before returning typed data. Required members that
 * are missing or malformed fail the call, while optional ones are dropped. The upcoming-meetings
 * call also carries the account preferences, so it takes a snapshot before the request and hands
 * the service's state to the preferences sync afterwards.
 */
#include "core/api/endpoints.hpp"

#include <fmt/format.h>

#include "core/api/server.hpp"
#include "core/base/text.hpp"

namespace vornu::api {

// A member of another type counts as absent. With duplicate keys the last one wins:
// {"id":"a","id":"b"} gives "b".
std::optional<std::string> json_str_field(const json::Value& object, std::string_view key) {
  const auto* v = object.find_last(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

boost::asio::awaitable<std::expected<std::string, ApiError>> api_create_meeting(std::shared_ptr<ApiClient> client,
                                                                                std::string title) {
  json::Value body(json::Object{{"title", std::move(title)}});
  std::vector<std::uint16_t> accepted{200, 201};
  auto answer = co_await client->api_send_json(ApiMethod::Post, "/api/meetings", body, std::move(accepted));
  // Once the service has answered 200 or 201, an error from the checks below does not mean that no
  // meeting was created.
  if (!answer) co_return std::unexpected(answer.error());
  auto obj = json_object_body(answer->body);
  if (!obj) co_return std::unexpected(obj.error());
  auto id = json_str_field(*obj, "id");
  if (!id || !is_uuid_text(*id)) co_return std::unexpected(ApiError::unexpected("meeting id"));
  co_return *id;
}

boost::asio::awaitable<std::expected<RecordingStatus, ApiError>> api_recording_status(
    std::shared_ptr<ApiClient> client, std::string session_id, std::chrono::nanoseconds timeout) {
  // The id goes into the path unescaped, so this test also keeps slashes and query characters out
  // of it.
  if (!is_uuid_text(session_id)) co_return std::unexpected(ApiError::unexpected("session id is not a UUID"));
  ApiCall call;
  call.path = fmt::format("/api/recordings/{}", session_id);
  call.timeout = timeout;
  auto answer = co_await client->api_send_timed(std::move(call));
  if (!answer) co_return std::unexpected(answer.error());
  auto obj = json_object_body(answer->body);
  if (!obj) co_return std::unexpected(obj.error());
  RecordingStatus s;
  // Read leniently: if the member is absent or not an object, s.received keeps its default, and
  // tracks with an unknown name or a non-array value are skipped. Within a track only numbers that
  // fit 32 unsigned bits are kept, so [1,"2",3] gives 1 and 3. An empty array still makes an entry
  // for its track.
  if (const auto* rec = obj->find_last("received"); rec && rec->is_object()) {
    std::map<Track, std::vector<std::uint32_t>> received;
    for (const auto& m : rec->as_object()) {
      auto track = parse_track_word(m.key);
      if (!track || !m.value.is_array()) continue;
      std::vector<std::uint32_t> numbers;
      for (const auto& e : m.value.as_array())
        if (e.is_number())
          if (auto n = e.as_number().to_u32()) numbers.push_back(*n);
      received[*track] = std::move(numbers);
    }
    s.received = std::move(received);
  }
  auto status = json_str_field(*obj, "status");
  // The one member the reply must have; all others may be missing.
  if (!status) co_return std::unexpected(ApiError::unexpected("status"));
  s.status = std::move(*status);
  s.meetingId = json_str_field(*obj, "meetingId");
  if (auto e = json_str_field(*obj, "error")) s.error = std::string(text::utf8_cut(*e, 500));
  co_return s;
}

boost::asio::awaitable<std::expected<void, ApiError>> api_recording_retry(std::shared_ptr<ApiClient> client,
                                                                          std::string session_id) {
  if (!is_uuid_text(session_id)) co_return std::unexpected(ApiError::unexpected("session id is not a UUID"));
  ApiCall call;
  call.method = ApiMethod::Post;
  call.path = fmt::format("/api/recordings/{}/retry", session_id);
  call.accepted = {200, 202};
  auto answer = co_await client->api_send(std::move(call));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, ApiError>{};
}

// 0 becomes 1 and 100 becomes 48, so out-of-range hours are adjusted, not refused.
std::uint32_t clamp_upcoming_hours(std::uint32_t hours) { return std::clamp<std::uint32_t>(hours, 1, 48); }

boost::asio::awaitable<std::expected<UpcomingMeetings, ApiError>> api_upcoming_meetings(
    std::shared_ptr<ApiClient> client, std::uint32_t hours,
    std::shared_ptr<notification_prefs::NotificationPrefsSync> sync) {
  notification_prefs::PrefsSnapshot before;
  // Must come before the request: take_service_prefs compares this snapshot with the current state
  // to notice an account switch or local change made while the request was under way.
  if (sync) before = notification_prefs::prefs_snapshot_before_request(*sync);
  ApiCall call;
  call.path = fmt::format("/api/meetings/upcoming?hours={}", clamp_upcoming_hours(hours));
  auto answer = co_await client->api_send(std::move(call));
  if (!answer) co_return std::unexpected(answer.error());
  auto reply = read_upcoming_reply(answer->body);
  if (!reply) co_return std::unexpected(reply.error());
  UpcomingMeetings out;
  out.meetings = std::move(reply->meetings);
  out.live_recordings = std::move(reply->liveRecordings);
  out.auto_record = auto_record::read_auto_record_policy(reply->autoRecord);
  out.show_recording_indicator = reply->showRecordingIndicator;
  // Preferences that do not read are left out, and the meetings are still returned.
  if (reply->notificationPrefs)
    if (auto state = notification_prefs::read_account_prefs_state(*reply->notificationPrefs)) out.account_prefs = *state;
  // Awaited, so the caller gets the meetings only after any push or first upload has finished.
  // That exchange returns no result, so its failure does not show here.
  if (sync && out.account_prefs) co_await notification_prefs::take_service_prefs(sync, before, *out.account_prefs);
  co_return out;
}

}  // namespace vornu::api
