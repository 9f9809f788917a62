// The tray and the menu bar as the started program builds them, and what their items do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/services.hpp"
#include "app/windows/tray.hpp"
#include "app/shell/updater.hpp"
#include "core/base/clock.hpp"
#include "core/api/server.hpp"
#include "core/runtime/thread.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "recording_program.hpp"
#include "started_app.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_pki.hpp"
#include "updater/package_signer.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using shell::MenuItem;
using shell::headless::MenuEntryState;
using testing::eventually;

// One menu line in a form that can be compared as a whole: the defaulted equality covers id, text
// and enabled state, so a wrong label and a wrongly greyed item both fail a test.
struct Row {
  std::string id;  // "-" for a separator
  std::string text;
  bool enabled = true;
  bool operator==(const Row&) const = default;
};

// Separators are reduced to one fixed row, whatever id or state they carry, so that expected menus
// can be written as plain lists.
std::vector<Row> rows(const std::vector<MenuEntryState>& menu) {
  std::vector<Row> out;
  for (const auto& e : menu)
    out.push_back(e.kind == MenuItem::Kind::Separator ? Row{"-", "", true} : Row{e.id, e.text, e.enabled});
  return out;
}

// Gives an empty list while there is no icon, which lets it be polled during start-up. A caller
// that indexes into the result has to know that the menu is there.
std::vector<Row> tray_rows(testing::StartedApp& s) {
  auto tray = s.control().tray_state("main");
  return tray ? rows(tray->menu) : std::vector<Row>{};
}

struct Texts {
  std::string status, toggle, open, note, recordings, settings, updates, quit;
};
const Texts english_idle{"Not recording", "Start recording", "Open Vornu", "New note", "Recordings", "Settings",
                         "Check for updates…", "Quit Vornu"};
const Texts japanese_idle{"録音していません", "録音を開始", "Vornu を開く", "新しいメモ", "録音の一覧", "設定",
                          "アップデートを確認…", "Vornu を終了"};

// The whole menu in order, 11 rows or 12 with the update item. Other tests rely on these
// positions: 0 is the status, 1 the toggle, 4 the new note, which is greyed out while recording.
// The version row is a literal, so it has to change together with the program's version.
std::vector<Row> expected(const Texts& t, bool recording, bool updates) {
  std::vector<Row> r{{"tray-status", t.status, false},
                     {"tray-toggle", t.toggle},
                     {"-", ""},
                     {"tray-open", t.open},
                     {"tray-new-note", t.note, !recording},
                     {"recordings", t.recordings},
                     {"settings", t.settings},
                     {"-", ""},
                     {"tray-version", "Vornu 0.4.8", false}};
  if (updates) r.push_back({"tray-check-updates", t.updates});
  r.push_back({"-", ""});
  r.push_back({"quit", t.quit});
  return r;
}

// Sets the user interface language by its Windows language id, Japanese or US English. This must
// come before start(), since the menus are built during it. A failed ASSERT leaves only this
// helper, not the calling test.
void start_in(testing::StartedApp& s, bool japanese) {
  s.ui.set(japanese ? 0x0411 : 0x0409);
  ASSERT_EQ(s.start(), std::nullopt);
}

TEST(Tray, MenuItemsIdleAndRecordingInBothLanguages) {
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja" : "en");
    testing::StartedApp s;
    start_in(s, japanese);
    // Whether updates are configured depends on the program's own settings, so the expected menu
    // is built from the running context instead of being assumed.
    const bool updates = updater::updates_configured(s.app()->context().plugins);
    Texts t = japanese ? japanese_idle : english_idle;
    // The icon starts with the tooltip "Vornu" and the menu's idle texts; the status task's first
    // pass then puts the status into the tooltip.
    ASSERT_TRUE(eventually([&] {
      return tray_rows(s) == expected(t, false, updates) && s.control().tray_state("main")->tooltip == "Vornu — " + t.status;
    })) << tray_rows(s).size() << " rows, tooltip " << s.control().tray_state("main")->tooltip;
    auto tray = *s.control().tray_state("main");
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_EQ(tray.icon.width, 64u);
    // Kept as the reference for both later comparisons: the recording image has to differ from it,
    // and the image after the stop has to be identical to it again.
    auto idle_pixels = tray.icon.rgba;

    s.recorder->record();
    t.status = japanese ? "録音中 00:00" : "Recording 00:00";
    t.toggle = japanese ? "録音を停止" : "Stop recording";
    // Rows and image are awaited in one condition, so the wait ends only when both have followed
    // the recorder. The tooltip is then read from the same later snapshot.
    EXPECT_TRUE(eventually([&] {
      return tray_rows(s) == expected(t, true, updates) && s.control().tray_state("main")->icon.rgba != idle_pixels;
    }));
    tray = *s.control().tray_state("main");
    EXPECT_EQ(tray.tooltip, "Vornu — " + t.status);
    EXPECT_NE(tray.icon.rgba, idle_pixels);  // the recording image

    s.recorder->flags = 0;  // stopped and sent: back to idle
    t = japanese ? japanese_idle : english_idle;
    EXPECT_TRUE(eventually([&] {
      return tray_rows(s) == expected(t, false, updates) && s.control().tray_state("main")->icon.rgba == idle_pixels;
    }));
  }
}

