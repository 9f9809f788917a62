// The product tour as the started program plays it: its window, its recording and its ends.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "app/windows/tour.hpp"
#include "core/recorder/recorder.hpp"
#include "started_app.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using tour::ScreenRect;

// The expected rectangles are outer ones: the frame is added to a 16:9 page and the whole is
// centred in what remains left of a strip 420 logical pixels wide. First row: 960 + 16 = 976 wide,
// 540 + 39 = 579 high, x = (1920 - 420 - 976) / 2 = 262, y = (1040 - 579) / 2 = 230 after rounding
// down. At scale 1.5 the strip becomes 630 and the page 1440 × 810, so x = (2560 - 630 - 1440) / 2
// = 245.
TEST(FitTourRect, CentresBesideThePanelAndNeverEnlarges) {
  struct Case {
    ScreenRect work;
    double scale;
    std::uint32_t fw, fh;
    ScreenRect want;
  };
  // When 960 does not fit, the width shrinks and the height follows. In the second row 1280 - 420
  // leaves 860, and 860 × 9 / 16 rounds to 484. The monitor row adds the work area's own origin,
  // so x = 1920 + 270 and y = -200 + 250.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1.0, 16, 39, {262, 230, 976, 579}},
      {{0, 0, 1280, 680}, 1.0, 0, 0, {0, 98, 860, 484}},
      {{0, 0, 2560, 1400}, 1.5, 0, 0, {245, 295, 1440, 810}},
      {{0, 0, 400, 300}, 1.0, 0, 0, {0, 37, 400, 225}},             // narrower than the panel
      {{1920, -200, 1920, 1040}, 1.0, 0, 0, {2190, 50, 960, 540}},  // a second monitor
      {{0, 0, 100, 50}, 1.0, 200, 200, {0, 0, 100, 50}},            // a frame larger than the area
      {{0, 0, 1920, 1040}, std::nan(""), 0, 0, {615, 385, 480, 270}},  // scale taken as 0.5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tour::fit_tour_rect(c.work, c.scale, c.fw, c.fh), c.want)
        << c.work.x << "," << c.work.y << " " << c.work.width << "x" << c.work.height << " @" << c.scale;
  }
}

constexpr std::string_view note_id = "aa000000-0000-4000-8000-0000000000a1";

// Member order matters here. Members are destroyed in reverse, so the program goes first, then the
// server it talks to, then the model whose hook the server holds, and the log capture last.
struct TourApp {
  testing::LogCapture logs;
  testing::ServiceModel model;
  testing::StandInServer server;
  testing::StartedApp s;

  // Everything the program reads at start-up has to be in place before start(). Without consent
  // the settings written by ready_to_record are overwritten with an empty object, and the
  // temporary stream closes at the end of its statement, so the file is complete when the program
  // reads it. The start is checked with EXPECT because a gtest ASSERT cannot be used in a
  // constructor.
  explicit TourApp(bool consent = true) {
    server.set_model(model.hook());
    s.ready_to_record(server.base_url(), "vk_tour_test");
    if (!consent) std::ofstream(s.roaming() / "settings.json") << "{}";
    EXPECT_EQ(s.start(), std::nullopt);
  }
  std::string tour_url() const { return server.base_url() + "/tour/play"; }
  // Sends the command as a page of the main window at /app would, and waits up to 60 s for the
  // reply. The URL is optional because its default depends on the server's port, which a default
  // argument cannot reach.
  shell::headless::InvokeOutcome play(std::string_view meeting = note_id, std::optional<std::string> url = std::nullopt,
                            std::string_view label = "main") {
    json::Object args{{"meetingId", json::Value(std::string(meeting))},
                      {"url", json::Value(url.value_or(tour_url()))}};
    return s.control().invoke(label, "bridge_tour_play", json::Value(std::move(args)), server.base_url() + "/app",
                              60s);
  }
  std::optional<std::string> recording() { return recording_session_id(*s.state()->recorder); }
  // Reads the trigger from the first finish request the service received for this recording. It
  // gives nullopt while no such request has arrived, and also when the body does not parse or
  // holds no string there, so it can be polled and compared with a text directly.
  std::optional<std::string> stop_trigger_of(const std::string& id) {
    auto rec = model.recording(id);
    if (!rec || rec->finish_bodies.empty()) return std::nullopt;
    auto finish = json::parse(rec->finish_bodies[0]);
    auto* t = finish ? finish->find_first("stopTrigger") : nullptr;
    return t && t->is_string() ? std::optional<std::string>(t->as_string()) : std::nullopt;
  }
};

// A command that succeeds without a result. An unanswered call, a rejection and a resolved value
// other than null all count as failure.
bool resolved_null(const shell::headless::InvokeOutcome& o) { return o.answered && o.resolved && o.value.is_null(); }

