#pragma once
// Endpoints of the service built on the client: meetings, recording state, upcoming meetings.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/upcoming.hpp"
#include "core/auto_record/policy.hpp"
#include "core/account_prefs/exchange.hpp"
#include "core/base/track.hpp"

namespace vornu::api {

// A copy of the member's text when it is a string; none otherwise.
std::optional<std::string> json_str_field(const json::Value& object, std::string_view key);

// POST /api/meetings {"title": …}; the new meeting's id.
boost::asio::awaitable<std::expected<std::string, ApiError>> api_create_meeting(std::shared_ptr<ApiClient> client,
                                                                                std::string title);

struct RecordingStatus {
  std::optional<std::map<Track, std::vector<std::uint32_t>>> received;
  std::string status;
  std::optional<std::string> meetingId;
  std::optional<std::string> error;  // at most 500 characters
};

// GET /api/recordings/{id}; an id that is not a UUID text is not sent.
boost::asio::awaitable<std::expected<RecordingStatus, ApiError>> api_recording_status(
    std::shared_ptr<ApiClient> client, std::string session_id,
    std::chrono::nanoseconds timeout = std::chrono::seconds(60));

// POST /api/recordings/{id}/retry with no body: the service is asked to process the recording
// again; 200 and 202 are success and the answer's body is not read.
boost::asio::awaitable<std::expected<void, ApiError>> api_recording_retry(std::shared_ptr<ApiClient> client,
                                                                          std::string session_id);

struct UpcomingMeetings {
  std::vector<UpcomingMeeting> meetings;
  std::vector<LiveRecording> live_recordings;
  auto_record::AutoRecordPolicy auto_record;
  std::optional<notification_prefs::AccountPrefsState> account_prefs;
  std::optional<bool> show_recording_indicator;
};

// 0 hours ask for 1, more than 48 for 48.
std::uint32_t clamp_upcoming_hours(std::uint32_t hours);

// GET /api/meetings/upcoming?hours={}; takes the account preferences of the answer through
// the synchroniser (when given) and awaits the push or first upload that this calls for.
boost::asio::awaitable<std::expected<UpcomingMeetings, ApiError>> api_upcoming_meetings(
    std::shared_ptr<ApiClient> client, std::uint32_t hours,
    std::shared_ptr<notification_prefs::NotificationPrefsSync> sync);

}  // namespace vornu::api
