// Meeting detection through the program's own start-up, against the stand-in service, with
// the stand-in audio system's sessions and process table scripted: a call's prompt window, a
// calendar prompt accepted into a recording beside the meeting, an automatic start and finish.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/detection/detection_pass.hpp"
#include "app/detection/prompt.hpp"
#include "app/shell/settings_store.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "started_app.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

using namespace vornu;
using namespace std::chrono_literals;
using vornu::testing::StandInServer;
using vornu::testing::StartedApp;
using vornu::testing::log_text;
namespace pa = platform::audio;

namespace {

// Ties the parts together: the service lists the meeting under this id, the calendar prompt's id
// ends with it, and the recording's registration must contain it.
constexpr const char* meeting_id = "aa000000-0000-4000-8000-0000000000a1";

// Searches the whole log so far, so a line that an earlier step already wrote satisfies it at
// once. Use it for lines that are new in the step being tested.
bool logged(const StartedApp& s, std::string_view line) {
  return eventually([&] { return log_text(s).find(line) != std::string::npos; });
}

// Leaves out the main window. Labels carry a running number, so tests can tell a new prompt from
// an earlier one.
std::vector<std::string> prompt_labels(const StartedApp& s) {
  std::vector<std::string> out;
  for (auto& l : s.control().window_labels())
    if (l.starts_with("prompt-")) out.push_back(l);
  return out;
}

// The work area is 40 pixels shorter than the screen, so a window placed by the full area would
// end at 1080 instead of 1040.
shell::Monitor monitor(double scale) {
  shell::Monitor m;
  m.name = "m1";
  m.area = {{0, 0}, {1920, 1080}};
  m.work_area = {{0, 0}, {1920, 1040}};
  m.scale_factor = scale;
  return m;
}

// Gives process 4242 its name. The microphone session set below carries only that number, so this
// table has to be in place before the call begins.
void zoom_process(StartedApp& s) {
  s.audio->set_own_pid(1000);
  s.audio->set_processes({{u"C:\\Program Files\\Zoom\\bin\\zoom.EXE", 4242, 1}, {u"vornu.exe", 1000, 1}});
}
// Replaces the whole session list of mic-1; an empty list means that the call let go of the
// microphone.
void zoom_holds_the_mic(StartedApp& s, bool on) {
  s.audio->set_sessions("mic-1", on ? std::vector<pa::sim::SessionSpec>{{4242}} : std::vector<pa::sim::SessionSpec>{});
}

// Builds the service's list with one 30 minute meeting. Times are cut to whole seconds before
// formatting, and the doubled braces are fmt's escapes for single ones.
std::string upcoming_meeting(UtcTime start, std::string_view provider = "zoom") {
  return fmt::format(R"([{{"id":"{}","title":"Weekly sync","startsAt":"{}","endsAt":"{}",)"
                     R"("joinUrl":"https://zoom.us/j/1234567890","provider":"{}","autoNotes":true}}])",
                     meeting_id, format_rfc3339(std::chrono::floor<std::chrono::seconds>(start)),
                     format_rfc3339(std::chrono::floor<std::chrono::seconds>(start + 30min)), provider);
}

}  // namespace