TEST(Tour, PlaysInItsWindowAndClosingTheWindowStopsTheRecording) {
  TourApp t;
  auto played = t.play();
  ASSERT_TRUE(resolved_null(played)) << played.rejection;
  auto session = t.recording();
  ASSERT_TRUE(session);
  EXPECT_TRUE(t.logs.contains("tour: started session=" + *session, "vornu::tour"));

  // The window: visible, focused, the tour page, centred left of the panel of the 1920 × 1040
  // work area (no frame here), its script bound to the server's origin.
  auto w = t.s.control().window_state("tour");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->url, t.tour_url());
  EXPECT_EQ(w->title, "Demo meeting");
  ASSERT_TRUE(w->position);
  // The same arithmetic as in FitTourRect with no frame: (1920 - 420 - 960) / 2 = 270 and (1040 -
  // 540) / 2 = 250.
  EXPECT_EQ(w->position->x, 270);
  EXPECT_EQ(w->position->y, 250);
  EXPECT_EQ(w->inner_size.width, 960);
  EXPECT_EQ(w->inner_size.height, 540);
  ASSERT_TRUE(w->min_inner_size);
  EXPECT_EQ(w->min_inner_size->width, 480);
  ASSERT_TRUE(w->init_script);
  EXPECT_NE(w->init_script->text.find(window::json_string(t.server.base_url())), std::string::npos);
  EXPECT_NE(w->init_script->text.find("ended: () => invoke('bridge_tour_ended'), close: () => invoke('bridge_tour_close')"),
            std::string::npos);
  // Starting the tour also takes the main window to the page of the note being recorded.
  EXPECT_EQ(t.s.control().window_state("main")->url, t.server.base_url() + "/meetings/" + std::string(note_id));

  // The tour page stays on its page and opens nothing.
  EXPECT_FALSE(*t.s.control().page_navigate("tour", t.server.base_url() + "/app"));
  EXPECT_TRUE(t.logs.contains("tour: navigation refused (scheme http)"));
  EXPECT_FALSE(*t.s.control().page_new_window("tour", "https://example.com/"));
  EXPECT_TRUE(t.logs.contains("tour: new window refused (scheme https)"));
  EXPECT_TRUE(*t.s.control().page_navigate("tour", "about:blank"));

  // A recording runs: a second tour is refused busy.
  auto again = t.play();
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.rejection, "busy");

  // The user closes the window: the tour ends, the main window comes forward, the recording
  // stops as a manual stop.
  (void)t.s.app()->window("main")->hide();
  auto prevented = t.s.control().fire_window_event("tour", shell::WindowEvent::Kind::CloseRequested);
  // A value means the event was delivered; false inside it means that no handler held the window
  // open.
  ASSERT_TRUE(prevented);
  EXPECT_FALSE(*prevented);
  EXPECT_FALSE(t.s.control().window_state("tour"));
  EXPECT_TRUE(t.logs.contains("tour: ended reason=closed session=" + *session, "vornu::tour"));
  EXPECT_TRUE(t.s.control().window_state("main")->visible);
  EXPECT_TRUE(eventually([&] { return !t.recording(); }, 60s));
  // Waited for apart from the recorder's own stop, with a longer limit, because the finish request
  // can reach the service well after the local recording has ended.
  EXPECT_TRUE(eventually([&] { return t.stop_trigger_of(*session) == "manual"; }, 120s)) << t.model.summary();
}