TEST(Tray, MenuBarReadsInTheLanguageAndFollowsAChange) {
  testing::StartedApp s;
  start_in(s, true);
  auto bar = s.control().window_menu("main");
  ASSERT_TRUE(bar);
  ASSERT_EQ(bar->size(), 2u);
  EXPECT_EQ((*bar)[0].text, "表示");
  EXPECT_EQ(rows((*bar)[0].items), (std::vector<Row>{{"reload", "再読み込み"},
                                                    {"home", "Vornu を開く"},
                                                    {"-", ""},
                                                    {"recordings", "録音の一覧"},
                                                    {"settings", "設定"}}));
  EXPECT_EQ((*bar)[0].items[0].accelerator, "Ctrl+R");
  EXPECT_EQ((*bar)[1].text, "アカウント");
  EXPECT_EQ(rows((*bar)[1].items),
            (std::vector<Row>{{"sign-in", "ブラウザでログイン"}, {"-", ""}, {"quit", "Vornu を終了"}}));

  // A change to English relabels the menu bar and the tray at once, without a restart.
  app::set_app_language(*s.state(), language::Language::English, false);
  bar = s.control().window_menu("main");
  ASSERT_TRUE(bar);
  EXPECT_EQ((*bar)[0].text, "View");
  EXPECT_EQ(rows((*bar)[0].items), (std::vector<Row>{{"reload", "Reload"},
                                                    {"home", "Open Vornu"},
                                                    {"-", ""},
                                                    {"recordings", "Recordings"},
                                                    {"settings", "Settings"}}));
  EXPECT_EQ((*bar)[1].text, "Account");
  EXPECT_EQ(rows((*bar)[1].items), (std::vector<Row>{{"sign-in", "Sign in with browser"}, {"-", ""}, {"quit", "Quit Vornu"}}));
  // The tray is compared in full, so a row that was missed by the relabelling, or whose enabled
  // state was lost on the way, shows up here.
  const bool updates = updater::updates_configured(s.app()->context().plugins);
  EXPECT_EQ(tray_rows(s), expected(english_idle, false, updates));
  EXPECT_EQ(s.control().tray_state("main")->tooltip, "Vornu — Not recording");
}

TEST(Tray, ItemsDoTheirJob) {
  // Declared before the program so that it is destroyed after it, and background work stays off
  // for the program's whole life.
  testing::WithoutBackgroundWork quiet;
  testing::StartedApp s;
  s.args.push_back("--autostart");  // the main window starts hidden
  start_in(s, false);
  ASSERT_TRUE(s.control().window_state("main"));
  EXPECT_FALSE(s.control().window_state("main")->visible);

  // Greyed-out and unknown items cannot be clicked.
  EXPECT_FALSE(s.control().click_tray_item("main", "tray-status"));
  EXPECT_FALSE(s.control().click_tray_item("main", "tray-next-meeting"));  // not shown

  // The start-up's choice of page first (offline: no service here), so that it cannot
  // replace the pages the clicks open.
  auto offline = window::local_page_url(window::LocalPage::Offline).href();
  ASSERT_TRUE(eventually([&] { return s.control().window_state("main")->url == offline; }, 60s));

  ASSERT_TRUE(s.control().click_tray_item("main", "recordings"));
  auto recordings = window::local_page_url(window::LocalPage::Recordings).href();
  EXPECT_TRUE(eventually([&] { return s.control().window_state("main")->url == recordings; }))
      << s.control().window_state("main")->url;
  EXPECT_TRUE(s.control().window_state("main")->visible);
  // The menu bar shares ids with the tray, and this click checks that the same command works from
  // there too.
  ASSERT_TRUE(s.control().click_window_menu_item("main", "settings"));
  auto settings = window::local_page_url(window::LocalPage::Settings).href();
  EXPECT_TRUE(eventually([&] { return s.control().window_state("main")->url == settings; }));

  // "Open Vornu" brings the window forward at once and chooses its page again.
  (void)s.app()->window("main")->hide();
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-open"));
  EXPECT_TRUE(s.control().window_state("main")->visible);
  // The window was on the settings page, so coming back to the offline page shows that the item
  // chose a page and did not merely show the window.
  EXPECT_TRUE(eventually([&] { return s.control().window_state("main")->url == offline; }, 60s));

  // The toggle stops a running recording as a manual stop.
  s.recorder->record();
  ASSERT_TRUE(eventually([&] { return !tray_rows(s).empty() && tray_rows(s)[1].text == "Stop recording"; }));
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-toggle"));
  ASSERT_TRUE(eventually([&] {
    // The stop is recorded on one of the program's threads, so the list is read under the
    // recorder's mutex here and below. The lock is taken anew for each poll, which leaves the
    // recorder free to write between them.
    std::lock_guard lock(s.recorder->mutex);
    return s.recorder->stops.size() == 1;
  }));
  {
    std::lock_guard lock(s.recorder->mutex);
    EXPECT_EQ(s.recorder->stops[0], api::StopTrigger::Manual);
  }
  EXPECT_TRUE(eventually([&] { return tray_rows(s)[1].text == "Start recording"; }));

  // A left click on the icon, released, brings the window forward; other events do nothing.
  ASSERT_TRUE(s.control().window_state("main"));
  (void)s.app()->window("main")->hide();
  using E = shell::TrayIconEvent;
  // The right button and the double click are sent while the window is hidden. Delivery is
  // asserted, so the window staying hidden means that the events were ignored, not that they were
  // lost.
  ASSERT_TRUE(s.control().fire_tray_event("main", {E::Kind::Click, E::Button::Right, E::ButtonState::Up}));
  ASSERT_TRUE(s.control().fire_tray_event("main", {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}));
  EXPECT_FALSE(s.control().window_state("main")->visible);
  ASSERT_TRUE(s.control().fire_tray_event("main", {E::Kind::Click, E::Button::Left, E::ButtonState::Up}));
  EXPECT_TRUE(s.control().window_state("main")->visible);

  // Quit while idle ends the program with 0.
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  EXPECT_EQ(s.exit_code(30s), 0);
}