TEST(Detection, ACallOnTheMicrophoneOpensItsPromptWindowAndLettingGoClosesIt) {
  vornu::testing::ServiceModel model;
  model.set_upcoming("[]");
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  s.ready_to_record(server.base_url(), "vk_detect_test");
  // With the core recorder off, the fake s.recorder is used. It is set before start(), which puts
  // the program together.
  s.core_recorder = false;
  zoom_process(s);
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  c.set_monitors({monitor(1.5)});
  c.set_cursor(shell::Position{100, 100});

  zoom_holds_the_mic(s, true);  // the executable's case does not matter
  // The window is made hidden, placed, then shown: its place is read once it shows.
  ASSERT_TRUE(eventually([&] {
    auto st = c.window_state("prompt-0");
    return st && st->visible;
  }));
  EXPECT_TRUE(logged(s, "meeting detection: mic prompt (app=zoom, matched=false, colleague=false)"));
  auto w = *c.window_state("prompt-0");
  // The lengths are those of the scale 1 case below times 1.5: 496 becomes 744 and the margin of
  // 12 becomes 18, so x is 1920 − 744 − 18 = 1158. Downwards, 16 becomes 24, and 24 − 18 = 6.
  EXPECT_EQ(w.outer_position.x, 1158);  // round(1920 − 744) − round(18)
  EXPECT_EQ(w.outer_position.y, 6);     // round(24) − round(18)
  // 336 by 64 at scale 1, times 1.5.
  EXPECT_EQ(w.inner_size.width, 504);
  EXPECT_EQ(w.inner_size.height, 96);
  EXPECT_TRUE(w.visible);
  // The prompt comes up during a call, so it must lie on top without taking the keyboard from the
  // window in use.
  EXPECT_FALSE(w.focused);
  EXPECT_FALSE(w.focused_at_creation);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.content_protected);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations || w.resizable || w.minimizable || w.maximizable || w.shadow);
  EXPECT_NE(w.url.find("prompt.html"), std::string::npos) << w.url;
  auto pending = s.app()->try_state<state::Detection>()->pending_prompt_snapshot();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, "mic-zoom-1");

  zoom_holds_the_mic(s, false);  // 10 s after the call let go
  ASSERT_TRUE(eventually([&] { return prompt_labels(s).empty(); }));
  EXPECT_TRUE(logged(s, "meeting detection: prompt closed (CallEnded)"));

  // A new call on a monitor without scaling: the next label, placed for scale 1.
  c.set_monitors({monitor(1.0)});
  zoom_holds_the_mic(s, true);
  ASSERT_TRUE(eventually([&] {
    auto st = c.window_state("prompt-1");
    return st && st->visible;
  }));
  EXPECT_EQ(prompt_labels(s), std::vector<std::string>{"prompt-1"});
  w = *c.window_state("prompt-1");
  EXPECT_EQ(w.outer_position.x, 1412);  // 1920 − 496 − 12
  // 16 − 12, without scaling.
  EXPECT_EQ(w.outer_position.y, 4);

  // The user closes the window: its prompt is answered as dismissed.
  EXPECT_EQ(c.fire_window_event("prompt-1", shell::WindowEvent::Kind::CloseRequested), false);
  // Read without waiting: the prompt has to be answered by the time the close event has been
  // handled.
  EXPECT_FALSE(s.app()->try_state<state::Detection>()->pending_prompt_snapshot());
}

TEST(Detection, ACalendarMeetingAboutToStartIsPromptedAndAcceptingRecordsItBesideTheMeeting) {
  vornu::testing::ServiceModel model;
  // The start is 40 s ahead, near enough for the calendar prompt to be due while the test runs.
  model.set_upcoming(upcoming_meeting(SystemClock().utc_now() + 40s));
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  s.ready_to_record(server.base_url(), "vk_detect_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  c.set_monitors({monitor(1.0)});
  c.set_cursor(shell::Position{100, 100});
  // A known place and size, so that the restore at the end can be checked to the pixel.
  ASSERT_TRUE(c.move_window("main", {200, 100}, {1000, 700}));

  ASSERT_TRUE(eventually([&] { return !prompt_labels(s).empty(); }));
  EXPECT_TRUE(logged(s, "meeting detection: calendar prompt (app=-, matched=true, colleague=false)"));
  auto pending = s.app()->try_state<state::Detection>()->pending_prompt_snapshot();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, std::string("calendar-") + meeting_id);

  // The tray names it as the next meeting.
  EXPECT_TRUE(eventually([&] {
    auto tray = c.tray_state("main");
    if (!tray) return false;
    // Only the start of the entry is compared, because the text after the title is not fixed by
    // the test.
    for (const auto& e : tray->menu)
      if (e.text.starts_with("Weekly sync \u00b7 ")) return true;
    return false;
  }));
  // Accepted from the service's page: a recording for the meeting, started by the calendar.
  auto reply = c.invoke("main", "bridge_accept_prompt", json::parse(R"({"id":"calendar-)" + std::string(meeting_id) + R"("})").value(),
                        server.url("/meetings"));
  ASSERT_TRUE(reply.answered);
  // The reply only shows that the call came back. The recording registers with the service in its
  // own time, and the index 0 below needs it to be there.
  ASSERT_TRUE(eventually([&] { return !model.recording_ids().empty(); }));
  auto rec = model.recording(model.recording_ids()[0]);
  ASSERT_TRUE(rec && rec->registration);
  // With its quotes the word matches as a complete JSON string, so an id that merely begins with
  // calendar- would not pass.
  EXPECT_NE(rec->registration->find("\"calendar\""), std::string::npos) << *rec->registration;
  EXPECT_NE(rec->registration->find(meeting_id), std::string::npos) << *rec->registration;
  EXPECT_TRUE(prompt_labels(s).empty());
  // The main window beside the meeting: the right-hand strip of the work area.
  ASSERT_TRUE(logged(s, "window beside meeting: moved"));
  auto main = *c.window_state("main");
  // The strip ends at the bottom right corner of the work area: 1500 + 420 = 1920 across and 104 +
  // 936 = 1040 down.
  EXPECT_EQ(main.outer_position.x, 1500);
  EXPECT_EQ(main.outer_position.y, 104);
  EXPECT_EQ(main.outer_size.width, 420);
  EXPECT_EQ(main.outer_size.height, 936);

  // The recording ends and the window shows: back where it was.
  auto st = s.state();
  s.runtime.block_on(st->recorder_link->stop_current_session(api::StopTrigger::Manual));
  ASSERT_TRUE(logged(s, "window beside meeting: restored"));
  // main is a copy of the earlier state, so it has to be read again after the restore.
  main = *c.window_state("main");
  EXPECT_EQ(main.outer_position.x, 200);
  EXPECT_EQ(main.outer_position.y, 100);
  EXPECT_EQ(main.outer_size.width, 1000);
  EXPECT_EQ(main.outer_size.height, 700);
}

