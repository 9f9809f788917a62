/*
 * Works out time spans around calendar meetings and uses them to tell which meeting a call belongs
 * to, whether one counts as live, and whether one is still open today. The functions share one
 * rule for a missing or unusable end, so their answers rest on the same span. Matching first drops
 * meetings outside their window, then narrows the rest step by step and stops once a single one is
 * left. The match points into the caller's state, so it must not outlive that list or a change to
 * it.
 */
#include "core/speaker_tags/meeting_time_window.hpp"

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"

namespace vornu::speaker_tags {
namespace {

using std::chrono::nanoseconds;

// Fractions of a second are kept, so 1.5 becomes 1,500,000,000 ns.
nanoseconds seconds_of(double s) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(s));
}

// An end equal to the start counts as missing: 10:00 to 10:00 runs until 11:00, and so does 10:00
// to 09:30.
UtcTime effective_end(UtcTime start, std::optional<UtcTime> end) {
  if (end && *end > start) return *end;
  return start + std::chrono::seconds(3600);
}

std::optional<UtcTime> end_of(const api::UpcomingMeeting& m) {
  if (!m.endsAt) return std::nullopt;
  return m.endsAt->instant;
}

// Bytes that do not decode count as text, so only an empty or all-blank string gives false.
bool has_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::utf8_decode(s, i);
    if (!c.valid || !text::is_unicode_space(c.cp)) return true;
    i += c.len;
  }
  return false;
}

bool has_counterpart(const api::UpcomingMeeting& m) {
  if (m.company && has_text(*m.company)) return true;
  return std::any_of(m.people.begin(), m.people.end(), [](const std::string& p) { return has_text(p); });
}

// The provider string of a meeting must equal the word exactly, since the match does not fold
// case. An app without a word skips the provider step.
std::optional<std::string_view> provider_word(CallApp app) {
  switch (app) {
    case CallApp::Zoom: return "zoom";
    case CallApp::Teams: return "teams";
    case CallApp::Webex: return "webex";
    case CallApp::Browser: return "meet";
    default: return std::nullopt;
  }
}

}  // namespace

UtcTime meeting_window_end(UtcTime start, std::optional<UtcTime> end, double after_end_sec) {
  return effective_end(start, end) + seconds_of(after_end_sec);
}

bool meeting_window_contains(UtcTime start, std::optional<UtcTime> end, UtcTime now, double before_start_sec,
                             double after_end_sec) {
  return start - seconds_of(before_start_sec) <= now && now <= meeting_window_end(start, end, after_end_sec);
}

// The margins play no part here: at 10:35 a meeting from 10:00 to 10:30 is 5 minutes away and one
// starting at 10:45 is 10 minutes away.
nanoseconds meeting_span_distance(UtcTime start, std::optional<UtcTime> end, UtcTime now) {
  if (now < start) return start - now;
  auto e = effective_end(start, end);
  if (now > e) return now - e;
  return nanoseconds::zero();
}

bool meeting_window_contains(const api::UpcomingMeeting& m, UtcTime now, const auto_record::AutoRecordPolicy& p) {
  return meeting_window_contains(m.startsAt.instant, end_of(m), now, p.beforeStartSec, p.afterEndSec);
}

std::string_view match_reason_name(MatchReason r) {
  switch (r) {
    case MatchReason::Provider: return "provider";
    case MatchReason::Span: return "span";
    case MatchReason::Counterpart: return "counterpart";
    case MatchReason::Order: return "order";
    case MatchReason::None: break;
  }
  return "";
}

std::optional<CalendarMatch> match_calendar_meeting(const DetectionState& state, CallApp app, UtcTime now) {
  if (app == CallApp::Slack || app == CallApp::Facetime || app == CallApp::Whatsapp || app == CallApp::None)
    return std::nullopt;
  std::vector<const api::UpcomingMeeting*> candidates;
  for (const auto& m : state.upcoming)
    if (m.joinUrl && meeting_window_contains(m, now, state.policy)) candidates.push_back(&m);
  if (candidates.empty()) return std::nullopt;
  // No hit leaves the candidates as they were, so a meeting with another provider or none can
  // still match. Several hits narrow the list for the steps below.
  if (auto word = provider_word(app)) {
    std::vector<const api::UpcomingMeeting*> same;
    for (auto* m : candidates)
      if (m->provider && *m->provider == *word) same.push_back(m);
    if (same.size() == 1) return CalendarMatch{same.front(), MatchReason::Provider};
    if (same.size() > 1) candidates = std::move(same);
  }
  auto distance = [&](const api::UpcomingMeeting* m) { return meeting_span_distance(m->startsAt.instant, end_of(*m), now); };
  nanoseconds best = nanoseconds::max();
  // Overlapping meetings that both contain now are at distance zero and tie. Distances are whole
  // nanoseconds, so the equality test below is exact.
  for (auto* m : candidates) best = std::min(best, distance(m));
  std::vector<const api::UpcomingMeeting*> nearest;
  for (auto* m : candidates)
    if (distance(m) == best) nearest.push_back(m);
  if (nearest.size() == 1) return CalendarMatch{nearest.front(), MatchReason::Span};
  std::vector<const api::UpcomingMeeting*> with;
  for (auto* m : nearest)
    if (has_counterpart(*m)) with.push_back(m);
  if (with.size() == 1) return CalendarMatch{with.front(), MatchReason::Counterpart};
  // Either none or several of the tied meetings have a counterpart here; the first in list order
  // wins, taken from those with one where there are any.
  return CalendarMatch{with.empty() ? nearest.front() : with.front(), MatchReason::Order};
}

std::optional<std::string_view> live_meeting_reason(const DetectionState& state, UtcTime now,
                                                    const std::optional<std::string>& recording_id,
                                                    const std::optional<std::string>& meeting_id) {
  const auto& p = state.policy;
  for (const auto& m : state.upcoming)
    if (meeting_window_contains(m, now, p)) return "a meeting is live";
  if (!recording_id) return std::nullopt;
  std::optional<std::pair<UtcTime, std::optional<UtcTime>>> span;
  // The recording carries its own times, so it can count as live though its meeting is no longer
  // in the upcoming list.
  for (const auto& r : state.live_recordings) {
    if (r.sessionId != *recording_id) continue;
    span = {r.startsAt.instant, r.endsAt ? std::optional<UtcTime>(r.endsAt->instant) : std::nullopt};
    break;
  }
  if (!span && meeting_id) {
    for (const auto& m : state.upcoming) {
      if (m.id != *meeting_id) continue;
      span = {m.startsAt.instant, end_of(m)};
      break;
    }
  }
  if (!span) return std::nullopt;
  if (meeting_window_contains(span->first, span->second, now, p.beforeStartSec, p.afterEndSec))
    return "the recorded meeting is live";
  return std::nullopt;
}

bool meeting_window_open_at(const api::UpcomingMeeting& m, UtcTime now, const auto_record::AutoRecordPolicy& p,
                            UtcTime day_end) {
  // A real end closes the meeting without the margin after it: for 10:00 to 10:30 this is false at
  // 10:30 sharp, while meeting_window_contains can still be true.
  if (m.endsAt && m.endsAt->instant > m.startsAt.instant && now >= m.endsAt->instant) return false;
  // With no usable end, a 10:00 meeting stays open until 11:00 plus the margin.
  if (now > meeting_window_end(m.startsAt.instant, end_of(m), p.afterEndSec)) return false;
  return m.startsAt.instant < day_end;
}

}  // namespace vornu::speaker_tags
