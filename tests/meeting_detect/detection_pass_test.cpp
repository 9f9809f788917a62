// The detection pass on a clock and a microphone watcher the test moves: calls reported after
// their detection time, prompts opened and closed by their rules, automatic starts and finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "core/meeting_detect/detection_pass.hpp"
#include "core/meeting_detect/meeting_link.hpp"
#include "core/meeting_detect/meetings_refresh.hpp"
#include "core/base/fs.hpp"
#include "core/system/utf8_path.hpp"
#include "support/log_capture.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace vornu;
using namespace std::chrono_literals;

namespace {

class ManualClock final : public Clock {
 public:
  UtcTime utc = *parse_rfc3339("2026-12-16T10:00:00Z");
  MonoTime mono = MonoTime{} + std::chrono::hours(1000);
  UtcTime utc_now() const override { return utc; }
  MonoTime monotonic_now() const override { return mono; }
  void advance(std::chrono::nanoseconds d) {
    utc += d;
    mono += d;
  }
};

class ScriptedWatcher final : public MicSessionsWatcher {
 public:
  HolderSnapshot mic, playback;
  bool mic_on = false, playback_on = false;
  HolderSnapshot capture_holders() override { return mic_on ? mic : HolderSnapshot{}; }
  void set_mic_watch(bool on) override { mic_on = on; }
  HolderSnapshot playback_holders() override { return playback_on ? playback : HolderSnapshot{}; }
  void set_playback_watch(bool on) override { playback_on = on; }
};

const std::vector<ProcessEntry> processes = {
    {"C:\\Program Files\\Zoom\\bin\\ZOOM.EXE", 10, 1}, {"ms-teams.exe", 20, 1}, {"slack.exe", 30, 1},
    {"chrome.exe", 40, 1}, {"chrome.exe", 41, 40}};

HolderSnapshot holding(std::vector<std::uint32_t> pids) { return {std::move(pids), processes}; }

api::UpcomingMeeting meeting(std::string id, UtcTime start, std::string provider = "zoom", bool auto_notes = true) {
  api::UpcomingMeeting m;
  m.id = std::move(id);
  m.title = "Weekly";
  m.startsAt = api::WireTime{start, 0};
  m.endsAt = api::WireTime{start + 30min, 0};
  m.joinUrl = "https://zoom.us/j/123456789";
  m.provider = std::move(provider);
  m.autoNotes = auto_notes;
  return m;
}

constexpr const char* uuid1 = "aa000000-0000-4000-8000-000000000001";
constexpr const char* uuid2 = "aa000000-0000-4000-8000-000000000002";

GateFlags signed_in_gates() {
  GateFlags g;
  g.signed_in = true;
  g.consent_ok = true;
  g.notify_before_meetings = true;
  g.notify_on_calls = true;
  g.remind_before_meetings = true;
  g.auto_finish_recording = true;
  g.call_apps = 127;
  return g;
}

UtcTime no_day_end(UtcTime t) { return t + std::chrono::hours(24); }

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedWatcher> watcher = std::make_shared<ScriptedWatcher>();
  Detection d;
  PassInputs in;
  Rig() {
    auto s = detection_state_new(clock, nullptr);
    d.set_state(std::move(s));
    d.mic_sessions = watcher;
    d.own_pid = 1000;
    d.meetings_loaded = true;
    in.gates = signed_in_gates();
  }
  PassOutcome pass() { return detection_pass_steps(d, in, no_day_end); }
  // Passes 2 s apart for `span`; every event produced.
  std::vector<PromptEvent> run(std::chrono::seconds span) {
    std::vector<PromptEvent> all;
    for (auto t = 0s; t < span; t += 2s) {
      auto out = pass();
      all.insert(all.end(), out.events.begin(), out.events.end());
      clock->advance(2s);
    }
    return all;
  }
  std::optional<PendingPrompt> pending() { return d.pending_prompt_snapshot(); }
};