TEST(Tray, SecondQuitWhileOneIsUnderWayDoesNothingMore) {
  testing::StartedApp s;
  // The slow upload keeps the first quit under way while the other two arrive, one from each
  // remaining route: the menu bar and the quit command. Without it the program could be gone
  // before they are sent.
  s.recorder->upload_takes = 1500ms;
  start_in(s, false);
  s.recorder->record();
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  ASSERT_TRUE(s.control().click_window_menu_item("main", "quit"));
  s.control().quit_command();
  EXPECT_EQ(s.exit_code(30s), 0);
  // One dialog and one stop for three requests: the later ones neither ask again nor stop the
  // recording a second time.
  EXPECT_EQ(s.control().shown_dialogs().size(), 1u);
  std::lock_guard lock(s.recorder->mutex);
  EXPECT_EQ(s.recorder->stops.size(), 1u);
}

TEST(Tray, CancelledQuitLetsTheNextOneAsk) {
  testing::StartedApp s;
  start_in(s, false);
  s.recorder->record();
  // Scripts a refusal for the first question only. The second quit gets the default answer, which
  // lets the program end, as the exit code below shows.
  s.control().script_dialog(false);
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  ASSERT_TRUE(eventually([&] { return s.control().shown_dialogs().size() == 1; }));
  // Seeing the dialog is not enough, because its answer is handled afterwards. Until this flag is
  // cleared a new quit would count as a second one and be dropped, and the program would never
  // exit.
  ASSERT_TRUE(eventually([&] { return !s.state()->quit_under_way.load(); }));
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  EXPECT_EQ(s.exit_code(30s), 0);
  EXPECT_EQ(s.control().shown_dialogs().size(), 2u);
}

TEST(Tray, NextMeetingBlockMovesInAndOutOfTheMenu) {
  // The block is the test's to move: no detection pass hands the tray its own.
  auto saved = background::tasks();
  background::tasks().detection_tick = [](shell::App) -> rt::Task<void> { co_return; };
  struct Restore {
    background::BackgroundTasks saved;
    ~Restore() { background::tasks() = saved; }
  } restore{saved};
  testing::StartedApp s;
  start_in(s, false);
  // The first seven rows at most, which covers the block and its surroundings and leaves out the
  // rows below, where the update item may or may not be. The limit also keeps a shorter menu from
  // being read past its end.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : tray_rows(s)) out.push_back(r.id == "-" ? "-" : r.id);
    return std::vector<std::string>(out.begin(), out.begin() + std::min<std::size_t>(out.size(), 7));
  };
  const std::vector<std::string> without{"tray-status", "tray-toggle", "-", "tray-open", "tray-new-note", "recordings",
                                         "settings"};
  ASSERT_EQ(ids(), without);
  // The block is a greyed-out header, a clickable meeting and a separator of its own, placed
  // between the toggle's separator and the open item. Three rows are added, so the open item moves
  // from index 3 to 6.
  tray::NextMeetingEntry entry{"Starts in 5m", tray::NextMeetingEntry::Meeting{"m-1", "Weekly sync · 10:00–10:30"}};
  tray::set_next_meeting(s.app(), entry);
  EXPECT_EQ(ids(), (std::vector<std::string>{"tray-status", "tray-toggle", "-", "tray-next-header",
                                             "tray-next-meeting", "-", "tray-open"}));
  auto rows = tray_rows(s);
  EXPECT_EQ(rows[3], (Row{"tray-next-header", "Starts in 5m", false}));
  EXPECT_EQ(rows[4], (Row{"tray-next-meeting", "Weekly sync · 10:00–10:30", true}));

  entry.header = "Starts in 4m";  // texts alone: relabelled in place
  tray::set_next_meeting(s.app(), entry);
  EXPECT_EQ(tray_rows(s)[3].text, "Starts in 4m");
  // An equal number of rows shows that the old block was not left standing beside a new one.
  EXPECT_EQ(tray_rows(s).size(), rows.size());

  // An entry without a meeting keeps the header and its separator and drops the clickable row, so
  // a click on that id has to fail.
  tray::set_next_meeting(s.app(), tray::NextMeetingEntry{"No more meetings today", std::nullopt});
  EXPECT_EQ(ids(), (std::vector<std::string>{"tray-status", "tray-toggle", "-", "tray-next-header", "-", "tray-open",
                                             "tray-new-note"}));
  EXPECT_EQ(tray_rows(s)[3].text, "No more meetings today");
  EXPECT_FALSE(s.control().click_tray_item("main", "tray-next-meeting"));

  tray::set_next_meeting(s.app(), std::nullopt);
  EXPECT_EQ(ids(), without);
}

// A wall clock that moves only when the test moves it.
TEST(Tray, StatusLineTicksWithTheClockWhileRecording) {
  testing::WithoutBackgroundWork quiet;  // no sleep watch to take the clock's steps for sleep
  auto clock = std::make_shared<testing::SteppedWallClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                                          std::chrono::hours(9));
  testing::StartedApp s;
  s.clock = clock;
  start_in(s, false);
  auto status = [&] {
    auto rows = tray_rows(s);
    return rows.empty() ? std::string() : rows[0].text;
  };
  ASSERT_TRUE(eventually([&] { return status() == "Not recording"; }));
  clock->advance(5s);  // idle: nothing to count
  s.recorder->record();
  // The line has to show zero before the clock moves, so that each later text can be traced to one
  // known step.
  ASSERT_TRUE(eventually([&] { return status() == "Recording 00:00"; })) << status();
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return status() == "Recording 00:01"; })) << status();
  EXPECT_TRUE(eventually([&] { return s.control().tray_state("main")->tooltip == "Vornu — Recording 00:01"; }));
  clock->advance(3598s);
  EXPECT_TRUE(eventually([&] { return status() == "Recording 59:59"; })) << status();
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return status() == "Recording 1:00:00"; })) << status();
  s.recorder->flags = 0;
  EXPECT_TRUE(eventually([&] { return status() == "Not recording"; })) << status();
}

