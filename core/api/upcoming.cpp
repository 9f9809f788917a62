/*
 * Turns the body of an upcoming-meetings answer into checked, size-limited values.
 * read_upcoming_reply parses the body once and fails only if the parse or the outer meeting list
 * fails; after that, a bad meeting or live recording is dropped on its own and the rest stay.
 * Meetings pass through the wire structs before they are cleaned, whereas live recordings are read
 * straight from the JSON value. Preferences and the auto-record member are handed on as raw JSON
 * for the caller to interpret.
 */
#include "core/api/upcoming.hpp"

#include <algorithm>
#include <limits>

#include "core/api/server.hpp"
#include "core/base/text.hpp"

namespace vornu::json {

// C++ wants an explicit specialisation declared before the first use that would instantiate the
// template, so this stands ahead of read_wire_meeting.
template <>
struct Decode<api::WireCounterpart> {
  static Result<void> read(const Value& v, api::WireCounterpart& out) {
    return Record("WireCounterpart", {Positional::Allowed, Duplicates::KeepLast})
        .optional("company", out.company)
        .optional("people", out.people)
        .read(v);
  }
};

}  // namespace vornu::json

namespace vornu::api {
namespace {

const ApiError reply_error = ApiError::unexpected("upcoming meetings");

std::optional<std::string> non_empty_cut(const std::optional<std::string>& s, std::size_t n) {
  if (!s || s->empty()) return std::nullopt;
  return std::string(text::utf8_cut(*s, n));
}

// Trims before cutting, so leading blanks do not use up the limit, and text that is all blanks
// counts as absent. non_empty_cut does not trim.
std::optional<std::string> trimmed_cut(std::string_view s, std::size_t n) {
  auto t = std::string(text::utf8_cut(text::trim(s), n));
  if (t.empty()) return std::nullopt;
  return t;
}

// A missing, non-numeric, fractional or negative value counts as 0, while one too large is held at
// the maximum: 5000000000 gives 4294967295.
std::uint32_t read_others(const json::Value* v) {
  if (!v || !v->is_number()) return 0;
  const auto& n = v->as_number();
  if (!n.is_integer() || n.lexeme().starts_with('-')) return 0;
  auto u = n.to_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*u);
}

std::optional<RecordingBy> read_recording_by(const std::optional<json::Value>& v) {
  if (!v || !v->is_object()) return std::nullopt;
  RecordingBy r;
  if (const auto* name = v->find_last("name"); name && name->is_string()) r.name = trimmed_cut(name->as_string(), 80);
  r.others = read_others(v->find_last("others"));
  return r;
}

std::optional<WireTime> time_member(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find_last(key);
  if (!v || !v->is_string()) return std::nullopt;
  return parse_wire_time(v->as_string());
}

}  // namespace

json::Result<WireMeeting> read_wire_meeting(const json::Value& v) {
  WireMeeting m;
  auto r = json::Record("WireMeeting", {json::Positional::Exact, json::Duplicates::KeepLast})
               .optional("id", m.id)
               .optional("title", m.title)
               .optional("startsAt", m.startsAt)
               .optional("endsAt", m.endsAt)
               .optional("joinUrl", m.joinUrl)
               .optional("provider", m.provider)
               .optional("counterpart", m.counterpart)
               .optional("autoNotes", m.autoNotes)
               .optional("recordingBy", m.recordingBy)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return m;
}

json::Result<WireList> read_wire_list(const json::Value& doc) {
  WireList list;
  auto r = json::Record("WireList", {json::Positional::Exact, json::Duplicates::Fail})
               .required("meetings", list.meetings)
               .read(doc);
  if (!r) return std::unexpected(r.error());
  return list;
}