std::string describe(const PromptEvent& e) {
  switch (e.kind) {
    case PromptEvent::Kind::Show: return "show " + e.prompt->id;
    case PromptEvent::Kind::Refresh: return "refresh " + e.prompt->id;
    case PromptEvent::Kind::AutoStart: return "auto " + e.prompt->id;
    case PromptEvent::Kind::Closed: return "closed " + e.closed_id + " " + std::string(prompt_close_reason_name(e.reason));
  }
  return "?";
}
std::vector<std::string> describe(const std::vector<PromptEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace

TEST(DetectionPass, ACallAlreadyGoingAtStartIsReportedAfterItsDetectionTimeAndClosesTenSecondsAfterItEnds) {
  vornu::testing::LogCapture logs;
  Rig r;
  r.watcher->mic = holding({10});
  // 0, 2, 4 s: not yet 5 s; 6 s: the prompt; each zoom call wakes the refresh once.
  EXPECT_EQ(describe(r.run(6s)), std::vector<std::string>{});
  EXPECT_TRUE(r.d.refresh_requested.has_permit());
  EXPECT_TRUE(logs.contains("meeting detection: refreshing the upcoming meetings (call)"));
  EXPECT_EQ(describe(r.run(2s)), std::vector<std::string>{"show mic-zoom-1"});
  // It stays while the call holds the microphone, however long.
  EXPECT_EQ(describe(r.run(300s)), std::vector<std::string>{});
  r.watcher->mic = holding({});
  EXPECT_EQ(describe(r.run(10s)), std::vector<std::string>{});
  EXPECT_EQ(describe(r.run(2s)), std::vector<std::string>{"closed mic-zoom-1 CallEnded"});
  // The call was disarmed by its report and re-armed by a 10 s stop: a new call is a new prompt.
  r.watcher->mic = holding({10});
  auto again = describe(r.run(8s));
  EXPECT_EQ(again, std::vector<std::string>{"show mic-zoom-2"});
}

TEST(DetectionPass, BrowsersWaitForAMeetingWindowAndSlackNeverRefreshes) {
  Rig r;
  r.watcher->mic = holding({30});  // slack
  EXPECT_EQ(describe(r.run(20s)), std::vector<std::string>{"show mic-slack-1"});
  EXPECT_FALSE(r.d.refresh_requested.has_permit());
  ASSERT_TRUE(r.d.with_state([](DetectionState& s) { return clear_pending_prompt(s, "mic-slack-1"); }));
  // A chrome renderer outside any meeting window: held back, never reported.
  r.watcher->mic = holding({30, 41});
  EXPECT_EQ(describe(r.run(60s)), std::vector<std::string>{});
  // A meeting window opens: the browser is reported at the next pass, matched to it.
  r.d.with_state([&](DetectionState& s) { s.upcoming = {meeting(uuid1, r.clock->utc + 5min, "meet")}; });
  auto events = r.run(2s);
  ASSERT_EQ(describe(events), std::vector<std::string>{"show mic-browser-2"});
  EXPECT_EQ(events[0].prompt->match_reason, MatchReason::Provider);
  EXPECT_EQ(events[0].prompt->meeting->id, uuid1);
}

TEST(DetectionPass, CalendarPromptIsDueAMinuteBeforeTheStartAndAZoomCallJoinsIt) {
  Rig r;
  r.d.with_state([&](DetectionState& s) { s.upcoming = {meeting(uuid1, r.clock->utc + 61s)}; });
  EXPECT_EQ(describe(r.run(1s)), std::vector<std::string>{});
  r.clock->advance(1s);
  EXPECT_EQ(describe(r.run(1s)), std::vector<std::string>{std::string("show calendar-") + uuid1});
  // The call of the same meeting refreshes the prompt once and gets none of its own.
  r.watcher->mic = holding({10});
  EXPECT_EQ(describe(r.run(20s)), std::vector<std::string>{std::string("refresh calendar-") + uuid1});
  EXPECT_TRUE(r.pending()->joined_notified);
  // It stays while the meeting's window is open (start + 30 min + 15 min), then times out.
  EXPECT_EQ(describe(r.run(44min)), std::vector<std::string>{});
  EXPECT_EQ(describe(r.run(2min)), (std::vector<std::string>{std::string("closed calendar-") + uuid1 + " TimedOut"}));
  // Seen: never prompted again.
  EXPECT_EQ(describe(r.run(10s)), std::vector<std::string>{});
}

TEST(DetectionPass, AutoStartPushesThePromptAsideOnceAndAutoFinishStopsAfterTheCallEnds) {
  Rig r;
  r.in.gates.auto_start_recording = true;
  r.d.with_state([&](DetectionState& s) {
    s.upcoming = {meeting(uuid1, r.clock->utc + 2min), meeting(uuid2, r.clock->utc + 2min, "teams", false)};
    s.pending_prompt = PendingPrompt{"mic-slack-9", std::nullopt, true, false, CallApp::Slack, r.clock->mono};
  });
  // A teams call matches the meeting without notes: no automatic start, and the 60 s rule keeps
  // the slack prompt; a zoom call matches the other meeting: started, the prompt pushed aside.
  r.watcher->mic = holding({20, 10});
  auto events = describe(r.run(8s));
  ASSERT_EQ(events, (std::vector<std::string>{"closed mic-slack-9 RecordingStarted", "auto mic-zoom-1"}));
  EXPECT_TRUE(r.d.with_state([](DetectionState& s) {
    return s.seen.size() == 1 && s.seen[0].id == uuid1 && s.seen[0].spent;
  }));

  // The recording runs: the zoom call holds the microphone 60 s and becomes the recording's call.
  r.in.gates.busy = true;
  r.in.recorded.session_id = "s1";
  r.in.recorded.meeting_id = uuid1;
  for (int i = 0; i < 31; ++i) {
    auto out = r.pass();
    EXPECT_FALSE(out.auto_finish);
    r.clock->advance(2s);
  }
  // Muted in zoom: the microphone goes, its sound goes on: no stop.
  r.watcher->mic = holding({});
  r.watcher->playback = holding({10});
  for (int i = 0; i < 10; ++i) {
    auto out = r.pass();
    EXPECT_FALSE(out.auto_finish);
    r.clock->advance(2s);
  }
  EXPECT_TRUE(r.watcher->playback_on);
  // Both gone: stopped after stopAfterSec (5 s), once.
  r.watcher->playback = holding({});
  int fired = 0;
  std::optional<AutoFinishFire> fire;
  for (int i = 0; i < 10; ++i) {
    auto out = r.pass();
    if (out.auto_finish) {
      ++fired;
      fire = out.auto_finish;
    }
    r.clock->advance(2s);
  }
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->session_id, "s1");
  EXPECT_EQ(fire->meeting_id, std::optional<std::string>(uuid1));
}