// The status line's texts, pure.
TEST(TrayStatusText, PhasesAndClockTimes) {
  using language::Language;
  const UtcTime t0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h;
  // Builds a status with one running session that began the given time before t0, listed both as
  // the current session and among all sessions. A negative time puts the start after t0, and the
  // text must then stay at 00:00. The last two arguments are the uploaded and total chunks, as in
  // 4/10.
  auto running = [&](SessionState state, std::chrono::seconds elapsed, std::uint64_t up = 0, std::uint64_t all = 0) {
    RecorderStatus s;
    SessionSummary c;
    c.id = "s1";
    c.state = state;
    c.started_at = t0 - elapsed;
    c.uploaded = up;
    c.chunks = all;
    s.current = c;
    s.sessions.push_back(c);
    return s;
  };
  struct Case {
    RecorderStatus status;
    std::string en, ja;
  };
  // The rows around one hour fix where the format changes: 3599 s is still minutes and seconds,
  // 3600 s gains an hour without a leading zero. 3725 s is 1 h, 2 min and 5 s, so minutes and
  // seconds stay padded to two digits.
  const Case cases[] = {
      {running(SessionState::recording(), 65s), "Recording 01:05", "録音中 01:05"},
      {running(SessionState::recording(), 3599s), "Recording 59:59", "録音中 59:59"},
      {running(SessionState::recording(), 3600s), "Recording 1:00:00", "録音中 1:00:00"},
      {running(SessionState::recording(), 3725s), "Recording 1:02:05", "録音中 1:02:05"},
      {running(SessionState::recording(), -5s), "Recording 00:00", "録音中 00:00"},  // a start in the future
      {running(SessionState::uploading(), 0s, 4, 10), "Uploading 4/10", "送信中 4/10"},
      {running(SessionState::processing(), 0s), "Processing on the server", "サーバーで処理中"},
      {RecorderStatus{}, "Not recording", "録音していません"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray::tray_status_text(c.status, Language::English, t0), c.en);
    EXPECT_EQ(tray::tray_status_text(c.status, Language::Japanese, t0), c.ja);
  }

  // No running session: the first busy one; a resumed upload names its local start time.
  std::tm tm{};
  // Years count from 1900 and months from 0, so this is 16 December 2026, 15:05. mktime reads it
  // as local time, with -1 leaving daylight saving to the library, so the expected 3:05 PM holds
  // in whichever time zone the test runs.
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 16, tm.tm_hour = 15, tm.tm_min = 5, tm.tm_isdst = -1;
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  RecorderStatus resumed;
  SessionSummary done;
  done.state = SessionState::done(std::nullopt);
  SessionSummary up;
  up.state = SessionState::uploading();
  up.resumed = true;
  up.started_at = UtcTime(at.time_since_epoch());
  up.uploaded = 4;
  up.chunks = 10;
  // The finished session comes first on purpose: the text has to skip it and describe the upload
  // behind it.
  resumed.sessions = {done, up};
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Sending the recording of 3:05 PM… 4/10");
  EXPECT_EQ(tray::tray_status_text(resumed, Language::Japanese, t0), "15:05 の録音を送信中… 4/10");
  // With no chunks known there is nothing to count against, so the fraction is left out instead of
  // reading 4/0.
  resumed.sessions[1].chunks = 0;
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Sending the recording of 3:05 PM…");
  resumed.sessions = {done};
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Not recording");
}

// The program signed in to the stand-in service (its API key), the stand-in recorder.
void signed_in_to(testing::StartedApp& s, const testing::StandInServer& server) {
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  EXPECT_TRUE(s.secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_tray_test"));
}

// An absent window gives an empty string, so polls carry on and failure messages can print the
// result without a check.
std::string main_url(testing::StartedApp& s) {
  auto w = s.control().window_state("main");
  return w ? w->url : std::string();
}

// The start-up's own choice of page first, so that it cannot replace what a click opens.
void wait_first_page(testing::StartedApp& s, const testing::StandInServer& server) {
  ASSERT_TRUE(eventually([&] { return main_url(s).starts_with(server.base_url()); }, 60s)) << main_url(s);
}

// Picks the requests whose method and path match exactly, in the order the server lists them. The
// tests use it to count what reached the service, which also catches a request sent twice.
std::vector<testing::RecordedRequest> requests_to(const testing::StandInServer& server, std::string_view method,
                                                  std::string_view path) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

TEST(TrayCommands, NewNoteCreatesOneUntitledNoteAndOpensItsPageInEitherLanguage) {
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja" : "en");
    testing::LogCapture logs;
    testing::ServiceModel model;
    testing::StandInServer server;
    server.set_model(model.hook());
    testing::StartedApp s;
    signed_in_to(s, server);
    start_in(s, japanese);
    wait_first_page(s, server);
    ASSERT_TRUE(s.control().click_tray_item("main", "tray-new-note"));
    // Each round has a fresh model, so the created note has the same first id in both languages.
    const std::string note = server.base_url() + "/meetings/00000000-0000-4000-8000-000000000001";
    EXPECT_TRUE(eventually([&] { return main_url(s) == note; })) << main_url(s);
    auto posts = requests_to(server, "POST", "/api/meetings");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, japanese ? R"({"title":"無題のメモ"})" : R"({"title":"Untitled note"})");
    EXPECT_TRUE(s.control().window_state("main")->visible);
    EXPECT_TRUE(logs.contains("tray: new note created", "vornu::tray"));

    // While recording the item is greyed out; a click that reaches the handler all the same
    // creates nothing.
    s.recorder->record();
    // Row 4 is the new-note item. The menu follows the recorder with a delay, so clicking before
    // it is greyed out would create a second note.
    ASSERT_TRUE(eventually([&] { return !tray_rows(s).empty() && !tray_rows(s)[4].enabled; }));
    EXPECT_FALSE(s.control().click_tray_item("main", "tray-new-note"));
    // Goes straight to the menu handler, past the control that refuses clicks on greyed-out items,
    // so the handler's own check is what gets tested. The count of posts is read only after its
    // log line, when the decision has been made.
    tray::on_menu_event(s.app(), "tray-new-note");
    EXPECT_TRUE(eventually([&] { return logs.contains("tray: new note ignored while recording"); }));
    EXPECT_EQ(requests_to(server, "POST", "/api/meetings").size(), 1u);
  }
}