TEST(Tour, RefusalsNameTheirReasonAndChangeNothing) {
  TourApp t;
  struct Case {
    std::string name;
    std::string meeting;
    std::string url;
    std::string label;
    std::string error, line;
  };
  const std::string base = t.server.base_url();
  // The first three rows keep a valid meeting id and spoil only the URL, by its path, its user
  // part or its origin. The last one keeps the server's tour path and spoils the id.
  const std::vector<Case> cases{
      {"a trailing slash", std::string(note_id), base + "/tour/play/", "main", "forbidden",
       "tour: refused forbidden (not the tour page)"},
      {"a user name", std::string(note_id), "http://u@127.0.0.1:" + std::to_string(t.server.port()) + "/tour/play",
       "main", "forbidden", "tour: refused forbidden (not the tour page)"},
      {"another origin", std::string(note_id), "https://example.com/tour/play", "main", "forbidden",
       "tour: refused forbidden (not the tour page)"},
      {"not a meeting id", "note-1", base + "/tour/play?x=1#y", "main", "forbidden",
       "tour: refused forbidden (not a meeting id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three rows expect the same line, so one left by an earlier row would otherwise satisfy a
    // later one.
    t.logs.clear();
    auto o = t.play(c.meeting, c.url, c.label);
    EXPECT_FALSE(o.resolved);
    EXPECT_EQ(o.rejection, c.error);
    EXPECT_TRUE(t.logs.contains(c.line, "vornu::tour"));
    EXPECT_FALSE(t.s.control().window_state("tour"));
    EXPECT_FALSE(t.recording());
  }
  // The tour window's commands are the tour window's alone (the main window is not granted them).
  for (std::string_view command : {"bridge_tour_ended", "bridge_tour_close"}) {
    // The page URL given is the tour's own, which leaves the window's label as the thing that is
    // wrong. The call must still be answered: silence would not count as a refusal.
    auto o = t.s.control().invoke("main", command, json::Value(json::Object{}), base + "/tour/play");
    EXPECT_TRUE(o.answered && !o.resolved) << command;
  }
  // A local page of the main window is refused by the gate before anything is looked at.
  auto local = t.s.control().invoke("main", "bridge_tour_play",
                                    json::Value(json::Object{{"meetingId", json::Value(std::string(note_id))},
                                                             {"url", json::Value(t.tour_url())}}),
                                    window::local_page_url(window::LocalPage::Settings).href());
  EXPECT_FALSE(local.resolved);
  EXPECT_FALSE(t.s.control().window_state("tour"));
  EXPECT_FALSE(t.recording());
}

TEST(Tour, TheVideosEndClosesTheWindowAndALaterCloseStopsNothing) {
  TourApp t;
  ASSERT_TRUE(resolved_null(t.play()));
  auto session = t.recording();
  ASSERT_TRUE(session);
  auto ended = t.s.control().invoke("tour", "bridge_tour_ended", json::Value(json::Object{}));
  EXPECT_TRUE(resolved_null(ended)) << ended.rejection;
  // Polled rather than read once, since the command's reply may arrive before the window has gone.
  EXPECT_TRUE(eventually([&] { return !t.s.control().window_state("tour"); }));
  EXPECT_TRUE(t.logs.contains("tour: ended reason=video session=" + *session));
  EXPECT_TRUE(eventually([&] { return !t.recording(); }, 60s));
  // Called directly because the window that could send a command is closed by now. The wait above
  // matters: with the recording still running this call would find something to stop.
  tour::end_tour(t.s.app(), "closed", true);  // a second end: nothing left to stop
  EXPECT_TRUE(t.logs.contains("tour: ended reason=closed (no tour recording)"));
  EXPECT_TRUE(eventually([&] { return t.stop_trigger_of(*session) == "manual"; }, 120s)) << t.model.summary();
}

TEST(Tour, ItsRecordingShowsInTheTrayAndStopsFromThere) {
  TourApp t;
  ASSERT_TRUE(resolved_null(t.play()));
  auto session = t.recording();
  ASSERT_TRUE(session);
  // The first menu row is the status line. An absent icon or empty menu reads as an empty string,
  // so the poll simply goes on.
  auto status = [&] {
    auto tray = t.s.control().tray_state("main");
    return tray && !tray->menu.empty() ? tray->menu[0].text : std::string();
  };
  EXPECT_TRUE(eventually([&] { return status().starts_with("Recording 00:"); })) << status();
  // The toggle keeps one id for starting and stopping, so its text is awaited first; otherwise the
  // click could mean the wrong one.
  ASSERT_TRUE(eventually([&] { return t.s.control().tray_state("main")->menu[1].text == "Stop recording"; }));
  ASSERT_TRUE(t.s.control().click_tray_item("main", "tray-toggle"));
  // The recording ended otherwise than through the tour: the window goes, nothing else.
  EXPECT_TRUE(eventually([&] { return !t.s.control().window_state("tour"); }, 60s));
  EXPECT_TRUE(eventually([&] { return t.logs.contains("tour: ended reason=recording-stopped session=" + *session); }));
  EXPECT_TRUE(eventually([&] { return t.stop_trigger_of(*session) == "manual"; }, 120s)) << t.model.summary();
  // A tour can be played again once nothing records.
  ASSERT_TRUE(eventually([&] { return !t.recording(); }, 60s));
}

TEST(Tour, AStartRefusedForConsentKeepsNothingForLater) {
  TourApp t(false);
  auto o = t.play();
  EXPECT_FALSE(o.resolved);
  EXPECT_EQ(o.rejection, "failed");
  EXPECT_TRUE(t.logs.contains("tour: refused failed (consent)", "vornu::tour"));
  EXPECT_FALSE(t.s.control().window_state("tour"));
  {
    auto st = t.s.state();
    // The program's threads are running, so the pending start is read under its mutex, in a scope
    // of its own that releases it before the next check.
    std::lock_guard lock(st->pending_start_mutex);
    EXPECT_FALSE(st->pending_start);  // accepting consent later starts nothing for the tour
  }
  EXPECT_FALSE(t.recording());
}

}  // namespace
}  // namespace vornu