TEST(Detection, TheServicesPolicyStartsARecordingForTheCallAndFinishesItWhenTheCallEnds) {
  vornu::testing::ServiceModel model;
  // The meeting began a minute ago, so the call falls inside it. The policy values are partly out
  // of range to show the clamping: callDetectSec 1 becomes 2, callHoldSec 4 becomes 5,
  // beforeStartSec -5 becomes 0 and afterEndSec 1e9 becomes 3600, while stopAfterSec 2.5 is kept.
  model.set_upcoming(upcoming_meeting(SystemClock().utc_now() - 1min),
                     R"("autoRecord":{"callDetectSec":1,"callHoldSec":4,"stopAfterSec":2.5,"beforeStartSec":-5,"afterEndSec":1e9})");
  // The preferences are filed under the account, which for an API key is "key:" followed by the
  // key that ready_to_record gets below.
  model.set_account_prefs("key:vk_detect_test",
                          R"({"remindBeforeMeetings":true,"notifyBeforeMeetings":true,"notifyOnCalls":true,"callApps":{},)"
                          R"("autoStartRecording":true,"autoFinishRecording":true})");
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  s.ready_to_record(server.base_url(), "vk_detect_test");
  // Written before start(), so the program finds it when it first reads its settings. Consent
  // version 4 is the lowest that counts, as the last test shows.
  std::ofstream(s.roaming() / "settings.json")
      << R"({"consentGiven": true, "consentVersion": 4, "autoStartRecording": true, "notifyBeforeMeetings": false})";
  zoom_process(s);
  ASSERT_EQ(s.start(), std::nullopt);
  s.control().set_monitors({monitor(1.0)});

  // The policy, clamped, is kept in the settings.
  ASSERT_TRUE(logged(s, "meeting detection: auto-record policy autoStart=true autoFinish=true live=0/3600 callHoldSec=5 stopAfterSec=2.5"));
  // Polled, because the file may be saved after the log line appears. The 2 is the clamped value,
  // not the 1 that the service sent.
  ASSERT_TRUE(eventually([&] {
    auto text = fs::read_file(s.roaming() / "settings.json");
    return text && text->find("\"callDetectSec\": 2") != std::string::npos;
  }));

  // The call begins only after the policy is known to be in force, so it is judged by the
  // service's values.
  zoom_holds_the_mic(s, true);
  ASSERT_TRUE(eventually([&] { return !model.recording_ids().empty(); }));
  EXPECT_TRUE(logged(s, "meeting detection: auto-start on a mic trigger (app=zoom, colleague=false)"));
  // The match rests on the provider: the meeting is listed as zoom and the process holding the
  // microphone is recognised as zoom.
  EXPECT_TRUE(logged(s, std::string("meeting match: ") + meeting_id + " by provider (zoom)"));
  const auto id = model.recording_ids()[0];
  auto rec = model.recording(id);
  ASSERT_TRUE(rec && rec->registration);
  EXPECT_NE(rec->registration->find("\"auto\""), std::string::npos) << *rec->registration;
  // The notice window opens once the recording runs.
  EXPECT_TRUE(eventually([&] { return !prompt_labels(s).empty(); }));
  // Waited for before the microphone is let go. The end of a call can finish the recording only
  // once that call has been noticed.
  EXPECT_TRUE(logged(s, "auto-finish: call seen zoom"));

  zoom_holds_the_mic(s, false);
  ASSERT_TRUE(logged(s, "auto-finish: stopped the recording after the call ended"));
  // The recording stops first and its finish request reaches the service later, hence the longer
  // limit.
  ASSERT_TRUE(eventually([&] {
    auto r = model.recording(id);
    return r && !r->finish_bodies.empty();
  }, 60s));
  auto finish = model.recording(id)->finish_bodies[0];
  // The reason sent tells an automatic finish apart from a stop by the user.
  EXPECT_NE(finish.find("\"call-ended\""), std::string::npos) << finish;
}