TEST(TrayCommands, NewNoteSignedOutSaysWhyAndTakesTheWindowToSignIn) {
  testing::LogCapture logs;
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());  // no key
  start_in(s, false);
  wait_first_page(s, server);
  (void)s.app()->window("main")->navigate(*url::Url::parse(server.base_url() + "/app"));
  ASSERT_TRUE(eventually([&] { return main_url(s) == server.base_url() + "/app"; }));
  // Signed out: the same menu as ever, with no next-meeting block.
  const bool updates = updater::updates_configured(s.app()->context().plugins);
  EXPECT_EQ(tray_rows(s), expected(english_idle, false, updates));
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-new-note"));
  EXPECT_TRUE(eventually([&] { return logs.contains("tray: new note failed: "); }));
  EXPECT_TRUE(eventually([&] { return main_url(s).starts_with(server.base_url() + "/app/onboarding"); })) << main_url(s);
  EXPECT_TRUE(requests_to(server, "POST", "/api/meetings").empty());
}

TEST(TrayCommands, SignInFromTheMenuBarOpensOnboardingAndTheBrowser) {
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  s.args.push_back("--autostart");
  start_in(s, true);
  wait_first_page(s, server);
  (void)s.app()->window("main")->navigate(*url::Url::parse(server.base_url() + "/app"));
  ASSERT_TRUE(eventually([&] { return main_url(s) == server.base_url() + "/app"; }));
  // Start-up may have opened something already, so the click is measured as exactly one more than
  // before.
  const auto before = s.control().opened().size();
  ASSERT_TRUE(s.control().click_window_menu_item("main", "sign-in"));
  EXPECT_TRUE(s.control().window_state("main")->visible);
  EXPECT_TRUE(eventually([&] { return main_url(s) == api::onboarding_url(server.base_url(), false, "ja"); }))
      << main_url(s);
  EXPECT_TRUE(eventually([&] { return s.control().opened().size() == before + 1; }));
}

TEST(TrayCommands, NextMeetingNotInTheListOpensItsNote) {
  testing::LogCapture logs;
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  signed_in_to(s, server);
  start_in(s, false);
  wait_first_page(s, server);
  // This id is never put into detection's list of upcoming meetings. The tray entry alone is not
  // enough to start a recording, so the click only opens the note.
  const std::string id = "aa000000-0000-4000-8000-0000000000aa";
  tray::set_next_meeting(s.app(), tray::NextMeetingEntry{"Starts in 5m", tray::NextMeetingEntry::Meeting{id, "Sync"}});
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-next-meeting"));
  EXPECT_TRUE(eventually([&] { return main_url(s) == server.base_url() + "/meetings/" + id; })) << main_url(s);
  EXPECT_TRUE(logs.contains("tray: next meeting opened (recording, or not in the list)", "vornu::prompt"));
  EXPECT_TRUE(s.recorder->stop_triggers().empty());
}

