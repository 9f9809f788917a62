#include "core/meeting_detect/detection_pass.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/meeting_detect/call_app_process.hpp"
#include "core/speaker_tags/meeting_time_window.hpp"

namespace vornu {
namespace {

constexpr std::string_view target = "vornu::prompt";
using std::chrono::seconds;

// Whole seconds since `since`; none when `since` lies after now.
std::optional<std::int64_t> whole_age(MonoTime since, MonoTime now) {
  if (since > now) return std::nullopt;
  return std::chrono::floor<seconds>(now - since).count();
}
bool at_least(const std::optional<MonoTime>& since, MonoTime now, std::int64_t n) {
  if (!since) return false;
  auto age = whole_age(*since, now);
  return age && *age >= n;
}
bool lasted(MonoTime since, MonoTime now, double sec) {
  if (since > now) return false;
  return std::chrono::duration<double>(now - since).count() >= sec;
}

bool never_refreshes(CallApp a) { return a == CallApp::Slack || a == CallApp::Facetime || a == CallApp::Whatsapp; }

PromptEvent closed(PromptCloseReason reason, std::string id) {
  return PromptEvent{PromptEvent::Kind::Closed, std::nullopt, reason, std::move(id)};
}

std::string mic_prompt_id(DetectionState& s, CallApp app) {
  ++s.mic_prompt_counter;
  return fmt::format("mic-{}-{}", call_app_name(app), s.mic_prompt_counter);
}

bool seen_spent(const DetectionState& s, const std::string& id) {
  return std::any_of(s.seen.begin(), s.seen.end(), [&](const SeenMeeting& m) { return m.id == id && m.spent; });
}

}  // namespace

void close_pending_prompt_if_unwanted(DetectionState& s, const GateFlags& g, bool auto_start_wanted, MonoTime now,
                                      UtcTime now_utc, std::vector<PromptEvent>& events) {
  if (!s.pending_prompt) return;
  auto& p = *s.pending_prompt;
  const std::int64_t age = whole_age(p.opened_at, now).value_or(0);
  auto close = [&](PromptCloseReason r) {
    events.push_back(closed(r, p.id));
    s.pending_prompt.reset();
  };
  if (p.auto_start) {
    if (age > 59) return close(PromptCloseReason::TimedOut);
    if (g.busy) return;
    if (age >= 10) return close(PromptCloseReason::RecordingEnded);
    return;
  }
  bool to_settings = false;
  auto track = p.from_mic ? s.calls.find(p.app) : s.calls.end();
  if (track != s.calls.end() && (track->second.since || track->second.ended)) {
    if (!track->second.since && at_least(track->second.ended, now, 10)) return close(PromptCloseReason::CallEnded);
    to_settings = true;
  } else if (!p.from_mic && p.meeting) {
    if (age >= 60 && !speaker_tags::meeting_window_contains(*p.meeting, now_utc, s.policy))
      return close(PromptCloseReason::TimedOut);
    to_settings = true;
  }
  if (!to_settings && age >= 60) return close(PromptCloseReason::TimedOut);
  if (g.busy) return close(PromptCloseReason::RecordingStarted);
  if (!g.signed_in) return close(PromptCloseReason::SignedOut);
  if (p.from_mic && p.app == CallApp::None) {
    if (!g.notify_on_calls) close(PromptCloseReason::SettingOff);
    return;
  }
  if (p.from_mic) {
    if (g.notify_on_calls && g.app_on(p.app)) return;
    if (p.meeting && auto_start_wanted && g.app_on(p.app)) return;
    return close(PromptCloseReason::SettingOff);
  }
  if (g.notify_before_meetings && !auto_start_wanted) return;
  close(PromptCloseReason::SettingOff);
}

bool auto_start_decision(DetectionState& s, const GateFlags& g, bool auto_start_wanted,
                         const std::vector<CallApp>& new_calls, MonoTime now, UtcTime now_utc,
                         std::vector<PromptEvent>& events) {
  if (!g.signed_in || g.busy || !auto_start_wanted || new_calls.empty()) return false;
  if (s.pending_prompt && s.pending_prompt->auto_start) return false;
  for (auto app : new_calls) {
    if (!g.app_on(app)) continue;
    auto match = speaker_tags::match_calendar_meeting(s, app, now_utc);
    if (!match) continue;
    if (seen_spent(s, match->meeting->id) || !match->meeting->autoNotes) continue;
    auto meeting = *match->meeting;
    if (s.pending_prompt) {
      events.push_back(closed(PromptCloseReason::RecordingStarted, s.pending_prompt->id));
      s.pending_prompt.reset();
    }
    (void)mark_meeting_seen(s, meeting.id, now_utc, true);
    auto id = mic_prompt_id(s, app);
    events.push_back(set_pending_prompt(s, std::move(id), true, std::move(meeting), app, true, match->reason, now));
    return true;
  }
  return false;
}

void open_prompts(DetectionState& s, const GateFlags& g, bool auto_start_wanted, std::vector<CallApp> new_calls,
                  MonoTime now, UtcTime now_utc, std::vector<PromptEvent>& events) {
  // A call that joins the open calendar prompt's meeting gets no prompt of its own.
  if (s.pending_prompt && !s.pending_prompt->from_mic && !s.pending_prompt->auto_start && s.pending_prompt->meeting) {
    const auto id = s.pending_prompt->meeting->id;
    auto before = new_calls.size();
    std::erase_if(new_calls, [&](CallApp app) {
      auto m = speaker_tags::match_calendar_meeting(s, app, now_utc);
      return m && m->meeting->id == id;
    });
    if (new_calls.size() != before && !s.pending_prompt->joined_notified) {
      s.pending_prompt->joined_notified = true;
      events.push_back(PromptEvent{PromptEvent::Kind::Refresh, *s.pending_prompt});
    }
  }
  if (g.notify_before_meetings && !auto_start_wanted) {
    const api::UpcomingMeeting* due = nullptr;
    for (const auto& m : s.upcoming)
      if (calendar_prompt_due(now_utc, s, m) && (!due || m.startsAt.instant < due->startsAt.instant)) due = &m;
    if (due && replace_pending_prompt(s, now, events)) {
      auto meeting = *due;
      (void)mark_meeting_seen(s, meeting.id, now_utc, false);
      auto id = "calendar-" + meeting.id;
      events.push_back(set_pending_prompt(s, std::move(id), false, std::move(meeting), CallApp::None, false,
                                          MatchReason::None, now));
    }
  }
  for (auto app : new_calls) {
    if (!g.notify_on_calls || !g.app_on(app)) continue;
    auto match = speaker_tags::match_calendar_meeting(s, app, now_utc);
    std::optional<api::UpcomingMeeting> meeting;
    auto reason = MatchReason::None;
    if (match) {
      meeting = *match->meeting;
      reason = match->reason;
    }
    if (!replace_pending_prompt(s, now, events)) continue;
    if (meeting) (void)mark_meeting_seen(s, meeting->id, now_utc, false);
    auto id = mic_prompt_id(s, app);
    events.push_back(set_pending_prompt(s, std::move(id), true, std::move(meeting), app, false, reason, now));
  }
}

PassOutcome detection_pass_steps(Detection& d, const PassInputs& in, UtcTime (*day_end)(UtcTime)) {
  PassOutcome out;
  const auto& g = in.gates;
  const auto clock = d.clock();

  // The microphone watch, and who holds the microphone.
  const auto policy = d.with_state([](DetectionState& s) { return s.policy; });
  const bool auto_start_wanted = g.auto_start_recording && policy.autoStart && g.consent_ok;
  const bool auto_finish_wanted = g.auto_finish_recording && policy.autoFinish;
  const bool watch = g.notify_on_calls || auto_start_wanted || (auto_finish_wanted && g.busy);
  std::set<CallApp> active;
  if (d.mic_sessions) {
    d.mic_sessions->set_mic_watch(watch);
    std::lock_guard lock(d.mic_holders_mutex);
    auto& snap = d.mic_holders;
    d.mic_sessions->read_capture_holders(snap);
    for (auto a : active_call_apps(snap.pids, snap.processes, d.own_pid, d.mic_holders_index)) active.insert(a);
  }

  // A call application newly on the microphone fetches the meetings again.
  bool any_new = false;
  {
    std::lock_guard lock(d.active_apps_mutex);
    for (auto a : active)
      if (!d.active_apps.contains(a) && !never_refreshes(a)) any_new = true;
    d.active_apps = active;
  }
  if (any_new) {
    const auto now = clock->monotonic_now();
    bool recent;
    {
      std::lock_guard lock(d.refresh_time_mutex);
      recent = d.last_refresh_started && !at_least(d.last_refresh_started, now, 10);
    }
    if (!recent) {
      log::info(target, "meeting detection: refreshing the upcoming meetings (call)");
      d.refresh_requested.notify_one();
    }
  }

  // Whether the user opened the program since the last pass.
  bool user_opened = false;
  {
    const auto now = clock->monotonic_now();
    std::lock_guard lock(d.last_action_mutex);
    if (in.main_window_shown) {
      user_opened = !d.window_shown && (!d.last_action || at_least(d.last_action, now, 3));
      d.window_shown = true;
    } else {
      d.window_shown = false;
    }
  }

  std::vector<CallApp> new_calls;
  d.with_state([&](DetectionState& s) {
    if (user_opened) {
      auto prompted = CallApp::None;
      if (s.pending_prompt && s.pending_prompt->from_mic && !s.pending_prompt->auto_start)
        prompted = s.pending_prompt->app;
      int again = 0;
      for (auto& [app, t] : s.calls)
        if (t.since && !t.armed && app != prompted) {
          t.armed = true;
          ++again;
        }
      if (again) log::info(target, "meeting detection: vornu opened, {} call(s) ask again", again);
    }
    const auto now_utc = clock->utc_now();
    const auto now = clock->monotonic_now();
    if (g.notify_on_calls || auto_start_wanted) {
      if (s.watch_since.kind == WatchSince::Kind::Unset) s.watch_since.kind = WatchSince::Kind::OnAtStart;
      else if (s.watch_since.kind == WatchSince::Kind::Off) s.watch_since = {WatchSince::Kind::Since, now};
    } else {
      s.watch_since = {WatchSince::Kind::Off, {}};
    }
    const bool warming = s.watch_since.kind == WatchSince::Kind::Since && !at_least(s.watch_since.since, now, 5);
    const bool live = std::any_of(s.upcoming.begin(), s.upcoming.end(), [&](const api::UpcomingMeeting& m) {
      return speaker_tags::meeting_window_contains(m, now_utc, s.policy);
    });
    for (auto a : active) s.calls.try_emplace(a);
    for (auto& [app, t] : s.calls) {
      if (active.contains(app)) {
        t.ended.reset();
        if (!t.since) t.since = now;
        if (warming) {
          t.armed = false;
        } else if (t.armed && lasted(*t.since, now, s.policy.callDetectSec)) {
          if (app == CallApp::Browser && !live) continue;  // a browser waits for a meeting window
          t.armed = false;
          new_calls.push_back(app);
        }
      } else {
        if (t.since) {
          t.ended = now;
          t.since.reset();
        }
        if (!t.armed && at_least(t.ended, now, 10)) t.armed = true;
      }
    }
    close_pending_prompt_if_unwanted(s, g, auto_start_wanted, now, now_utc, out.events);
    if (g.signed_in && !g.busy && !auto_start_decision(s, g, auto_start_wanted, new_calls, now, now_utc, out.events))
      open_prompts(s, g, auto_start_wanted, new_calls, now, now_utc, out.events);
    if (g.signed_in) {
      if (!d.meetings_loaded.load()) {
        out.next.reset();
      } else {
        const auto end = day_end ? day_end(now_utc) : now_utc;
        const api::UpcomingMeeting* next = nullptr;
        for (const auto& m : s.upcoming)
          if (speaker_tags::meeting_window_open_at(m, now_utc, s.policy, end) &&
              (!next || m.startsAt.instant < next->startsAt.instant))
            next = &m;
        if (next) {
          auto secs = std::chrono::floor<seconds>(next->startsAt.instant - now_utc).count();
          out.next = std::optional<NextMeetingChoice>(NextMeetingChoice{*next, secs});
        } else {
          out.next = std::optional<NextMeetingChoice>();
        }
      }
    }
    if (auto r = speaker_tags::live_meeting_reason(s, now_utc, in.recorded.session_id, in.recorded.meeting_id))
      out.live_reason = std::string(*r);
  });

  // Whether a live meeting holds the automatic finish back; said only while recording.
  {
    const std::uint8_t now_hold = !in.recorded.session_id ? 2 : out.live_reason ? 1 : 0;
    std::uint8_t before;
    {
      std::lock_guard lock(d.hold_state_mutex);
      before = d.hold_state;
      d.hold_state = now_hold;
    }
    if (before != now_hold && before <= 1 && now_hold <= 1) {
      const auto now_utc = clock->utc_now();
      auto again = d.with_state([&](DetectionState& s) {
        return speaker_tags::live_meeting_reason(s, now_utc, in.recorded.session_id, in.recorded.meeting_id);
      });
      if (now_hold == 1)
        log::info(target, "browser counts: on ({})", again ? *again : std::string_view("-"));
      else
        log::info(target, "browser counts: off");
    }
  }

  // Auto-finish.
  bool fire = false;
  {
    const auto now = clock->monotonic_now();
    std::lock_guard lock(d.auto_finish_mutex);
    auto& af = d.auto_finish;
    const bool browsers = out.live_reason.has_value() || af.call_members.contains(CallApp::Browser);
    std::set<CallApp> heard;
    for (auto a : active)
      if (a != CallApp::Browser || browsers) heard.insert(a);
    const bool any_heard_member =
        std::any_of(heard.begin(), heard.end(), [&](CallApp a) { return af.call_members.contains(a); });
    const bool playback = in.recorded.session_id && auto_finish_wanted && !af.call_members.empty() && !any_heard_member;
    std::set<CallApp> playing;
    if (d.mic_sessions) {
      d.mic_sessions->set_playback_watch(playback);
      if (playback) {
        auto snap = d.mic_sessions->playback_holders();
        for (auto a : active_call_apps(snap.pids, snap.processes, d.own_pid))
          if (a != CallApp::Browser || browsers) playing.insert(a);
      }
    }
    const auto members_before = af.call_members;
    auto reset_for = [&](const std::string& id) { af = AutoFinishState{id, std::nullopt, {}, {}}; };
    if (!in.recorded.session_id) {
      af = AutoFinishState{};
    } else if (af.session != in.recorded.session_id) {
      reset_for(*in.recorded.session_id);
    }
    // Nothing is learnt while nothing is recorded.
    if (in.recorded.session_id && !auto_finish_wanted) reset_for(*in.recorded.session_id);
    if (in.recorded.session_id && auto_finish_wanted) {
      std::erase_if(af.first_held, [&](const auto& e) { return !heard.contains(e.first); });
      for (auto a : heard) {
        auto [it, _] = af.first_held.try_emplace(a, now);
        if (lasted(it->second, now, policy.callHoldSec)) af.call_members.insert(a);
      }
      if (!af.call_members.empty()) {
        const bool goes_on = std::any_of(af.call_members.begin(), af.call_members.end(),
                                         [&](CallApp a) { return heard.contains(a) || playing.contains(a); });
        if (goes_on) {
          af.gone_since.reset();
        } else {
          if (!af.gone_since) af.gone_since = now;
          if (lasted(*af.gone_since, now, policy.stopAfterSec)) {
            for (auto a : af.call_members)
              if (!members_before.contains(a)) log::info(target, "auto-finish: call seen {}", call_app_name(a));
            reset_for(*in.recorded.session_id);
            fire = true;
          }
        }
      }
      if (!fire)
        for (auto a : af.call_members)
          if (!members_before.contains(a)) log::info(target, "auto-finish: call seen {}", call_app_name(a));
    }
  }
  if (fire) {
    d.with_state([](DetectionState& s) {
      for (auto& [_, t] : s.calls) t.armed = true;
    });
    auto pending = d.pending_prompt_snapshot();
    if (pending && pending->auto_start)
      out.close_prompt_windows = d.with_state([&](DetectionState& s) { return clear_pending_prompt(s, pending->id); });
    out.auto_finish = AutoFinishFire{*in.recorded.session_id, in.recorded.meeting_id};
  }
  return out;
}

}  // namespace vornu
