/*
 * Decides which speaker runs a finish request carries and builds its JSON body. finish_body_field
 * works out a list to send and a list to keep; the send list has the form that finish_request_body
 * takes as its events. There an absent list leaves "speakerEvents" out, while an empty one is
 * written as [], so the two must not be swapped.
 */
#include "core/api/finish.hpp"

#include <cmath>

namespace vornu::api {
namespace {

// Indexed by the numeric value of StopTrigger and cast back from the index when parsing, so the
// order must follow the enum: CallEnded = 2 is "call-ended".
constexpr std::string_view trigger_texts[] = {"manual", "auto-notice", "call-ended", "quit", "sleep", "update"};

// JSON has no form for NaN or infinity, so those become null.
json::Value number_or_null(double v) {
  if (!std::isfinite(v)) return json::Value(nullptr);
  return json::Value(json::Number::from_f64(v));
}

}  // namespace

std::string_view stop_trigger_text(StopTrigger t) { return trigger_texts[static_cast<std::size_t>(t)]; }

std::optional<StopTrigger> parse_stop_trigger(std::string_view text) {
  for (std::size_t i = 0; i < std::size(trigger_texts); ++i)
    if (text == trigger_texts[i]) return static_cast<StopTrigger>(i);
  return std::nullopt;
}

json::Value finish_request_body(const std::map<Track, std::uint32_t>& expected,
                                const std::optional<std::vector<SpeakerRun>>& events,
                                std::optional<StopTrigger> trigger, const std::optional<ClientClock>& clock) {
  json::Object body;
  if (clock) body.push_back({"clientClock", json::Object{{"sent", clock->sent}, {"t0", clock->t0}}});
  json::Object counts;
  for (auto [track, n] : expected) counts.push_back({std::string(track_word(track)), json::Value(n)});
  body.push_back({"expectedChunks", std::move(counts)});
  if (events) {
    json::Array list;
    // At most the first 5000 runs go out; with 6000, the last 1000 are left off.
    std::size_t n = std::min<std::size_t>(events->size(), 5000);
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = (*events)[i];
      list.push_back(json::Object{{"end", number_or_null(e.end)}, {"name", e.name}, {"start", number_or_null(e.start)}});
    }
    body.push_back({"speakerEvents", std::move(list)});
  }
  if (trigger) body.push_back({"stopTrigger", std::string(stop_trigger_text(*trigger))});
  return json::Value(std::move(body));
}

std::string format_client_time(UtcTime t) { return format_utc_millis(t); }

FinishEvents finish_body_field(const SpeakerEventsAtStop& at_stop,
                               const std::optional<std::vector<SpeakerRun>>& stored,
                               std::optional<bool> sent_before) {
  bool sent = sent_before.value_or(false);
  if (!at_stop) {
    // The stop says nothing about runs, but some are stored or were sent before: an explicit empty
    // list goes out and none are kept.
    if (stored || sent) return {std::vector<SpeakerRun>{}, std::nullopt};
    return {};
  }
  if (std::holds_alternative<SpeakerEventsStored>(*at_stop)) return {stored, stored};
  if (std::holds_alternative<SpeakerEventsWithdrawn>(*at_stop)) return {std::vector<SpeakerRun>{}, std::nullopt};
  const auto& runs = std::get<SpeakerEventsRuns>(*at_stop).runs;
  if (!runs.empty()) return {runs, runs};
  // No runs this time: the empty list is sent only when an earlier request already carried some;
  // otherwise the member is left out.
  if (sent) return {std::vector<SpeakerRun>{}, std::nullopt};
  return {};
}

}  // namespace vornu::api
