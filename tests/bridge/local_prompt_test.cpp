// The meeting prompt window's view and commands, and the presence and muted-hint commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/bridge/dispatch.hpp"
#include "app/pages/local_prompt.hpp"
#include "app/pages/local_windows.hpp"
#include "app/windows/main_window.hpp"
#include "bridge_app.hpp"
#include "core/meeting_detect/meeting_link.hpp"
#include "support/log_capture.hpp"
#include "support/shell_control.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::BridgeApp;
using testing::LogCapture;

// Whole views are compared as this text, so the tests that use it pin the order of the keys as
// well as their values.
std::string compact(const json::Value& v) { return json::write(v, json::Layout::Compact); }
json::Value id_args(std::string_view id) { return json::Value(json::Object{{"id", json::Value(std::string(id))}}); }
// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 literals.
UtcTime at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// A fixed instant handed to prompt_view as its clock, so countdown texts never depend on when the
// tests run. Tests that go through the commands pass no instant and build their meetings around
// the system clock instead.
const UtcTime now = at("2026-03-02T09:00:00Z");

// Each meeting built here has the same id and lasts 30 minutes. A start of 09:00:30 therefore ends
// at 09:30:30, which the view shows as 9:00 to 9:30.
api::UpcomingMeeting meeting(std::string title, std::optional<std::string> join, UtcTime start) {
  api::UpcomingMeeting m;
  m.id = "7d3f9a10-2b4c-4d5e-8f60-718293a4b5c6";
  m.title = std::move(title);
  m.joinUrl = std::move(join);
  m.startsAt = api::WireTime{start, 0};
  m.endsAt = api::WireTime{start + 30min, 0};
  return m;
}

// The prompt id is built from the meeting's id before the meeting is moved in; swapping the two
// lines would read a moved-from string. from_mic and auto_start keep their defaults, and that is
// what makes this a calendar question rather than a call.
PendingPrompt calendar(api::UpcomingMeeting m) {
  PendingPrompt p;
  p.id = "calendar-" + m.id;
  p.meeting = std::move(m);
  return p;
}

// Returns the value as JSON text, so strings come back with their quotes and a JSON null as the
// word null. The key must exist in the view, since the lookup result is dereferenced directly.
std::string field(const json::Value& v, std::string_view key) { return compact(*v.find_last(key)); }

// The view prints meeting times in local time, so the zone is fixed before each test. Without it,
// 09:00Z would read as another hour on a machine set to another zone.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes the call replace a TZ that the environment already holds.
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
};

using PromptView = UtcZone;

TEST_F(PromptView, ACalendarQuestionWithATeamsLinkThenJoined) {
  // The start is 30 seconds ahead and minutes ahead round up, hence "Starts in 1 min". The spaces
  // around the title check that it is trimmed.
  auto p = calendar(meeting("  Weekly sync ", "https://teams.microsoft.com/l/meetup-join/19%3ameeting", now + 30s));
  auto v = bridge::prompt_view(p, true, now);
  // The complete view is compared once here; later checks read single fields. With a join link the
  // main action is to join, and recording moves to the menu.
  EXPECT_EQ(compact(v),
            R"({"id":"calendar-7d3f9a10-2b4c-4d5e-8f60-718293a4b5c6","lang":"en","autoStarted":false,"joined":false,)"
            R"("title":"Weekly sync","lead":null,"status":"Starts in 1 min","time":"9:00 AM–9:30 AM","detail":null,)"
            R"("tellThem":"Let the other party know you are recording","action":"Join Teams","glyph":"teams",)"
            R"("menu":[{"key":"join","label":"Join Teams","glyph":"teams"},{"key":"record","label":"Start recording",)"
            R"("glyph":"record"},{"key":"notificationSettings","label":"Notification settings","glyph":null}],)"
            R"("more":"More options","dismiss":"Dismiss","open":"Open Vornu"})");
  // Once the meeting is joined, recording becomes the main action, so its menu entry goes away
  // while the join entry stays for joining again. The countdown also disappears.
  p.joined_notified = true;
  v = bridge::prompt_view(p, true, now);
  EXPECT_EQ(field(v, "action"), R"("Record")");
  EXPECT_EQ(field(v, "glyph"), R"("record")");
  EXPECT_EQ(field(v, "status"), "null");
  EXPECT_EQ(field(v, "menu"),
            R"([{"key":"join","label":"Join Teams","glyph":"teams"},)"
            R"({"key":"notificationSettings","label":"Notification settings","glyph":null}])");
  // Japanese: every text, the service's name as it is.
  p.joined_notified = false;
  // The second argument picks the language: true gives English, false Japanese.
  v = bridge::prompt_view(p, false, now);
  EXPECT_EQ(field(v, "lang"), R"("ja")");
  EXPECT_EQ(field(v, "action"), R"("Teams に参加")");
  EXPECT_EQ(field(v, "status"), R"("あと 1 分")");
  EXPECT_EQ(field(v, "time"), R"("9:00–9:30")");
  EXPECT_EQ(field(v, "tellThem"), R"("相手に録音していることを伝えてください")");
  EXPECT_EQ(field(v, "more"), R"("その他の操作")");
  EXPECT_EQ(field(v, "open"), R"("Vornu を開く")");
}

