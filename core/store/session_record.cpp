/*
 * Turns a session record into JSON text and back. Writing builds one object in a fixed key order
 * and leaves out optional values that are unset. Reading parses the text, then hands each key to a
 * reader that checks its type and fills one field of a fresh record. The first error passes up
 * through the nested readers and ends as an empty result, so a caller never sees a half-filled
 * record.
 */
#include "core/store/session_record.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/base/text.hpp"
#include "core/json/json.hpp"

namespace vornu {
namespace {

using json::Result;

// Indexed by the numeric value of SessionPhase in both directions, so the order here must match
// the enum's.
constexpr std::string_view phase_words[] = {"recording", "uploading", "processing", "done", "failed"};

Result<void> fail(json::Error e) { return std::unexpected(std::move(e)); }

// Chunk numbers as map keys: a JSON integer's digits (no sign, no leading zero) within 32 bits.
std::optional<std::uint32_t> parse_chunk_key(std::string_view key) {
  // "0" passes but "07" does not, so two different keys can never name the same chunk.
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  // Digits beyond 32 bits, such as "4294967296", make from_chars report an out-of-range error and
  // the key is refused.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

// Shared by the three maps keyed by track; `read_value` decodes what lies under each key. The
// result is collected in a local map and moved out at the end, so a failure leaves `out` as it
// was. Track names are not checked here.
template <class T>
Result<void> read_track_map(const json::Value& v, TrackWordMap<T>& out,
                            Result<void> (*read_value)(const json::Value&, T&)) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  TrackWordMap<T> items;
  for (const auto& m : v.as_object()) {
    T item{};
    if (auto r = read_value(m.value, item); !r) return r;
    items.insert_or_assign(m.key, std::move(item));
  }
  out = std::move(items);
  return {};
}

// Reads the inner map of one track: {"0": true, "3": false} means the service has chunk 0 while
// chunk 3 is only written. One bad key or flag refuses the whole map.
Result<void> read_chunk_flags(const json::Value& v, std::map<std::uint32_t, bool>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::uint32_t, bool> items;
  for (const auto& m : v.as_object()) {
    auto n = parse_chunk_key(m.key);
    if (!n) return fail(json::invalid_value(json::Value(m.key), "a chunk number"));
    bool flag = false;
    if (auto r = json::decode_into(m.value, flag); !r) return r;
    items.insert_or_assign(*n, flag);
  }
  out = std::move(items);
  return {};
}

Result<void> read_u32(const json::Value& v, std::uint32_t& out) { return json::decode_into(v, out); }

Result<void> read_u32_list(const json::Value& v, std::vector<std::uint32_t>& out) {
  return json::decode_into(v, out);
}

Result<void> read_speaker_event(const json::Value& v, SpeakerEvent& e) {
  return json::Record("SpeakerEvent", json::RecordForm{json::Positional::Exact})
      .required("start", e.start)
      .required("end", e.end)
      .required("name", e.name)
      .read(v);
}

Result<void> read_phase(const json::Value& v, SessionPhase& out) {
  // The word as a string, or as {"word": null}.
  std::optional<SessionPhase> phase;
  if (v.is_string()) {
    phase = parse_session_phase(v.as_string());
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    // The only member's key is the phase word, so {"done": null} reads like "done".
    phase = parse_session_phase(v.as_object()[0].key);
  } else {
    return fail(json::invalid_type(v, "a session phase"));
  }
  // Reached when the shape was right but the word is unknown; `out` keeps its old value.
  if (!phase) return fail(json::invalid_value(v, "a session phase"));
  out = *phase;
  return {};
}

// Keys come out in the map's sorted order, so equal maps give equal text.
json::Value track_object(const auto& map, auto&& value_of) {
  json::Object o;
  for (const auto& [track, value] : map) o.push_back({std::string(track), value_of(value)});
  return json::Value(std::move(o));
}

}  // namespace

std::string_view session_phase_word(SessionPhase phase) {
  auto i = static_cast<std::size_t>(phase);
  // A value outside the enum is written as "recording" instead of reading past the table.
  return i < std::size(phase_words) ? phase_words[i] : phase_words[0];
}

std::optional<SessionPhase> parse_session_phase(std::string_view word) {
  // The match is exact, case included: "Done" gives nothing.
  for (std::size_t i = 0; i < std::size(phase_words); ++i)
    if (phase_words[i] == word) return static_cast<SessionPhase>(i);
  return std::nullopt;
}

std::string session_record_json(const SessionRecord& r) {
  json::Object o;
  auto add = [&o](std::string_view key, json::Value v) { o.push_back({std::string(key), std::move(v)}); };
  add("id", json::Value(r.id));
  if (r.meeting_id) add("meetingId", json::Value(*r.meeting_id));
  // Fractions of a second are cut off, so a record whose start has one does not compare equal
  // after being written and read back.
  add("startedAt", format_rfc3339(std::chrono::floor<std::chrono::seconds>(r.started_at)));
  add("serverBase", json::Value(r.server_base));
  add("phase", session_phase_word(r.phase));
  add("chunks", track_object(r.chunks, [](const std::map<std::uint32_t, bool>& flags) {
        json::Object inner;
        // The map is ordered by number, so chunk 2 is written before chunk 10 although the keys
        // are text.
        for (auto [n, sent] : flags) inner.push_back({std::to_string(n), sent});
        return json::Value(std::move(inner));
      }));
  if (r.expected) add("expected", track_object(*r.expected, [](std::uint32_t n) { return json::Value(n); }));
  if (r.error) add("error", json::Value(*r.error));
  if (r.run_id) add("runId", json::Value(*r.run_id));
  // A list that is set but empty is still written as an empty array, which keeps it distinct from
  // one that was never set.
  if (r.speaker_events) {
    json::Array events;
    for (const auto& e : *r.speaker_events) {
      // JSON cannot carry such a time, and one unreadable run would lose the whole record.
      if (!std::isfinite(e.start) || !std::isfinite(e.end)) continue;
      events.push_back(json::Object{{"start", json::Number::from_f64(e.start)},
                                    {"end", json::Number::from_f64(e.end)},
                                    {"name", json::Value(e.name)}});
    }
    add("speakerEvents", std::move(events));
  }
  if (r.speaker_events_sent) add("speakerEventsSent", *r.speaker_events_sent);
  if (r.stop_trigger) add("stopTrigger", json::Value(*r.stop_trigger));
  // Not optional in the record, so emptiness decides: an empty map is left out, and reading
  // without the key leaves the map empty again.
  if (!r.dropped.empty()) add("dropped", track_object(r.dropped, [](const std::vector<std::uint32_t>& list) {
        json::Array a;
        for (auto n : list) a.push_back(n);
        return json::Value(std::move(a));
      }));
  if (r.server_failed) add("serverFailed", *r.server_failed);
  if (r.client_t0) add("clientT0", json::Value(*r.client_t0));
  return json::write(json::Value(std::move(o)), json::Layout::Pretty);
}

// The readers below capture `r` by reference and write into it directly; this is harmless on
// failure because `r` is returned only after the whole read succeeded.
std::optional<SessionRecord> parse_session_record(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  SessionRecord r;
  auto read_started = [&r](const json::Value& v) -> Result<void> {
    if (!v.is_string()) return fail(json::invalid_type(v, "an RFC 3339 date-time"));
    auto t = parse_rfc3339(v.as_string());
    if (!t) return fail(json::invalid_value(v, "an RFC 3339 date-time"));
    r.started_at = *t;
    return {};
  };
  auto read_expected = [&r](const json::Value& v) -> Result<void> {
    // An explicit null counts as unset, the same as a missing key.
    if (v.is_null()) {
      r.expected.reset();
      return {};
    }
    TrackWordMap<std::uint32_t> counts;
    if (auto res = read_track_map<std::uint32_t>(v, counts, read_u32); !res) return res;
    r.expected = std::move(counts);
    return {};
  };
  auto read_events = [&r](const json::Value& v) -> Result<void> {
    if (v.is_null()) {
      r.speaker_events.reset();
      return {};
    }
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    std::vector<SpeakerEvent> events;
    for (const auto& item : v.as_array()) {
      SpeakerEvent e;
      // A single malformed run refuses the whole record, not just that run.
      if (auto res = read_speaker_event(item, e); !res) return res;
      events.push_back(std::move(e));
    }
    r.speaker_events = std::move(events);
    return {};
  };
  auto result =
      json::Record("SessionRecord")
          .required("id", r.id)
          .optional("meetingId", r.meeting_id)
          .field("startedAt", true, read_started)
          .required("serverBase", r.server_base)
          .field("phase", true, [&r](const json::Value& v) { return read_phase(v, r.phase); })
          .field("chunks", false,
                 [&r](const json::Value& v) {
                   // read_track_map accepts only an object, so a null it is given is an error
                   // here, unlike for `expected`.
                   return read_track_map<std::map<std::uint32_t, bool>>(v, r.chunks, read_chunk_flags);
                 })
          .field("expected", false, read_expected)
          .optional("error", r.error)
          .optional("runId", r.run_id)
          .field("speakerEvents", false, read_events)
          .optional("speakerEventsSent", r.speaker_events_sent)
          .optional("stopTrigger", r.stop_trigger)
          .field("dropped", false,
                 [&r](const json::Value& v) {
                   return read_track_map<std::vector<std::uint32_t>>(v, r.dropped, read_u32_list);
                 })
          .optional("serverFailed", r.server_failed)
          .optional("clientT0", r.client_t0)
          .read(*doc);
  // The reason is dropped: callers cannot tell broken JSON from a missing or wrongly typed field.
  if (!result) return std::nullopt;
  return r;
}

}  // namespace vornu
