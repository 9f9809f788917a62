/*
 * Decides which meetings get a reminder shortly before they start, at most once per meeting and
 * start time as long as its key is remembered. Each refresh hands in the meetings and notes when
 * each was first known; reminder_step then picks the due ones, records their keys and returns a
 * decision for each, to show or to skip with a reason. The recorded keys are loaded from and saved
 * to a store, so they outlast a restart, and pruning keeps that list bounded.
 */
#include "core/meeting_detect/reminders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/meeting_detect/detection.hpp"

namespace vornu {
namespace {

constexpr std::string_view target = "vornu::prompt";
constexpr std::int64_t keep_sec = 172'800;  // 48 hours
constexpr std::size_t keep_max = 500;

std::int64_t unix_seconds(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

UtcTime now_of(const ReminderState& s) { return s.clock ? s.clock->utc_now() : SystemClock().utc_now(); }

// Accepts a UUID, "@" and 1 to 12 digits. A sign is no digit, so the key of a start before 1970
// does not pass and is pruned.
bool well_formed_key(std::string_view key) {
  const auto at = key.find('@');
  if (at == std::string_view::npos || !api::is_uuid_text(key.substr(0, at))) return false;
  const auto digits = key.substr(at + 1);
  return !digits.empty() && digits.size() <= 12 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Includes the moment the lead begins and excludes the start itself: a meeting that has begun gets
// no reminder.
bool due(const api::UpcomingMeeting& m, UtcTime now) {
  return m.startsAt.instant - reminder_lead <= now && now < m.startsAt.instant;
}

bool handled(const ReminderState& s, const std::string& key) {
  return std::any_of(s.reminded.begin(), s.reminded.end(), [&](const RemindedMeeting& r) { return r.key == key; });
}

void save(ReminderState& s) {
  if (s.store) s.store->save_reminded_meetings(s.reminded);
}

}  // namespace

std::string_view reminder_skip_text(ReminderSkip skip) {
  switch (skip) {
    case ReminderSkip::ImportedLate: return "imported late";
    case ReminderSkip::Recording: return "recording";
    case ReminderSkip::NoteOpen: return "note open";
  }
  return "?";
}

// The start is part of the key, so a meeting moved to another time counts as new and is reminded
// again.
std::string reminder_key(const api::UpcomingMeeting& meeting) {
  return fmt::format("{}@{}", meeting.id, unix_seconds(meeting.startsAt.instant));
}

ReminderState reminders_load(std::shared_ptr<const Clock> clock, std::shared_ptr<RemindedMeetingStore> store) {
  ReminderState s;
  s.clock = std::move(clock);
  s.store = std::move(store);
  if (s.store) s.reminded = s.store->load_reminded_meetings();
  const auto loaded = s.reminded;
  prune_reminded_meetings(s);
  // Compares the keys as well as the size, and writes the store only when pruning changed the
  // list.
  const bool changed = loaded.size() != s.reminded.size() ||
                       !std::equal(loaded.begin(), loaded.end(), s.reminded.begin(),
                                   [](const RemindedMeeting& a, const RemindedMeeting& b) { return a.key == b.key; });
  if (changed) save(s);
  return s;
}

void prune_reminded_meetings(ReminderState& state) {
  const std::int64_t cutoff = unix_seconds(now_of(state)) - keep_sec;
  std::erase_if(state.reminded, [&](const RemindedMeeting& r) { return r.at < cutoff || !well_formed_key(r.key); });
  if (state.reminded.size() > keep_max) {
    // Sorted by age, the oldest are in front: of 503 entries the first three go. The order changes
    // only when the limit is exceeded.
    std::ranges::stable_sort(state.reminded, {}, &RemindedMeeting::at);
    state.reminded.erase(state.reminded.begin(), state.reminded.end() - keep_max);
  }
}

void set_reminder_meetings(ReminderState& state, std::vector<api::UpcomingMeeting> meetings) {
  // Starting times in order make reminder_step decide on the earliest meeting first.
  std::ranges::stable_sort(meetings, {}, [](const api::UpcomingMeeting& m) { return m.startsAt.instant; });
  const auto now = now_of(state);
  // Built anew each time: known keys keep their first moment, new ones get the present, and keys
  // no longer listed vanish. A meeting that leaves and returns therefore counts as newly seen.
  std::map<std::string, UtcTime> seen;
  for (const auto& m : meetings) {
    auto key = reminder_key(m);
    auto old = state.first_seen.find(key);
    seen.emplace(std::move(key), old != state.first_seen.end() ? old->second : now);
  }
  state.meetings = std::move(meetings);
  state.first_seen = std::move(seen);
}

// "/meetings/abc/notes" gives "abc"; "/meetings" and "/meetings/" give none.
std::optional<std::string> meeting_id_from_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto first_end = path.find('/');
  if (first_end == std::string_view::npos || path.substr(0, first_end) != "meetings") return std::nullopt;
  auto rest = path.substr(first_end + 1);
  auto id = rest.substr(0, rest.find('/'));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::int64_t reminder_minutes(UtcTime now, UtcTime start) {
  const std::int64_t s = start > now ? std::chrono::floor<std::chrono::seconds>(start - now).count() : 0;
  // Rounds up: 61 s gives 2 minutes and 60 s gives 1. The limits turn a start already reached into
  // 1 and hold longer waits at 5.
  return std::clamp<std::int64_t>((s + 59) / 60, 1, 5);
}

std::string_view reminder_launch_argument(const api::UpcomingMeeting& m) {
  auto named = [](std::string_view s) { return !text::trim(s).empty(); };
  // Blank names do not count, so a meeting whose company and people are all blank opens the note.
  const bool counterpart = (m.company && named(*m.company)) || std::any_of(m.people.begin(), m.people.end(), named);
  return counterpart ? "openBrief" : "openNote";
}

std::vector<ReminderDecision> reminder_step(Detection& d, const GateFlags& g,
                                            const std::function<std::optional<std::string>()>& shown_meeting_id) {
  std::vector<ReminderDecision> out;
  if (!g.signed_in || !g.remind_before_meetings) return out;
  // A first look under the lock, so that shown_meeting_id is called only when something is due,
  // and then with the lock free.
  const bool any_due = d.with_reminders([](ReminderState& s) {
    const auto now = now_of(s);
    return std::any_of(s.meetings.begin(), s.meetings.end(),
                       [&](const api::UpcomingMeeting& m) { return due(m, now) && !handled(s, reminder_key(m)); });
  });
  if (!any_due) return out;

  const auto shown = shown_meeting_id ? shown_meeting_id() : std::nullopt;

  // The state may have changed between the two locked steps, so due and handled are tested again
  // here.
  d.with_reminders([&](ReminderState& s) {
    const auto now = now_of(s);
    const auto before_prune = s.reminded.size();
    prune_reminded_meetings(s);
    const bool pruned = s.reminded.size() != before_prune;
    bool appended = false;
    for (const auto& m : s.meetings) {
      if (!due(m, now)) continue;
      auto key = reminder_key(m);
      if (handled(s, key)) continue;
      // Recorded before the decision, for skipped meetings too: a skip is final for this start
      // time, even if its reason soon passes.
      s.reminded.push_back({key, unix_seconds(now)});
      appended = true;
      auto first = s.first_seen.find(key);
      const auto first_seen = first != s.first_seen.end() ? first->second : now;
      ReminderDecision decision{m, std::nullopt};
      // The meeting became known only after its reminder moment had passed. This reason comes
      // before the other two, and only the first that applies is reported.
      if (first_seen > m.startsAt.instant - reminder_lead) decision.skip = ReminderSkip::ImportedLate;
      else if (g.busy) decision.skip = ReminderSkip::Recording;
      else if (shown && *shown == m.id) decision.skip = ReminderSkip::NoteOpen;
      out.push_back(std::move(decision));
    }
    if (appended || pruned) {
      // The new keys may have pushed the list over its limit, so it is pruned once more before the
      // single save.
      prune_reminded_meetings(s);
      save(s);
    }
  });

  for (const auto& decision : out) {
    if (decision.skip) log::info(target, "meeting reminders: skipped ({})", reminder_skip_text(*decision.skip));
    else log::info(target, "meeting reminders: shown ({})", reminder_launch_argument(decision.meeting));
  }
  return out;
}

}  // namespace vornu