TEST(TrayCommands, SpeakerTagsDumpRunsOnItsThreadWhenThereIsOne) {
  struct Dumped {
    std::string thread;
    std::filesystem::path folder;
    bool opener = false;
  };
  auto saved = tray::speaker_tags_dump();
  std::mutex m;
  std::vector<Dumped> dumps;
  // The replacement runs on a thread of the program, hence the mutex, and notes that thread's name
  // instead of dumping anything. It holds references to the mutex and the list, which is safe only
  // because each program is destroyed within its round and Restore puts the saved function back
  // before those two go.
  tray::speaker_tags_dump() = [&](shell::App, std::filesystem::path folder,
                                  std::shared_ptr<speaker_tags::SpeakerTagsOpener> opener) {
    std::lock_guard lock(m);
    dumps.push_back({rt::thread_name(), folder, opener != nullptr});
  };
  struct Restore {
    tray::SpeakerTagsDump saved;
    ~Restore() { tray::speaker_tags_dump() = saved; }
  } restore{saved};

  // With and without a window system to read meeting windows from.
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows" : "no windows");
    testing::LogCapture logs;
    testing::StartedApp s;
    if (windows) s.uia = std::make_shared<platform::uia::sim::SimUia>();
    // An output stream creates a file but not its folders, so the folder has to exist before the
    // setting that adds the debug item can be written.
    std::filesystem::create_directories(s.roaming());
    std::ofstream(s.roaming() / "settings.json") << R"({"speakerTagsDebug": true})";
    start_in(s, false);
    auto rows = tray_rows(s);
    ASSERT_GE(rows.size(), 4u);
    // Counted from the end, because the update row above may be missing. The last rows are a
    // separator, the dump item, another separator and quit, which puts the item at size - 3 and
    // the separator before it at size - 4.
    EXPECT_EQ(rows[rows.size() - 3], (Row{"tray-dump-speaker-tags", "Dump the meeting app's UI Automation tree (debug)"}));
    EXPECT_EQ(rows[rows.size() - 4].id, "-");
    ASSERT_TRUE(s.control().click_tray_item("main", "tray-dump-speaker-tags"));
    if (!windows) {
      // One line, nothing else.
      EXPECT_TRUE(eventually([&] { return logs.contains("speaker tags dump: not available on this platform"); }));
      // That something does not happen cannot be polled for, so a dump started by mistake gets a
      // moment to show itself before the list is checked.
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(m);
      EXPECT_TRUE(dumps.empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !dumps.empty();
    }, 30s));
    std::lock_guard lock(m);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].thread, "vornu-speaker-dump");
    EXPECT_EQ(dumps[0].folder, s.local() / "logs" / "speaker-tags");
    EXPECT_TRUE(dumps[0].opener);
    EXPECT_FALSE(logs.contains("speaker tags dump: not available on this platform"));
  }
}

// Check for updates against a feed of the stand-in server, signed with the test's own key.
struct UpdateCase {
  std::string name;
  bool configured;
  std::optional<testing::Reply> feed;  // none: a signed newer package
  bool recording;
  std::string notice;  // empty: none, the package installed
  std::string line;
};

TEST(TrayCommands, CheckForUpdatesGivesItsNotice) {
  const std::string failed = "Could not check for updates. Check that you are signed in and online.";
  const std::vector<UpdateCase> cases{
      {"not configured", false, testing::Reply::json(204, ""), false, failed, "update check (tray): "},
      {"feed fails", true, testing::Reply::json(500, R"({"error":"down"})"), false, failed, "update check (tray): "},
      {"nothing newer", true, testing::Reply{204, {}, ""}, false, "Vornu is up to date.", "update check (tray): up to date"},
      {"newer while recording", true, std::nullopt, true,
       "A new version is ready. Vornu installs it once recording and uploading are done.", ""},
      {"newer while idle", true, std::nullopt, false, "", ""},
  };
  auto pki = testing::make_test_pki();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::StandInServer server(pki);  // an update is downloaded over https only
    testing::PackageSigner signer;
    const std::string package = "MZ-installer-" + std::string(500, 'x');
    server.route("GET", "/dl/vornu-0.5.0.exe", testing::Reply{200, {{"Content-Type", "application/octet-stream"}}, package});
    // Doubled braces are literal ones for fmt. The signature is made over the package together
    // with its version, so the version offered here and the one signed have to be the same.
    const auto offer = fmt::format(R"({{"version":"0.5.0","platforms":{{"windows-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                                   server.url("/dl/vornu-0.5.0.exe"), signer.signature(package, "0.5.0"));
    // The start-up's own check gets nothing, so that only the click finds what the case offers.
    auto feeds = std::make_shared<std::atomic<int>>(0);
    server.route("GET", "/api/app/updates/windows/latest.json",
                 [feeds, c, offer](const testing::RecordedRequest&) -> testing::Reply {
                   if (feeds->fetch_add(1) == 0) return testing::Reply{204, {}, ""};
                   return c.feed ? *c.feed : testing::Reply::json(200, offer);
                 });
    net::TransportOptions o;
    // An explicit empty proxy setting keeps the machine's environment from redirecting the
    // requests, and the extra authority makes the server's test certificate acceptable to the
    // transport.
    o.proxy = net::ProxyEnv{};
    o.extra_ca_file = pki.ca_file.string();
    testing::StartedApp s;
    auto transport = net::make_beast_transport(s.runtime, o);
    ASSERT_TRUE(transport);
    s.update_transport = *transport;
    signed_in_to(s, server);  // the feed is asked only with a credential
    if (c.configured) {
      const auto key = signer.public_key_setting();
      const auto base = server.base_url();
      // The plugin settings are replaced while the context is being prepared, so this has to be
      // set before the start. The address and key are captured by value, since their block ends
      // before the function runs.
      s.adjust_context = [key, base](shell::AppContext& ctx) { ctx.plugins = app::plugin_settings(base, key); };
    } else {
      s.adjust_context = [](shell::AppContext& ctx) { ctx.plugins = app::plugin_settings("https://app.vornu.example", ""); };
    }
    start_in(s, false);
    ASSERT_EQ(updater::updates_configured(s.app()->context().plugins), c.configured);
    // The first reply belongs to the start-up check. Clicking before it has been taken would give
    // the click the empty reply and leave the case's own for nobody.
    if (c.configured) ASSERT_TRUE(eventually([&] { return feeds->load() == 1; }, 30s));
    if (c.recording) s.recorder->record();
    // Taken before the click, so that a notice from start-up is not mistaken for the answer to it.
    const auto notices = s.control().notices().size();
    if (c.configured) {
      auto rows = tray_rows(s);
      ASSERT_TRUE(std::find(rows.begin(), rows.end(), Row{"tray-check-updates", "Check for updates…"}) != rows.end());
      ASSERT_TRUE(s.control().click_tray_item("main", "tray-check-updates"));
    } else {
      // Left out of the menu; the command says why if it comes all the same.
      EXPECT_FALSE(s.control().click_tray_item("main", "tray-check-updates"));
      tray::on_menu_event(s.app(), "tray-check-updates");
    }
    if (c.notice.empty()) {
      // With nothing recording, the newer package is installed without a notice. The case ends
      // here, because the checks below are about a notice and about nothing having been installed.
      EXPECT_TRUE(eventually([&] { return s.control().installed().size() == 1; }, 30s));
      EXPECT_EQ(s.control().installed()[0].version, "0.5.0");
      continue;
    }
    ASSERT_TRUE(eventually([&] { return s.control().notices().size() > notices; }, 30s));
    EXPECT_EQ(s.control().notices().back().body, c.notice);
    EXPECT_EQ(s.control().notices().back().title, "Vornu");
    if (!c.line.empty()) EXPECT_TRUE(logs.contains(c.line, "vornu::updater"));

    // Holds for the newer package during a recording as well: it is announced but must wait.
    EXPECT_TRUE(s.control().installed().empty());
  }
}