TEST_F(PromptView, TheCountdownAndTheColleagueLine) {
  // A positive offset means the meeting is still to come, a negative one that it has begun.
  struct Case {
    std::chrono::milliseconds ahead;
    const char* en;
    const char* ja;
  };
  // Time ahead rounds up to whole minutes and time past rounds down. 59 min 30 s becomes 60
  // minutes and reads "1 hr" with no minutes part, while 61 min reads "1 hr 1 min". On the other
  // side, 59 s ago is still zero full minutes, so "just now", and 60 s ago is the first to count
  // as one.
  const Case cases[] = {
      {30s, "Starts in 1 min", "あと 1 分"},
      {59min + 30s, "Starts in 1 hr", "あと 1 時間"},
      {61min, "Starts in 1 hr 1 min", "あと 1 時間 1 分"},
      {0s, "Started just now", "開始しました"},
      {-999ms, "Started just now", "開始しました"},
      {999ms, "Started just now", "開始しました"},  // less than a second ahead: the floor is 0
      {-59s, "Started just now", "開始しました"},
      {-60s, "Started 1 min ago", "1 分前に開始"},
  };
  // The offset in milliseconds is printed on failure, since the rows share one assertion.
  for (const auto& c : cases) {
    auto p = calendar(meeting("M", std::nullopt, now + c.ahead));
    EXPECT_EQ(field(bridge::prompt_view(p, true, now), "status"), std::string("\"") + c.en + "\"") << c.ahead.count();
    EXPECT_EQ(field(bridge::prompt_view(p, false, now), "status"), std::string("\"") + c.ja + "\"") << c.ahead.count();
  }
  // One row describes who is recording: an optional name and how many others record with them.
  struct Colleague {
    std::optional<std::string> name;
    std::uint32_t others;
    const char* en;
    const char* ja;
  };
  // A blank name counts as no name, and the number of others is then dropped: two spaces with 3
  // others still gives "A colleague is recording". With a name, English separates "1 other" from
  // "3 others", while Japanese uses one form for both.
  const Colleague colleagues[] = {
      {std::string("  "), 3, "A colleague is recording", "同僚が録音中"},
      {std::nullopt, 0, "A colleague is recording", "同僚が録音中"},
      {std::string("Aiko"), 0, "Aiko is recording", "Aiko さんが録音中"},
      {std::string("Aiko"), 1, "Aiko and 1 other are recording", "Aiko さん他1人が録音中"},
      {std::string("Aiko"), 3, "Aiko and 3 others are recording", "Aiko さん他3人が録音中"},
  };
  for (const auto& c : colleagues) {
    // The title is blank and the link belongs to no known service, so both fall back: the title to
    // the untitled text, and the main action to recording instead of joining.
    auto m = meeting("   ", "https://example.com/not-a-meeting", now + 10min);
    m.recordingBy = api::RecordingBy{c.name, c.others};
    auto p = calendar(m);
    auto v = bridge::prompt_view(p, true, now);
    EXPECT_EQ(field(v, "lead"), std::string("\"") + c.en + "\"");
    EXPECT_EQ(field(v, "title"), R"("Untitled meeting")");
    // When a colleague already records, the main action reads "Add my voice" instead of "Record",
    // but it keeps the record glyph.
    EXPECT_EQ(field(v, "action"), R"("Add my voice")");
    EXPECT_EQ(field(v, "glyph"), R"("record")");
    // There is no join entry without a usable link, and no record entry because the main button
    // already records.
    EXPECT_EQ(field(v, "menu"), R"([{"key":"notificationSettings","label":"Notification settings","glyph":null}])");
    auto j = bridge::prompt_view(p, false, now);
    EXPECT_EQ(field(j, "lead"), std::string("\"") + c.ja + "\"");
    EXPECT_EQ(field(j, "title"), R"("無題の会議")");
  }
}

