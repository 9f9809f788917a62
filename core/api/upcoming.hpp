#pragma once
// The upcoming-meetings reply as the service sends it, and the validated meetings and live
// recordings that meeting detection keeps.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/errors.hpp"
#include "core/api/wire_time.hpp"
#include "core/json/json.hpp"

namespace vornu::api {

struct WireCounterpart {
  std::optional<std::string> company;
  std::vector<json::Value> people;
};

struct WireMeeting {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> startsAt;
  std::optional<std::string> endsAt;
  std::optional<std::string> joinUrl;
  std::optional<std::string> provider;
  std::optional<WireCounterpart> counterpart;
  std::optional<json::Value> autoNotes;
  std::optional<json::Value> recordingBy;
};

struct WireList {
  std::vector<json::Value> meetings;
};

struct RecordingBy {
  std::optional<std::string> name;
  std::uint32_t others = 0;
  bool operator==(const RecordingBy&) const = default;
};

struct UpcomingMeeting {
  std::string id;
  std::string title;
  std::vector<std::string> people;
  std::optional<std::string> joinUrl;
  std::optional<std::string> provider;
  std::optional<std::string> company;
  std::optional<RecordingBy> recordingBy;
  WireTime startsAt;
  std::optional<WireTime> endsAt;
  bool autoNotes = true;
};

struct LiveRecording {
  std::string sessionId;
  std::string meetingId;
  std::optional<std::string> provider;
  WireTime startsAt;
  std::optional<WireTime> endsAt;
};

struct UpcomingReply {
  std::vector<UpcomingMeeting> meetings;       // at most 100, by start
  std::vector<LiveRecording> liveRecordings;   // at most 10, reply order
  std::optional<json::Value> autoRecord;
  std::optional<json::Value> notificationPrefs;
  std::optional<bool> showRecordingIndicator;
};

json::Result<WireMeeting> read_wire_meeting(const json::Value& v);
json::Result<WireList> read_wire_list(const json::Value& doc);

// One meeting value checked and cleaned; none when it is dropped.
std::optional<UpcomingMeeting> read_upcoming_meeting(const json::Value& v);
std::optional<LiveRecording> read_live_recording(const json::Value& v);
void sort_meetings_by_start(std::vector<UpcomingMeeting>& meetings);

// UnexpectedResponse "upcoming meetings" when the outer shape is wrong.
std::expected<UpcomingReply, ApiError> read_upcoming_reply(std::string_view body);

}  // namespace vornu::api