// The program's own recorder: idle, recording and uploading through the tray's toggle, in both
// languages; the status task costs nothing while idle and ticks while recording.
TEST(TrayCommands, ItemsIdleRecordingAndUploadingWithTheProgramsRecorder) {
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja" : "en");
    testing::ServiceModel model;
    // Every chunk is refused for a while, so that the upload after the stop is still running
    // when the test looks.
    model.script_faults(testing::Endpoint::ChunkPut, std::vector<testing::Fault>(200, testing::Fault::http(503)));
    testing::StandInServer server;
    server.set_model(model.hook());
    testing::StartedApp s;
    s.ready_to_record(server.base_url(), "vk_tray_test");
    start_in(s, japanese);
    const bool updates = updater::updates_configured(s.app()->context().plugins);
    // Meeting detection's next-meeting block comes and goes with its refresh; it has tests of
    // its own, so it is left out here.
    auto without_next_meeting = [](std::vector<Row> rows) {
      for (std::size_t i = 0; i < rows.size();) {
        if (rows[i].id.starts_with("tray-next-")) {
          rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
          if (i < rows.size() && rows[i].id == "-" && (i == 0 || rows[i - 1].id == "-")) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        ++i;
      }
      return rows;
    };
    Texts t = japanese ? japanese_idle : english_idle;
    ASSERT_TRUE(eventually([&] { return without_next_meeting(tray_rows(s)) == expected(t, false, updates); }))
        << tray_rows(s).size();
    auto menu = s.app()->try_state<tray::TrayMenu>();
    ASSERT_TRUE(menu);
    // Idle: the status task waits for the recorder and does not wake on its own.
    std::this_thread::sleep_for(1s);  // start-up's own recorder changes settle
    // The count of passes is compared over a span of 1.5 s. One pass is allowed for a late change
    // of the recorder.
    const auto idle_from = menu->status_passes.load();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(menu->status_passes.load() - idle_from, 1u);

    // The time and the chunk count keep changing, so the status is checked by its prefix alone and
    // then overwritten with the expected text. The other rows are compared exactly. The size is
    // compared first, which also protects the access to the first row.
    auto same_but_status = [&](const Texts& want, bool recording, std::string_view status_prefix) {
      auto rows = without_next_meeting(tray_rows(s));
      auto exp = expected(want, recording, updates);
      if (rows.size() != exp.size() || !rows[0].text.starts_with(status_prefix)) return false;
      rows[0].text = exp[0].text;
      return rows == exp;
    };
    ASSERT_TRUE(s.control().click_tray_item("main", "tray-toggle"));
    Texts rec = t;
    rec.toggle = japanese ? "録音を停止" : "Stop recording";
    ASSERT_TRUE(eventually([&] { return same_but_status(rec, true, japanese ? "録音中 " : "Recording "); }, 60s))
        << tray_rows(s)[0].text;
    // Three seconds should bring about three passes; asking for two leaves room for a slow
    // machine.
    const auto recording_from = menu->status_passes.load();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(menu->status_passes.load() - recording_from, 2u);  // once a second
    EXPECT_TRUE(eventually([&] { return tray_rows(s)[0].text != (japanese ? "録音中 00:00" : "Recording 00:00"); }));

    ASSERT_TRUE(s.control().click_tray_item("main", "tray-toggle"));
    // While uploading, the menu apart from its status is the idle one again: the toggle offers a
    // new recording and the new-note item is enabled.
    EXPECT_TRUE(eventually([&] { return same_but_status(t, false, japanese ? "送信中 " : "Uploading "); }, 60s))
        << tray_rows(s)[0].text;
  }
}