TEST_F(PromptView, CallQuestionsAndTheAutoStartNotice) {
  // A call without a meeting takes its title from the kind of call and its detail from the app
  // that uses the microphone.
  PendingPrompt call;
  call.id = "mic-browser-1";
  call.from_mic = true;
  call.app = CallApp::Browser;
  auto v = bridge::prompt_view(call, true, now);
  EXPECT_EQ(field(v, "title"), R"("Meeting detected")");
  EXPECT_EQ(field(v, "detail"), R"("Your browser is using the microphone")");
  EXPECT_EQ(field(v, "action"), R"("Record")");
  EXPECT_EQ(field(bridge::prompt_view(call, false, now), "detail"), R"("ブラウザ がマイクを使っています")");
  // Slack is the one app here whose calls are titled as huddles; the browser gets the general
  // wording.
  call.app = CallApp::Slack;
  EXPECT_EQ(field(bridge::prompt_view(call, true, now), "title"), R"("Huddle detected")");
  EXPECT_EQ(field(bridge::prompt_view(call, true, now), "detail"), R"("Slack is using the microphone")");

  // A meeting attached to a call supplies the title. The colleague line then shares the detail
  // with the app name, "Ken is recording · Slack", whereas a calendar question shows it as the
  // lead.
  auto m = meeting("Design review", "https://zoom.us/j/123456789", now + 5min);
  m.recordingBy = api::RecordingBy{std::string("Ken"), 0};
  call.meeting = m;
  v = bridge::prompt_view(call, true, now);
  EXPECT_EQ(field(v, "title"), R"("Design review")");
  EXPECT_EQ(field(v, "detail"), R"("Ken is recording · Slack")");
  // The Zoom link does not turn this into a join button: the user is already in the call, so the
  // action is to record.
  EXPECT_EQ(field(v, "action"), R"("Add my voice")");
  // A call prompt shows no countdown, even with the meeting five minutes ahead.
  EXPECT_EQ(field(v, "status"), "null");

  PendingPrompt notice;
  notice.id = "mic-zoom-2";
  notice.from_mic = true;
  // This flag turns the prompt from a question into a notice that recording is already running.
  notice.auto_start = true;
  notice.app = CallApp::Zoom;
  notice.meeting = meeting("Design review", "https://zoom.us/j/123456789", now - 1min);
  v = bridge::prompt_view(notice, true, now);
  // The notice puts a fixed text in the title and moves the meeting's title to the detail. Its
  // status is "Recording" although the meeting began a minute ago, the time range is null, and the
  // main action stops the recording.
  EXPECT_EQ(compact(v),
            R"({"id":"mic-zoom-2","lang":"en","autoStarted":true,"joined":false,"title":"Vornu has detected a meeting",)"
            R"("lead":null,"status":"Recording","time":null,"detail":"Design review",)"
            R"("tellThem":"Let the other party know you are recording","action":"Stop","glyph":null,)"
            R"("menu":[{"key":"openVornu","label":"Open Vornu","glyph":null},)"
            R"({"key":"notificationSettings","label":"Notification settings","glyph":null}],)"
            R"("more":"More options","dismiss":"Dismiss","open":"Open Vornu"})");

  // With neither a call nor a meeting to name, the view falls back to the title of a new note and
  // a plain record action.
  PendingPrompt bare;
  bare.id = "mic-none-3";
  v = bridge::prompt_view(bare, false, now);
  EXPECT_EQ(field(v, "title"), R"("新しいメモ")");
  EXPECT_EQ(field(v, "action"), R"("録音する")");
}

