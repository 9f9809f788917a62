/*
 * Keeps the detection state in step with the service's list of upcoming meetings. The task loops
 * over single passes, and each pass fetches, handles a failure or stores the reply, and returns
 * the wait before the next one. Policy, live recordings and meetings are replaced in one locked
 * step, in which the open prompt is also compared with the new list. That comparison only collects
 * events; they are handed on after the lock is released.
 */
#include "core/meeting_detect/meetings_refresh.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "core/speaker_tags/meeting_time_window.hpp"

namespace vornu {
namespace {
constexpr std::string_view target = "vornu::background";
}

// At 12:00:00 without jitter, t lies 75 s past a mark, so the delay is 225 s and the pass runs at
// 12:03:45. Called exactly then, m is 0 and the result is a full 300 s, never 0, so the loop
// cannot spin.
std::chrono::milliseconds next_refresh_delay(UtcTime now, std::chrono::milliseconds jitter) {
  using std::chrono::milliseconds;
  const milliseconds lead = milliseconds(75'000) + std::clamp(jitter, milliseconds(0), milliseconds(29'000));
  const std::int64_t t = std::chrono::floor<milliseconds>(now).time_since_epoch().count() + lead.count();
  std::int64_t m = t % 300'000;
  // The remainder of a negative count is negative in C++; this brings times before 1970 into the
  // same range.
  if (m < 0) m += 300'000;
  return milliseconds(300'000 - m);
}

// follow_open_prompt sends no refresh when this returns true, so a field added to the meeting must
// be compared here too or its changes go unnoticed.
bool same_meeting(const api::UpcomingMeeting& a, const api::UpcomingMeeting& b) {
  auto same_time = [](const std::optional<api::WireTime>& x, const std::optional<api::WireTime>& y) {
    // Two absent times are equal; one absent and one present are not.
    if (!x || !y) return x.has_value() == y.has_value();
    return x->instant == y->instant;
  };
  return a.id == b.id && a.title == b.title && a.people == b.people && a.joinUrl == b.joinUrl &&
         a.provider == b.provider && a.company == b.company && a.recordingBy == b.recordingBy &&
         a.startsAt.instant == b.startsAt.instant && same_time(a.endsAt, b.endsAt) && a.autoNotes == b.autoNotes;
}

void follow_open_prompt(DetectionState& state, UtcTime now, std::vector<PromptEvent>& events) {
  auto& p = state.pending_prompt;
  // Prompts that start by themselves, and those without a meeting, are left alone.
  if (!p || p->auto_start || !p->meeting) return;
  auto it = std::find_if(state.upcoming.begin(), state.upcoming.end(),
                         [&](const api::UpcomingMeeting& m) { return m.id == p->meeting->id; });
  auto withdraw = [&] {
    // The event copies the id before the reset destroys the prompt.
    events.push_back(PromptEvent{PromptEvent::Kind::Closed, std::nullopt, PromptCloseReason::Withdrawn, p->id});
    p.reset();
  };
  if (p->from_mic) {
    // A prompt from the microphone stays open even when its meeting has left the list.
    if (it == state.upcoming.end() || it->recordingBy == p->meeting->recordingBy) return;
    p->meeting->recordingBy = it->recordingBy;
    events.push_back(PromptEvent{PromptEvent::Kind::Refresh, *p});
    return;
  }
  if (it == state.upcoming.end()) return withdraw();
  if (it->startsAt.instant != p->meeting->startsAt.instant) {
    // A moved meeting keeps its prompt only if it would be due at its new start too: from 60 s
    // before it and within the policy's window.
    const bool due = now >= it->startsAt.instant - std::chrono::seconds(60) &&
                     speaker_tags::meeting_window_contains(*it, now, state.policy);
    if (!due) {
      const auto id = it->id;
      auto before = state.seen.size();
      // Forgetting the meeting as seen lets calendar_prompt_due offer it again at the new time.
      // The store is written only if an entry was really removed.
      std::erase_if(state.seen, [&](const SeenMeeting& s) { return s.id == id; });
      if (state.seen.size() != before && state.seen_store) state.seen_store->save_seen_meetings(state.seen);
      return withdraw();
    }
  }
  if (same_meeting(*it, *p->meeting)) return;
  p->meeting = *it;
  events.push_back(PromptEvent{PromptEvent::Kind::Refresh, *p});
}

rt::Task<std::optional<rt::Duration>> refresh_meetings_pass(const MeetingsRefresh& deps) {
  if (deps.started) deps.started();
  auto reply = co_await deps.fetch();
  auto& d = *deps.detection;
  auto regular = [&]() -> std::optional<rt::Duration> {
    return next_refresh_delay(deps.clock->utc_now(), deps.jitter);
  };
  if (!reply) {
    switch (api::classify_api_error(reply.error()).kind) {
      case api::ServerFailure::Kind::SignedOut:
        // After a sign-out the meetings are dropped and no delay is returned. The other two
        // failures keep the last known meetings and differ only in the wait and the log.
        d.signed_out.store(true);
        d.forget_upcoming_meetings();
        co_return std::nullopt;
      case api::ServerFailure::Kind::Transient:
        log::info(target, "meeting detection: upcoming meetings not refreshed: {}", api::api_error_fmt(reply.error()));
        co_return rt::Duration(refresh_retry_delay);
      default:
        log::info(target, "meeting detection: upcoming meetings refused: {}", api::api_error_fmt(reply.error()));
        co_return regular();
    }
  }
  auto& r = *reply;
  std::size_t by_colleague = 0;
  for (const auto& m : r.meetings) by_colleague += m.recordingBy.has_value();
  log::info(target, "meeting detection: {} upcoming meeting(s), {} live recording(s), {} recorded by a colleague",
            r.meetings.size(), r.live_recordings.size(), by_colleague);
  const auto& p = r.auto_record;
  const auto current = d.with_state([](DetectionState& s) { return s.policy; });
  if (current != p)
    log::info(target, "meeting detection: auto-record policy autoStart={} autoFinish={} live={}/{} callHoldSec={} stopAfterSec={}",
              p.autoStart, p.autoFinish, p.beforeStartSec, p.afterEndSec, p.callHoldSec, p.stopAfterSec);
  if (deps.store_policy) {
    // Compares the policy as read back, not its JSON text, so the settings are not stored again on
    // each pass when nothing changed.
    auto cached = deps.cached_policy ? deps.cached_policy() : std::nullopt;
    if (!cached || auto_record::read_auto_record_policy(cached) != p)
      deps.store_policy(auto_record::auto_record_policy_json(p));
  }
  d.signed_out.store(false);
  // A reply without the switch leaves the present setting as it is.
  if (r.show_recording_indicator) {
    const bool on = *r.show_recording_indicator;
    if (d.show_recording_indicator.exchange(on) != on)
      log::info("vornu::presence", "recording presence: the account's indicator switch is {}", on ? "on" : "off");
  }
  d.set_reminder_meetings(r.meetings);
  std::vector<PromptEvent> events;
  const auto now = deps.clock->utc_now();
  // Ties by id, so that a double booking picks the same meeting whatever the service's order.
  auto upcoming = r.meetings;
  std::ranges::sort(upcoming, [](const api::UpcomingMeeting& a, const api::UpcomingMeeting& b) {
    if (a.startsAt.instant != b.startsAt.instant) return a.startsAt.instant < b.startsAt.instant;
    return a.id < b.id;
  });
  d.with_state([&](DetectionState& s) {
    // The policy and the meetings must be in place before follow_open_prompt, which reads both
    // from the state.
    s.policy = p;
    s.live_recordings = r.live_recordings;
    s.upcoming = std::move(upcoming);
    follow_open_prompt(s, now, events);
  });
  d.meetings_loaded.store(true);
  if (!events.empty() && deps.apply_events) deps.apply_events(std::move(events));
  co_return regular();
}

// Takes deps by value so that the coroutine owns them; each pass holds only a reference across its
// suspensions.
rt::Task<void> refresh_meetings_task(MeetingsRefresh deps) {
  for (;;) {
    auto delay = co_await refresh_meetings_pass(deps);
    co_await deps.wait(delay);
  }
}

}  // namespace vornu