TEST(DetectionPass, AStartedByHandRecordingWithoutACallNeverStops) {
  Rig r;
  r.in.gates.busy = true;
  r.in.recorded.session_id = "s1";
  r.watcher->mic = holding({10});
  for (int i = 0; i < 20; ++i) r.pass(), r.clock->advance(2s);  // 40 s: less than callHoldSec
  r.watcher->mic = holding({});
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(r.pass().auto_finish);
    r.clock->advance(2s);
  }
}

// One call of a calendar meeting: it starts a recording by itself only with the user's consent
// and the meeting's notes switched on; otherwise it is prompted like any call.
TEST(DetectionPass, AutoStartNeedsConsentAndTheMeetingsNotes) {
  struct Case {
    const char* name;
    bool consent_ok;
    bool auto_notes;
    const char* want;
  } cases[] = {
      {"consent and notes", true, true, "auto mic-zoom-1"},
      {"no consent", false, true, "show mic-zoom-1"},
      {"notes off", true, false, "show mic-zoom-1"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.in.gates.auto_start_recording = true;
    r.in.gates.consent_ok = c.consent_ok;
    r.d.with_state([&](DetectionState& s) { s.upcoming = {meeting(uuid1, r.clock->utc + 2min, "zoom", c.auto_notes)}; });
    r.watcher->mic = holding({10});
    EXPECT_EQ(describe(r.run(8s)), std::vector<std::string>{c.want}) << c.name;
    const bool spent = r.d.with_state([](DetectionState& s) {
      return std::any_of(s.seen.begin(), s.seen.end(), [](const SeenMeeting& m) { return m.spent; });
    });
    EXPECT_EQ(spent, std::string_view(c.want).starts_with("auto")) << c.name;
  }
}

TEST(DetectionPass, OfTwoMeetingsDueTogetherTheEarlierIsPrompted) {
  Rig r;
  r.d.with_state([&](DetectionState& s) {
    s.upcoming = {meeting(uuid2, r.clock->utc + 50s), meeting(uuid1, r.clock->utc + 40s)};
  });
  EXPECT_EQ(describe(r.run(1s)), std::vector<std::string>{std::string("show calendar-") + uuid1});
}

// A call that lets go of the microphone for less than 10 s is the same call; from 10 s on it is
// a new one.
TEST(DetectionPass, ACallBackWithinTenSecondsIsNotReportedAgain) {
  struct Case {
    std::chrono::seconds gap;  // passes 2 s apart see the microphone free for gap - 2 s
    bool again;
  } cases[] = {{8s, false}, {10s, false}, {12s, true}};
  for (const auto& c : cases) {
    Rig r;
    r.watcher->mic = holding({10});
    ASSERT_EQ(describe(r.run(8s)), std::vector<std::string>{"show mic-zoom-1"});
    ASSERT_TRUE(r.d.with_state([](DetectionState& s) { return clear_pending_prompt(s, "mic-zoom-1"); }));
    r.watcher->mic = holding({});
    (void)r.run(c.gap);
    r.watcher->mic = holding({10});
    auto events = describe(r.run(20s));
    EXPECT_EQ(events, c.again ? std::vector<std::string>{"show mic-zoom-2"} : std::vector<std::string>{})
        << c.gap.count();
  }
}

TEST(PromptRules, ClosingTable) {
  const UtcTime t0 = *parse_rfc3339("2026-12-16T10:00:00Z");
  struct Case {
    const char* name;
    PendingPrompt prompt;
    std::chrono::seconds age;
    bool busy;
    bool notify_on_calls;
    const char* want;  // "" keeps
    bool auto_start_wanted = false;
  } cases[] = {
      {"notice young, recording", {"mic-zoom-1", std::nullopt, true, true, CallApp::Zoom}, 30s, true, true, ""},
      {"notice 10 s, no recording", {"mic-zoom-1", std::nullopt, true, true, CallApp::Zoom}, 10s, false, true, "RecordingEnded"},
      {"notice 60 s, recording", {"mic-zoom-1", std::nullopt, true, true, CallApp::Zoom}, 60s, true, true, "TimedOut"},
      {"mic young, recording", {"mic-teams-1", std::nullopt, true, false, CallApp::Teams}, 5s, true, true, "RecordingStarted"},
      {"mic, setting off", {"mic-teams-1", std::nullopt, true, false, CallApp::Teams}, 5s, false, false, "SettingOff"},
      {"mic, no app", {"mic--1", std::nullopt, true, false, CallApp::None}, 5s, false, true, ""},
      {"mic, 60 s without track", {"mic-teams-1", std::nullopt, true, false, CallApp::Teams}, 60s, false, true, "TimedOut"},
      {"calendar without meeting", {"calendar-x", std::nullopt, false, false, CallApp::None}, 59s, false, true, ""},
      // A calendar prompt gives way once the meeting would start by itself.
      {"calendar, its meeting due", {"calendar-m", meeting(uuid1, t0 + 2min), false, false, CallApp::None}, 5s, false,
       true, ""},
      {"calendar, auto-start wanted", {"calendar-m", meeting(uuid1, t0 + 2min), false, false, CallApp::None}, 5s, false,
       true, "SettingOff", true},
  };
  for (const auto& c : cases) {
    DetectionState s;
    auto now = MonoTime{} + 1000h;
    s.pending_prompt = c.prompt;
    s.pending_prompt->opened_at = now - c.age;
    auto g = signed_in_gates();
    g.busy = c.busy;
    g.notify_on_calls = c.notify_on_calls;
    std::vector<PromptEvent> events;
    close_pending_prompt_if_unwanted(s, g, c.auto_start_wanted, now, t0, events);
    if (!*c.want) {
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_TRUE(s.pending_prompt) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(prompt_close_reason_name(events[0].reason), c.want) << c.name;
      EXPECT_FALSE(s.pending_prompt) << c.name;
    }
  }
}

TEST(MeetingLinks, TheFilterAndTheNativeForms) {
  struct Case {
    const char* link;
    bool ok;
    const char* native;  // "" for none
  } cases[] = {
      {"https://zoom.us/j/1234567890?pwd=abc", true, "zoommtg://zoom.us/join?action=join&confno=1234567890&pwd=abc"},
      {"https://acme.zoom.us/j/123%20456-7890", true, "zoommtg://acme.zoom.us/join?action=join&confno=1234567890"},
      {"https://a.b.zoom.us/j/1234567890", false, ""},
      {"https://zoom.us/j/", false, ""},
      {"https://zoom.us/j/12345678", true, ""},
      {"https://zoom.us/j/1234567890?pwd=x&omn=1&from=addon", true, "zoommtg://zoom.us/join?action=join&confno=1234567890&pwd=x"},
      {"https://zoom.us/j/1234567890?pwd=x&other=1", true, ""},
      {"https://zoomgov.com/j/1234567890", true, ""},
      {"http://zoom.us/j/1234567890", false, ""},
      {"https://zoom.us:8443/j/1234567890", false, ""},
      {"https://zoom.us:443/j/1234567890", false, ""},
      {"https://me@zoom.us/j/1234567890", false, ""},
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting?context=%7b%7d", true,
       "msteams:/l/meetup-join/19%3ameeting?context=%7b%7d"},
      {"https://teams.microsoft.com/l/meetup-join/a%2Fb", true, ""},
      {"https://teams.microsoft.com/l/meetup-join/abc?x=1", true, ""},
      {"https://teams.live.com/meet/123456", true, ""},
      {"https://meet.google.com/abc-defg-hij", true, ""},
      {"https://meet.google.com/abcd-efg-hij", false, ""},
      {"https://acme.webex.com/meet/jdoe", true, ""},
      {"https://acme.webex.com/acme/j.php?MTID=1", true, ""},
      {"https://webex.com/meet/jdoe", false, ""},
      {"https://example.com/j/1234567890", false, ""},
      {"https://zoom.us/j/%2e%2e/1", false, ""},
  };
  for (const auto& c : cases) {
    auto link = parse_meeting_link(c.link);
    EXPECT_EQ(link.has_value(), c.ok) << c.link;
    if (!link) continue;
    auto native = native_meeting_link(*link);
    EXPECT_EQ(native ? native->address : std::string(), c.native) << c.link;
  }
  EXPECT_FALSE(parse_meeting_link("https://zoom.us/j/" + std::string(1983, '1')));  // 2001 bytes
  EXPECT_TRUE(parse_meeting_link("https://zoom.us/j/" + std::string(1982, '1')));   // 2000
  auto pwd = [](std::size_t n) {
    return native_meeting_link(*parse_meeting_link("https://zoom.us/j/1234567890?pwd=" + std::string(n, 'p')));
  };
  EXPECT_TRUE(pwd(256));
  EXPECT_FALSE(pwd(257));
  EXPECT_EQ(command_executable("\"C:\\Zoom\\bin\\Zoom.exe\" \"--url=%1\""), "C:\\Zoom\\bin\\Zoom.exe");
  EXPECT_EQ(command_executable("C:\\Teams\\ms-teams.EXE %1"), "C:\\Teams\\ms-teams.EXE");
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "APPDATA") return std::string("C:\\Users\\\xE5\xB1\xB1\\AppData\\Roaming");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  struct Expansion {
    std::string_view text, expanded;
  } expansions[] = {
      {"\"%APPDATA%\\Zoom\\bin\\Zoom.exe\" \"--url=%1\"", "\"C:\\Users\\\xE5\xB1\xB1\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe\" \"--url=%1\""},
      {"%UNSET%\\%APPDATA%", "%UNSET%\\C:\\Users\\\xE5\xB1\xB1\\AppData\\Roaming"},
      {"%EMPTY%x", "x"},
      {"%1 %2", "%1 %2"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const auto& e : expansions) EXPECT_EQ(expand_environment_variables(e.text, env), e.expanded) << e.text;
}