TEST(MeetingLinks, OnlyRealJoinLinksPass) {
  struct Case {
    std::string text;
    std::optional<JoinService> service;
  };
  const Case cases[] = {
      {"https://zoom.us/j/123456789?pwd=x", JoinService::Zoom},
      {"https://acme.zoom.us/j/123", JoinService::Zoom},
      {"https://a.b.zoom.us/j/123", std::nullopt},
      {"https://zoom.us/j/", std::nullopt},
      {"http://zoom.us/j/123", std::nullopt},
      {"https://zoom.us:443/j/123", std::nullopt},
      {"https://me@zoom.us/j/123", std::nullopt},
      {"https://zoom.us/j/%2e%2e/x", std::nullopt},
      {"https://teams.microsoft.com/l/meetup-join/x", JoinService::Teams},
      {"https://teams.live.com/meet/1", JoinService::Teams},
      {"https://meet.google.com/abc-defg-hij", JoinService::Meet},
      {"https://meet.google.com/abcd-efg-hij", std::nullopt},
      {"https://acme.webex.com/meet/jo", JoinService::Webex},
      {"https://acme.webex.com/acme/j.php?MTID=1", JoinService::Webex},
      {"https://webex.com/meet/jo", std::nullopt},
      {"https://example.com/j/123", std::nullopt},
      {"https://zoom.us/j/" + std::string(1982, '1'), JoinService::Zoom},  // 2000 bytes
      {"https://zoom.us/j/" + std::string(1983, '1'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = parse_meeting_link(c.text);
    // The text is cut to 60 characters in the message so the 2000-byte rows stay readable.
    EXPECT_EQ(link.has_value(), c.service.has_value()) << c.text.substr(0, 60);
    // Both sides are tested before they are dereferenced, so a mismatch reported above does not
    // crash the loop.
    if (link && c.service) EXPECT_EQ(link->service, *c.service) << c.text;
  }
}

// The program with a prompt window, a presence and a muted hint open on their pages.
struct WindowsApp : BridgeApp {
  // Its passes would close the windows opened here (no recording, no pending prompt).
  testing::HeldDetectionTick held;
  // The held tick is a member, so it is already in place when this body starts the app. Starting
  // first would leave a gap in which a detection pass could run.
  WindowsApp() {
    EXPECT_EQ(app.start(), std::nullopt);
    EXPECT_TRUE(routed());
    // The prompt window's label is fixed and does not match the ids of the prompts set later. The
    // commands find their prompt by the id in their arguments, so this one window serves every
    // prompt test.
    for (auto [label, page] : {std::pair{"prompt-calendar-1", "prompt.html"}, std::pair{"presence", "presence.html"},
                               std::pair{"muted-hint", "muted.html"}}) {
      shell::WindowOptions o;
      o.label = label;
      o.url = page;
      EXPECT_TRUE(app.app()->create_window(o));
    }
  }
  // Sends a command as if the page in the window with this label had called it, so it passes
  // through the permission layer, which decides by the calling window.
  shell::headless::InvokeOutcome from(std::string_view label, std::string_view page, std::string_view command,
                                      json::Value args = json::Value(json::Object{})) {
    return app.control().invoke(label, command, std::move(args), local(page));
  }
  shell::headless::InvokeOutcome prompt(std::string_view command, json::Value args = json::Value(json::Object{})) {
    return from("prompt-calendar-1", "prompt.html", command, std::move(args));
  }
  std::shared_ptr<state::Detection> detection() { return app.app()->try_state<state::Detection>(); }
  // Writes the prompt straight into the shared detection state and replaces whatever was pending.
  // No detection runs and no window is opened, which is why the constructor opens one beforehand.
  void pend(PendingPrompt p) {
    detection()->with_state([&](DetectionState& s) { s.pending_prompt = std::move(p); });
  }
  // Returns a copy taken inside with_state, so call it again after each command to see the new
  // state.
  std::optional<PendingPrompt> pending() {
    return detection()->with_state([](DetectionState& s) { return s.pending_prompt; });
  }
  // A closed window has no state, so a missing state is read as closed.
  bool window_open(std::string_view label) { return app.control().window_state(label).has_value(); }
};

TEST(PromptCommands, TheViewIsOnlyForPromptWindowsAndNullWithoutAPrompt) {
  WindowsApp w;
  // Without a pending prompt the command still resolves, with null; a rejection would mean that
  // the call itself was refused.
  auto none = w.prompt("local_prompt");
  ASSERT_TRUE(none.resolved) << none.rejection;
  EXPECT_EQ(compact(none.value), "null");
  auto p = calendar(meeting("Standup", "https://meet.google.com/abc-defg-hij", std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 90min));
  w.pend(p);
  auto v = w.prompt("local_prompt");
  ASSERT_TRUE(v.resolved) << v.rejection;
  EXPECT_EQ(field(v.value, "id"), "\"" + p.id + "\"");
  EXPECT_EQ(field(v.value, "glyph"), R"("meet")");
  // Another window of the local pages is refused by the permissions first.
  EXPECT_EQ(w.call_local("local_prompt").rejection, "Command local_prompt not allowed by ACL");
  EXPECT_EQ(w.from("presence", "presence.html", "local_prompt").rejection, "Command local_prompt not allowed by ACL");
}

TEST(PromptCommands, MenuSizesAreClampedToTheirBounds) {
  WindowsApp w;
  struct Case {
    std::string args;
    double height;
  };
  // A closed menu keeps the height within 96 to 200, and an open one goes no higher than 420.
  // Fractions round up, so 96.2 gives 97. An open menu with a null or zero height gets 260, while
  // a closed one with no height gets its minimum of 96.
  const Case cases[] = {
      {R"({"open":false,"height":120})", 120}, {R"({"open":false,"height":50})", 96},
      {R"({"open":false,"height":300})", 200}, {R"({"open":true,"height":300})", 300},
      {R"({"open":true,"height":1000})", 420}, {R"({"open":true,"height":96.2})", 97},
      {R"({"open":false})", 96},               {R"({"open":true,"height":null})", 260},
      {R"({"open":true,"height":0})", 260},    {R"({"open":false,"height":-5})", 96},
  };
  for (const auto& c : cases) {
    auto r = w.prompt("local_prompt_menu", *json::parse(c.args));
    ASSERT_TRUE(r.resolved) << c.args << " " << r.rejection;
    auto state = w.app.control().window_state("prompt-calendar-1");
    ASSERT_TRUE(state);
    // The width stays the same in every case; the command only changes the height.
    EXPECT_EQ(state->inner_size.width, 504) << c.args;
    EXPECT_EQ(state->inner_size.height, c.height) << c.args;
  }
  // Arguments are not converted between types: the string "true" is no boolean and "100" is no
  // number, and the message names the argument at fault.
  auto bad = w.prompt("local_prompt_menu", *json::parse(R"({"open":"true","height":100})"));
  EXPECT_EQ(bad.rejection,
            R"(invalid args `open` for command `local_prompt_menu`: invalid type: string "true", expected a boolean)");
  bad = w.prompt("local_prompt_menu", *json::parse(R"({"open":true,"height":"100"})"));
  EXPECT_EQ(bad.rejection,
            R"(invalid args `height` for command `local_prompt_menu`: invalid type: string "100", expected f64)");
}

TEST(PromptCommands, ActionsWorkOnlyOnThePendingPromptTheyName) {
  WindowsApp w;
  LogCapture logs;
  auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 10min;
  auto p = calendar(meeting("Standup", "https://acme.zoom.us/j/123456789", start));
  w.pend(p);
  // A stale id changes nothing.
  for (auto command : {"local_prompt_join", "local_prompt_open_vornu", "local_prompt_dismiss", "local_prompt_stop",
                       "local_prompt_accept"})
    EXPECT_TRUE(w.prompt(command, id_args("calendar-old")).resolved) << command;
  // Polled because the accept command may reply before its work has run and logged.
  EXPECT_TRUE(testing::eventually([&] { return logs.contains("meeting detection: accept ignored, the prompt is no longer open"); }));
  // Of the five commands only join writes this line, so one stale round gives exactly one.
  EXPECT_EQ(logs.count("meeting detection: join ignored, the prompt is no longer open or has no link"), 1u);
  ASSERT_TRUE(w.pending());
  EXPECT_TRUE(w.window_open("prompt-calendar-1"));

  // Join, twice: the link opens twice and the prompt stays, joined.
  logs.clear();
  EXPECT_TRUE(w.prompt("local_prompt_join", id_args(p.id)).resolved);
  EXPECT_TRUE(w.prompt("local_prompt_join", id_args(p.id)).resolved);
  auto opened = w.app.control().opened();
  // Must stop the test on failure: the next lines index from the end, and a shorter list would
  // wrap the unsigned index.
  ASSERT_GE(opened.size(), 2u);
  EXPECT_EQ(opened[opened.size() - 1], "https://acme.zoom.us/j/123456789");
  EXPECT_EQ(opened[opened.size() - 2], "https://acme.zoom.us/j/123456789");
  // The log was cleared before the two joins, so the ignored join from the stale round cannot be
  // counted here.
  EXPECT_EQ(logs.count("meeting detection: join"), 2u);
  EXPECT_EQ(logs.count("meeting detection: opening the meeting link (browser)"), 2u);
  ASSERT_TRUE(w.pending());
  EXPECT_TRUE(w.pending()->joined_notified);
  // Joining set joined_notified in the state, and the view read from it now offers recording as
  // its main action.
  EXPECT_EQ(field(w.prompt("local_prompt").value, "action"), R"("Record")");

  // Settings: the main window at the detection section; the prompt stays.
  EXPECT_TRUE(w.prompt("local_prompt_settings").resolved);
  // This command takes no prompt id, so it has nothing to match and leaves the pending prompt
  // alone.
  EXPECT_EQ(w.app.control().window_state("main")->url, BridgeApp::local("settings.html#detection"));
  EXPECT_TRUE(w.pending());

  // Open Vornu on the question: ended, its meeting seen, the main window at the note.
  EXPECT_TRUE(w.prompt("local_prompt_open_vornu", id_args(p.id)).resolved);
  EXPECT_FALSE(w.pending());
  EXPECT_FALSE(w.window_open("prompt-calendar-1"));
  EXPECT_EQ(w.app.control().window_state("main")->url, w.page("/meetings/" + p.meeting->id));
  auto seen = w.detection()->with_state([](DetectionState& s) { return s.seen; });
  // Stops here unless there is exactly one entry, since the lines below read the first one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, p.meeting->id);
  EXPECT_TRUE(seen[0].spent);
}

// The notice of a recording that started by itself is no question: accepting it, from its
// window or from the service's page, changes nothing.
TEST(PromptCommands, AcceptingAnAutoStartNoticeIsIgnored) {
  WindowsApp w;
  LogCapture logs;
  PendingPrompt notice;
  notice.id = "mic-zoom-3";
  notice.from_mic = true;
  notice.auto_start = true;
  notice.app = CallApp::Zoom;
  notice.meeting = meeting("M", "https://zoom.us/j/123456789",
                           std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  w.pend(notice);
  EXPECT_TRUE(w.prompt("local_prompt_accept", id_args(notice.id)).resolved);
  // The same acceptance comes from the service's page this time, so both routes must end in the
  // same refusal.
  EXPECT_TRUE(w.call("bridge_accept_prompt", id_args(notice.id)).resolved);
  // Waits until both acceptances have been handled. Checking the state earlier could pass simply
  // because the commands had not run yet.
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.count("meeting detection: accept ignored, the prompt is no longer open") == 2; }));
  auto still = w.pending();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, notice.id);
  EXPECT_TRUE(still->auto_start);
  EXPECT_TRUE(w.window_open("prompt-calendar-1"));
  // Shows that the acceptance ended at the prompt check and never got as far as trying to start a
  // recording.
  EXPECT_FALSE(logs.contains("start ignored"));
}