// A meeting needs a UUID id and a readable start. An absent title becomes empty, and an end time
// that does not parse is left out without dropping the meeting.
std::optional<UpcomingMeeting> read_upcoming_meeting(const json::Value& v) {
  auto wire = read_wire_meeting(v);
  if (!wire) return std::nullopt;
  if (!wire->id || !is_uuid_text(*wire->id)) return std::nullopt;
  if (!wire->startsAt) return std::nullopt;
  auto starts = parse_wire_time(*wire->startsAt);
  if (!starts) return std::nullopt;
  UpcomingMeeting m;
  m.id = *wire->id;
  m.startsAt = *starts;
  m.title = wire->title ? std::string(text::utf8_cut(text::trim(*wire->title), 200)) : std::string{};
  if (wire->endsAt) m.endsAt = parse_wire_time(*wire->endsAt);
  m.joinUrl = non_empty_cut(wire->joinUrl, 2000);
  m.provider = non_empty_cut(wire->provider, 20);
  if (wire->counterpart) {
    if (wire->counterpart->company) m.company = trimmed_cut(*wire->counterpart->company, 200);
    for (const auto& p : wire->counterpart->people) {
      // The limit counts names kept, not entries seen: blank names and non-strings are skipped
      // without using up one of the 20 places.
      if (m.people.size() == 20) break;
      if (!p.is_string()) continue;
      if (auto name = trimmed_cut(p.as_string(), 200)) m.people.push_back(std::move(*name));
    }
  }
  m.recordingBy = read_recording_by(wire->recordingBy);
  // Only a JSON false turns this off; an absent member, 0 or the string "false" leaves it true.
  m.autoNotes = !(wire->autoNotes && wire->autoNotes->is_bool() && !wire->autoNotes->as_bool());
  return m;
}

std::optional<LiveRecording> read_live_recording(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  LiveRecording r;
  // Both ids go through the same check and are written through the paired pointer; if either is
  // missing or not a UUID, the recording is dropped.
  for (auto [key, out] : {std::pair{"sessionId", &r.sessionId}, std::pair{"meetingId", &r.meetingId}}) {
    const auto* id = v.find_last(key);
    if (!id || !id->is_string() || !is_uuid_text(id->as_string())) return std::nullopt;
    *out = id->as_string();
  }
  auto starts = time_member(v, "startsAt");
  if (!starts) return std::nullopt;
  r.startsAt = *starts;
  if (const auto* p = v.find_last("provider"); p && p->is_string() && !p->as_string().empty())
    r.provider = std::string(text::utf8_cut(p->as_string(), 20));
  r.endsAt = time_member(v, "endsAt");
  return r;
}

// Compares the instants of the start times. The sort is stable, so meetings that start together
// keep the order they had in the reply.
void sort_meetings_by_start(std::vector<UpcomingMeeting>& meetings) {
  std::stable_sort(meetings.begin(), meetings.end(), [](const UpcomingMeeting& a, const UpcomingMeeting& b) {
    return a.startsAt.instant < b.startsAt.instant;
  });
}

std::expected<UpcomingReply, ApiError> read_upcoming_reply(std::string_view body) {
  // Parsed once: the meeting list is read strictly, the other members leniently.
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(reply_error);
  auto list = read_wire_list(*doc);
  if (!list) return std::unexpected(reply_error);
  UpcomingReply reply;
  reply.meetings.reserve(std::min<std::size_t>(list->meetings.size(), 100));
  for (const auto& v : list->meetings) {
    // Counts accepted meetings, and does so before sorting: of 150 valid ones, the first 100 in
    // reply order are kept, whatever their start times.
    if (reply.meetings.size() == 100) break;
    if (auto m = read_upcoming_meeting(v)) reply.meetings.push_back(std::move(*m));
  }
  sort_meetings_by_start(reply.meetings);

  // The members below are looked up by name, which needs an object; for anything else the reply
  // goes back with its meetings alone.
  if (!doc->is_object()) return reply;
  // From here on nothing can fail the reply: a missing member, or one whose type is checked and
  // found wrong, just leaves its field unset or its list empty.
  if (const auto* p = doc->find_last("notificationPrefs")) reply.notificationPrefs = *p;
  if (const auto* mp = doc->find_last("meetingPrefs"); mp && mp->is_object())
    if (const auto* s = mp->find_last("showRecordingIndicator"); s && s->is_bool())
      reply.showRecordingIndicator = s->as_bool();
  if (const auto* a = doc->find_last("autoRecord")) reply.autoRecord = *a;
  if (const auto* rec = doc->find_last("recording"); rec && rec->is_array()) {
    for (const auto& e : rec->as_array()) {
      // As with meetings, only entries that pass the check count towards the limit.
      if (reply.liveRecordings.size() == 10) break;
      if (auto r = read_live_recording(e)) reply.liveRecordings.push_back(std::move(*r));
    }
  }
  return reply;
}

}  // namespace vornu::api