// A protocol handler counts only while its program is there, wherever the profile folder's
// name takes the path (the folder here is named in Cyrillic and Japanese).
TEST(MeetingLinks, AHandlerCountsOnlyWhileItsProgramExists) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() /
                   system::path_from_utf8("vornu-handler-\u0412\u043B\u0430\u0434\u5C71\u7530-" +
                                          std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  const auto program = dir / system::path_from_utf8("Zoom Meetings.exe");
  ASSERT_TRUE(vornu::fs::write_file_synced(program, "MZ"));
  const auto at = system::path_to_utf8(program);
  struct Case {
    std::string command;
    bool usable;
  } cases[] = {
      {"\"" + at + "\" \"--url=%1\"", true},
      {"  " + at + " --url=%1 ", true},  // up to ".exe"
      {"\"" + system::path_to_utf8(dir / "Gone.exe") + "\" \"--url=%1\"", false},
      {"\"" + system::path_to_utf8(dir) + "\"", false},  // a folder
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_program_exists(c.command), c.usable) << c.command;
  // The registry's command may name its folder through a variable (a REG_SZ, not expanded by
  // the system): the variable is put in first.
  const std::string var = "VORNU_TEST_HANDLER_DIR";
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORNU_TEST_HANDLER_DIR", dir.c_str()));
#else
  ASSERT_EQ(setenv(var.c_str(), system::path_to_utf8(dir).c_str(), 1), 0);
#endif
  EXPECT_TRUE(command_program_exists("\"%" + var + "%/Zoom Meetings.exe\" \"--url=%1\""));
  EXPECT_FALSE(command_program_exists("\"%" + var + "%/Gone.exe\" \"--url=%1\""));
}