TEST(PromptCommands, AJoinFromACallPromptIsIgnored) {
  WindowsApp w;
  LogCapture logs;
  PendingPrompt call;
  call.id = "mic-zoom-1";
  call.from_mic = true;
  call.app = CallApp::Zoom;
  // The link is a valid Zoom link, so the join is ignored because the prompt came from a call, not
  // for lack of a link.
  call.meeting = meeting("M", "https://zoom.us/j/123456789", std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  w.pend(call);
  // Links opened are compared with the count before the command, so anything opened earlier does
  // not matter.
  auto before = w.app.control().opened().size();
  EXPECT_TRUE(w.prompt("local_prompt_join", id_args(call.id)).resolved);
  EXPECT_EQ(w.app.control().opened().size(), before);
  EXPECT_TRUE(logs.contains("meeting detection: join ignored, the prompt is no longer open or has no link"));
  EXPECT_FALSE(w.pending()->joined_notified);
  // Dismissing it takes it out, marks its meeting seen and closes the prompt windows.
  EXPECT_TRUE(w.prompt("local_prompt_dismiss", id_args(call.id)).resolved);
  EXPECT_FALSE(w.pending());
  // The window's label names a calendar prompt while the dismissed one was mic-zoom-1, so closing
  // does not depend on the label matching the id.
  EXPECT_FALSE(w.window_open("prompt-calendar-1"));
  auto seen = w.detection()->with_state([](DetectionState& s) { return s.seen; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, call.meeting->id);
  EXPECT_TRUE(seen[0].spent);
}

TEST(SmallWindows, PresenceAndMutedHintActFromTheirOwnWindowOnly) {
  WindowsApp w;
  LogCapture logs;
  // The kind is kept outside the app object, so it is set here explicitly before the command reads
  // it.
  bridge::set_muted_hint_kind(bridge::MutedHintKind::MicSilent);
  auto r = w.from("muted-hint", "muted.html", "local_muted_unmute");
  EXPECT_TRUE(r.resolved) << r.rejection;
  // For a silent microphone the command takes another path than the ordinary unmute, whose log
  // line must be absent. It still clears the kind and closes the hint.
  EXPECT_FALSE(logs.contains("unmute from the notification"));
  EXPECT_EQ(bridge::muted_hint_kind(), bridge::MutedHintKind::None);
  EXPECT_FALSE(w.window_open("muted-hint"));

  // With no kind recorded the microphone is the one unmuted.
  EXPECT_TRUE(w.from("presence", "presence.html", "local_presence_open").resolved);
  // Nothing is being recorded in this test, so there is no known note to open; the presence still
  // closes and the main window is shown.
  EXPECT_TRUE(logs.contains("recording presence: open the note (known=false)", "vornu::presence"));
  EXPECT_FALSE(w.window_open("presence"));
  EXPECT_TRUE(w.app.control().window_state("main")->visible);

  // From the wrong window the permissions refuse first.
  EXPECT_EQ(w.call_local("local_muted_close").rejection, "Command local_muted_close not allowed by ACL");
  EXPECT_EQ(w.call_local("local_presence_open").rejection, "Command local_presence_open not allowed by ACL");
}

// Past the permission layer: the commands check their window's label themselves.
TEST(SmallWindows, TheCommandsOwnLabelChecks) {
  // The plain app is enough here, since no real windows are opened: each call carries a made-up
  // window with the label under test.
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  LogCapture logs;
  // Builds the call by hand and runs the table entry directly, which skips the permission check
  // that invoke would apply. The reply comes back as text: the compact value, or "rejected: " and
  // the reason.
  auto run = [&](std::string_view command, std::string label) {
    bridge::Call call;
    call.app = b.app.app();
    call.name = std::string(command);
    call.state = b.app.state();
    call.args = json::Value(json::Object{});
    // The page is the same for every call, so the label alone decides between the outcomes below.
    call.window = std::make_shared<testing::PageWindow>(label, BridgeApp::local("muted.html"));
    // Writes through a plain pointer to the local string, which is valid because the command is
    // finished before that string goes out of scope.
    struct Capture final : shell::Reply {
      std::string* out;
      explicit Capture(std::string* o) : out(o) {}
      void resolve(json::Value v) override { *out = compact(v); }
      void reject(std::string t) override { *out = "rejected: " + t; }
    };
    std::string out;
    const auto& command_entry = bridge::command_table().at(command);
    // Blocks until the command has completed, so the reply is already in the string when it is
    // returned.
    b.app.runtime.block_on(bridge::run_command(command_entry, std::move(call), std::make_unique<Capture>(&out)));
    return out;
  };
  // The label must match exactly: neither "muted-hint-2" nor the later "muted-hintx" is accepted
  // for starting with the right text.
  EXPECT_EQ(run("local_muted_open", "muted-hint-2"), "rejected: forbidden");
  EXPECT_EQ(run("local_muted_close", "presence"), "rejected: forbidden");
  // Opening and closing refuse without a log line; unmuting and opening the presence also log
  // their refusal.
  EXPECT_FALSE(logs.contains("refused"));
  EXPECT_EQ(run("local_muted_unmute", "muted-hintx"), "rejected: forbidden");
  EXPECT_EQ(logs.count("local_muted_unmute refused: the calling window is not the muted hint"), 1u);
  EXPECT_EQ(run("local_presence_open", "muted-hint"), "rejected: not allowed from this page");
  EXPECT_EQ(logs.count("local_presence_open refused: the calling window is not the recording presence"), 1u);
  // Closing resolves with null even though this test never opened a hint window.
  EXPECT_EQ(run("local_muted_close", "muted-hint"), "null");
  EXPECT_EQ(run("local_muted_unmute", "muted-hint"), "null");
  // No kind was set in this test, so the command falls back to unmuting the microphone, unlike the
  // silent-microphone case above.
  EXPECT_TRUE(logs.contains("mic: unmute from the notification", "vornu::muted_hint"));
}

}  // namespace
}  // namespace vornu