TEST(TrayCommands, NextMeetingInTheListStartsItsRecordingAndOpensItsNote) {
  testing::LogCapture logs;
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_tray_test");
  start_in(s, false);
  wait_first_page(s, server);
  const std::string id = "aa000000-0000-4000-8000-0000000000bb";
  auto detection = s.app()->try_state<state::Detection>();
  ASSERT_TRUE(detection);
  // The meeting is put into detection's list under its lock. That membership is what separates
  // this test from the one where the click merely opens the note.
  detection->with_state([&](DetectionState& d) {
    api::UpcomingMeeting m;
    m.id = id;
    m.title = "Sync";
    d.upcoming.push_back(m);
  });
  tray::set_next_meeting(s.app(), tray::NextMeetingEntry{"Starts in 1m", tray::NextMeetingEntry::Meeting{id, "Sync"}});
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-next-meeting"));
  auto recorder = s.state()->recorder;
  EXPECT_TRUE(eventually([&] {
    auto st = recorder_status(*recorder);
    // The meeting id is checked together with the recording state, so a recording started without
    // its meeting would not pass.
    return st.current && st.current->meeting_id == id && st.current->state.kind == SessionState::Kind::Recording;
  }, 60s));
  EXPECT_TRUE(eventually([&] { return main_url(s) == server.base_url() + "/meetings/" + id; })) << main_url(s);
  EXPECT_TRUE(logs.contains("tray: take notes for the next meeting", "vornu::prompt"));
  // Starting from the tray also marks the meeting as seen in detection's state.
  EXPECT_TRUE(detection->with_state([&](DetectionState& d) {
    return std::any_of(d.seen.begin(), d.seen.end(), [&](const SeenMeeting& m) { return m.id == id; });
  }));

  // While it records, the next click opens the note and starts nothing more.
  logs.clear();
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-next-meeting"));
  EXPECT_TRUE(eventually([&] { return logs.contains("tray: next meeting opened (recording, or not in the list)"); }));
  // The service still knows a single recording after the second click, so the click did not start
  // another.
  EXPECT_EQ(model.recording_ids().size(), 1u);
}

// The next meeting's join link opens whether its recording starts or is refused; a refusal is
// shown, a start opens the note beside the meeting.
TEST(TrayCommands, NextMeetingWithAJoinLinkJoinsItEvenWhenTheRecordingDoesNotStart) {
  struct Case {
    const char* name;
    bool signed_in;
    const char* notice;  // "" for none
  };
  const Case cases[] = {{"signed in", true, ""}, {"signed out", false, "You are not signed in."}};
  const std::string id = "aa000000-0000-4000-8000-0000000000cc";
  const std::string join = "https://zoom.us/j/1234567890";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::ServiceModel model;
    // Cut to whole seconds so that the time in the service's JSON and the one in the local entry
    // are the same instant.
    const auto start = std::chrono::floor<std::chrono::seconds>(SystemClock().utc_now() + 30min);
    api::UpcomingMeeting m;
    m.id = id;
    m.title = "Sync";
    m.startsAt = api::WireTime{start, 0};
    m.joinUrl = join;
    // The service offers the same meeting that is put into detection's state below, so the list
    // holds it whether or not detection has asked the service yet.
    model.set_upcoming(fmt::format(R"([{{"id":"{}","title":"Sync","startsAt":"{}","joinUrl":"{}"}}])", id,
                                   format_rfc3339(start), join));
    testing::StandInServer server;
    server.set_model(model.hook());
    testing::StartedApp s;
    s.ready_to_record(server.base_url(), "vk_tray_test");
    // Removed after the set-up has stored it and before the start, so this program has consent and
    // settings but no credential.
    if (!c.signed_in) ASSERT_TRUE(s.secrets->delete_secret("com.kestranlabs.vornu", "apiKey"));
    start_in(s, false);
    wait_first_page(s, server);
    // A known monitor and cursor position give the placement of the window beside the meeting
    // fixed ground, whatever screen the machine has.
    s.control().set_monitors({testing::monitor({{0, 0}, {1920, 1040}}, 1.0)});
    s.control().set_cursor(shell::Position{100, 100});
    auto detection = s.app()->try_state<state::Detection>();
    ASSERT_TRUE(detection);
    detection->with_state([&](DetectionState& d) {
      // Detection may have fetched the meeting already, so it is added only when it is not there
      // and the list never holds it twice.
      if (std::none_of(d.upcoming.begin(), d.upcoming.end(), [&](const api::UpcomingMeeting& u) { return u.id == id; }))
        d.upcoming.push_back(m);
    });
    tray::set_next_meeting(s.app(), tray::NextMeetingEntry{"Starts in 30m", tray::NextMeetingEntry::Meeting{id, "Sync"}});
    const auto opened_before = s.control().opened().size();
    ASSERT_TRUE(s.control().click_tray_item("main", "tray-next-meeting"));
    EXPECT_TRUE(eventually([&] {
      auto opened = s.control().opened();
      // Searches only what was opened after the click, from the count taken before it. Other
      // things may be opened as well, so the link is looked for and not expected to be the last.
      return std::find(opened.begin() + opened_before, opened.end(), join) != opened.end();
    }, 60s));
    EXPECT_TRUE(logs.contains("meeting detection: opening the meeting link (browser)", "vornu::prompt"));
    // Read once, after the link has been seen to open, so a refusal has to be on show by the time
    // the meeting is joined.
    auto notices = s.control().notices();
    const bool refused = std::any_of(notices.begin(), notices.end(), [](const auto& n) {
      return n.body == "You are not signed in.";
    });
    EXPECT_EQ(refused, *c.notice != '\0');
    if (c.signed_in) {
      auto recorder = s.state()->recorder;
      EXPECT_TRUE(eventually([&] {
        auto st = recorder_status(*recorder);
        return st.current && st.current->meeting_id == id;
      }, 60s));
      EXPECT_TRUE(eventually([&] { return main_url(s) == server.base_url() + "/meetings/" + id; })) << main_url(s);
      EXPECT_TRUE(logs.contains("window beside meeting: moved"));
    } else {
      // Without a credential the link still opened, but no recording reached the service and the
      // main window was not moved beside the meeting.
      EXPECT_TRUE(model.recording_ids().empty());
      EXPECT_FALSE(logs.contains("window beside meeting: moved"));
    }
  }
}

}  // namespace
}  // namespace vornu