TEST(RefreshFollowsThePrompt, AMovedMeetingIsWithdrawnAndSeenAgainARetitledOneRefreshes) {
  auto clock = std::make_shared<ManualClock>();
  DetectionState s = detection_state_new(clock, nullptr);
  auto m = meeting(uuid1, clock->utc + 30s);
  s.upcoming = {m};
  (void)mark_meeting_seen(s, uuid1, clock->utc, false);
  (void)set_pending_prompt(s, std::string("calendar-") + uuid1, false, m, CallApp::None, false, MatchReason::None,
                           clock->mono);
  std::vector<PromptEvent> events;
  // Retitled: the prompt keeps its place and its windows reload.
  s.upcoming[0].title = "Weekly (moved room)";
  follow_open_prompt(s, clock->utc, events);
  ASSERT_EQ(describe(events), std::vector<std::string>{std::string("refresh calendar-") + uuid1});
  EXPECT_EQ(s.pending_prompt->meeting->title, "Weekly (moved room)");
  events.clear();
  follow_open_prompt(s, clock->utc, events);  // unchanged: nothing
  EXPECT_TRUE(events.empty());
  // Moved an hour later: withdrawn, and no longer seen, so it prompts again at its new time.
  s.upcoming[0].startsAt.instant += 1h;
  s.upcoming[0].endsAt->instant += 1h;
  follow_open_prompt(s, clock->utc, events);
  ASSERT_EQ(describe(events), (std::vector<std::string>{std::string("closed calendar-") + uuid1 + " Withdrawn"}));
  EXPECT_TRUE(s.seen.empty());
  EXPECT_FALSE(s.pending_prompt);
  // A call's prompt follows only who records the meeting; gone from the list changes nothing.
  (void)set_pending_prompt(s, "mic-zoom-1", true, s.upcoming[0], CallApp::Zoom, false, MatchReason::Span, clock->mono);
  events.clear();
  s.upcoming[0].title = "Other";
  follow_open_prompt(s, clock->utc, events);
  EXPECT_TRUE(events.empty());
  s.upcoming[0].recordingBy = api::RecordingBy{"Aiko", 0};
  follow_open_prompt(s, clock->utc, events);
  ASSERT_EQ(describe(events), std::vector<std::string>{"refresh mic-zoom-1"});
  EXPECT_EQ(s.pending_prompt->meeting->title, "Weekly (moved room)");  // only recordingBy follows
  s.upcoming.clear();
  events.clear();
  follow_open_prompt(s, clock->utc, events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(s.pending_prompt);
}