TEST(Detection, AMaximizedMainWindowGoesBesideTheMeetingAndIsMaximizedAgainAfter) {
  vornu::testing::ServiceModel model;
  model.set_upcoming(upcoming_meeting(SystemClock().utc_now() + 40s));
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  s.ready_to_record(server.base_url(), "vk_detect_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  c.set_monitors({monitor(1.0)});
  c.set_cursor(shell::Position{100, 100});
  ASSERT_TRUE(c.move_window("main", {200, 100}, {1000, 700}));
  // Maximized after the move, so the window has a normal place of 200, 100 underneath that must
  // survive the whole trip.
  ASSERT_TRUE(s.app()->window("main")->maximize());
  ASSERT_TRUE(eventually([&] { return c.window_state("main")->maximized; }));

  ASSERT_TRUE(eventually([&] { return !prompt_labels(s).empty(); }));
  auto reply = c.invoke("main", "bridge_accept_prompt", json::parse(R"({"id":"calendar-)" + std::string(meeting_id) + R"("})").value(),
                        server.url("/meetings"));
  ASSERT_TRUE(reply.answered);
  ASSERT_TRUE(logged(s, "window beside meeting: moved"));
  auto main = *c.window_state("main");
  // A maximized window cannot sit in the strip, so it has to leave that state before it is placed.
  EXPECT_FALSE(main.maximized);
  EXPECT_EQ(main.outer_position.x, 1500);
  EXPECT_EQ(main.outer_size.width, 420);

  auto st = s.state();
  s.runtime.block_on(st->recorder_link->stop_current_session(api::StopTrigger::Manual));
  ASSERT_TRUE(logged(s, "window beside meeting: restored"));
  // The window may be maximized only after the log line, so the state is polled rather than read
  // once.
  ASSERT_TRUE(eventually([&] { return c.window_state("main")->maximized; }));
  main = *c.window_state("main");
  // The state reports the normal place even while the window is maximized. Maximizing alone would
  // leave the strip's 1500 here, so the old place must have been put back too.
  EXPECT_EQ(main.outer_position.x, 200);
  EXPECT_EQ(main.outer_position.y, 100);
  EXPECT_EQ(main.outer_size.width, 1000);
  EXPECT_EQ(main.outer_size.height, 700);
}

TEST(Detection, AMinimizedMainWindowStaysWhereItIsWhenARecordingStartsByItself) {
  vornu::testing::ServiceModel model;
  model.set_upcoming(upcoming_meeting(SystemClock().utc_now() - 1min),
                     R"("autoRecord":{"callDetectSec":1,"beforeStartSec":-5,"afterEndSec":1e9})");
  // Automatic finishing is off, so the recording cannot end by itself and bring a restore into the
  // picture.
  model.set_account_prefs("key:vk_detect_test",
                          R"({"notifyOnCalls":true,"callApps":{},"autoStartRecording":true,"autoFinishRecording":false})");
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  s.ready_to_record(server.base_url(), "vk_detect_test");
  std::ofstream(s.roaming() / "settings.json")
      << R"({"consentGiven": true, "consentVersion": 4, "autoStartRecording": true, "notifyBeforeMeetings": false})";
  zoom_process(s);
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  c.set_monitors({monitor(1.0)});
  c.set_cursor(shell::Position{100, 100});
  ASSERT_TRUE(c.move_window("main", {200, 100}, {1000, 700}));
  ASSERT_TRUE(c.minimize("main"));

  zoom_holds_the_mic(s, true);
  ASSERT_TRUE(eventually([&] { return !model.recording_ids().empty(); }));
  // Waiting for this line also gives the check at the end its meaning: the decision has been made
  // by then, so a missing "moved" line is not just a late one.
  ASSERT_TRUE(logged(s, "window beside meeting: skipped (the window is not on screen)"));
  auto main = *c.window_state("main");
  EXPECT_TRUE(main.minimized);
  EXPECT_EQ(main.outer_position.x, 200);
  EXPECT_EQ(main.outer_size.width, 1000);
  EXPECT_EQ(log_text(s).find("window beside meeting: moved"), std::string::npos);
}

TEST(Detection, TheMainWindowGoesBackOnceItsRecordingEndsWhileTheUploadStillRuns) {
  StartedApp s;
  s.core_recorder = false;
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  c.set_monitors({monitor(1.0)});
  c.set_cursor(shell::Position{100, 100});
  ASSERT_TRUE(c.move_window("main", {200, 100}, {1000, 700}));
  s.recorder->record();
  // Called directly, with no call or prompt before it, so that only the way back is under test.
  prompt::place_window_beside_meeting(s.app(), std::nullopt);
  ASSERT_TRUE(logged(s, "window beside meeting: moved"));
  EXPECT_EQ(c.window_state("main")->outer_position.x, 1500);

  // The recorder is still busy with this flag. The window must go back when the recording ends,
  // not when all work is done, or a long upload would keep it in the strip.
  s.recorder->flags = 0x100;  // stopped; its upload goes on
  ASSERT_TRUE(logged(s, "window beside meeting: restored"));
  auto main = *c.window_state("main");
  EXPECT_EQ(main.outer_position.x, 200);
  EXPECT_EQ(main.outer_position.y, 100);
  EXPECT_EQ(main.outer_size.width, 1000);
}

// The automatic stop waits up to 10 s for a session still being set up and stops it once it
// records.
TEST(Detection, TheAutomaticStopWaitsForASessionStillStarting) {
  StartedApp s;
  s.core_recorder = false;
  ASSERT_EQ(s.start(), std::nullopt);
  // Kept aside before the session is cleared, because the task is told which session to stop and
  // the same id has to appear again later.
  const std::string id = *s.recorder->session;
  {
    // The program's own threads read the session while the test changes it, so each change is made
    // under the recorder's mutex.
    std::lock_guard lock(s.recorder->mutex);
    s.recorder->session.reset();  // starting: busy, no session recorded yet
  }
  s.recorder->record();
  auto task = s.runtime.spawn("auto-finish", prompt::auto_finish_task(s.app(), id, std::nullopt));
  // 3 s is well inside the 10 s the task may wait, so at this point it must have neither stopped
  // anything nor given up.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(s.recorder->stop_triggers().empty());
  {
    std::lock_guard lock(s.recorder->mutex);
    s.recorder->session = id;
  }
  ASSERT_TRUE(logged(s, "auto-finish: stopped the recording after the call ended"));
  // Exactly one stop: the waiting must not have sent any before the session appeared.
  EXPECT_EQ(s.recorder->stop_triggers(), std::vector{api::StopTrigger::CallEnded});
  EXPECT_EQ(log_text(s).find("the recording was no longer there to stop"), std::string::npos);
  // The log line can come before the task returns, so the end of the task is waited for
  // separately.
  EXPECT_TRUE(task.wait_blocking(30s));
}

TEST(Detection, ConsentCountsFromItsFourthVersion) {
  StartedApp s;
  s.core_recorder = false;
  ASSERT_EQ(s.start(), std::nullopt);
  // Both conditions are needed: consent given, and a version of at least 4. Version 5 passes, so
  // it is a lower limit and not an exact match.
  struct Case {
    std::uint32_t version;
    bool given;
    bool ok;
  } cases[] = {{3, true, false}, {4, true, true}, {5, true, true}, {4, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    // Both fields are set in each round, so no row depends on what the one before it left in the
    // settings.
    s.state()->settings->update([&](prefs::Settings& st) {
      st.consent_version = c.version;
      st.consent_given = c.given;
    });
    EXPECT_EQ(app::detection_gate_flags(s.app()).consent_ok, c.ok) << c.version << " " << c.given;
  }
}
