// The tray and the menu bar as the started program builds them, and what their items do.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "app/tray.hpp"
#include "app/updater.hpp"
#include "started_app.hpp"
#include "support/shell_control.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using shell::MenuItem;
using shell::headless::MenuEntryState;
using testing::eventually;

struct Row {
  std::string id;  // "-" for a separator
  std::string text;
  bool enabled = true;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const std::vector<MenuEntryState>& menu) {
  std::vector<Row> out;
  for (const auto& e : menu)
    out.push_back(e.kind == MenuItem::Kind::Separator ? Row{"-", "", true} : Row{e.id, e.text, e.enabled});
  return out;
}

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

void start_in(testing::StartedApp& s, bool japanese) {
  s.ui.set(japanese ? 0x0411 : 0x0409);
  ASSERT_EQ(s.start(), std::nullopt);
}

TEST(Tray, MenuItemsIdleAndRecordingInBothLanguages) {
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja" : "en");
    testing::StartedApp s;
    start_in(s, japanese);
    const bool updates = updater::updates_configured(s.app()->context().plugins);
    Texts t = japanese ? japanese_idle : english_idle;
    ASSERT_TRUE(eventually([&] { return tray_rows(s) == expected(t, false, updates); })) << tray_rows(s).size();
    auto tray = *s.control().tray_state("main");
    EXPECT_EQ(tray.tooltip, "Vornu — " + t.status);
    EXPECT_FALSE(tray.menu_on_left_click);
    EXPECT_EQ(tray.icon.width, 64u);
    auto idle_pixels = tray.icon.rgba;

    s.recorder->record();
    t.status = japanese ? "録音中 00:00" : "Recording 00:00";
    t.toggle = japanese ? "録音を停止" : "Stop recording";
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
  const bool updates = updater::updates_configured(s.app()->context().plugins);
  EXPECT_EQ(tray_rows(s), expected(english_idle, false, updates));
  EXPECT_EQ(s.control().tray_state("main")->tooltip, "Vornu — Not recording");
}

TEST(Tray, ItemsDoTheirJob) {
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
  ASSERT_TRUE(s.control().click_window_menu_item("main", "settings"));
  auto settings = window::local_page_url(window::LocalPage::Settings).href();
  EXPECT_TRUE(eventually([&] { return s.control().window_state("main")->url == settings; }));

  // "Open Vornu" brings the window forward at once and chooses its page again.
  (void)s.app()->window("main")->hide();
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-open"));
  EXPECT_TRUE(s.control().window_state("main")->visible);
  EXPECT_TRUE(eventually([&] { return s.control().window_state("main")->url == offline; }, 60s));

  // The toggle stops a running recording as a manual stop.
  s.recorder->record();
  ASSERT_TRUE(eventually([&] { return !tray_rows(s).empty() && tray_rows(s)[1].text == "Stop recording"; }));
  ASSERT_TRUE(s.control().click_tray_item("main", "tray-toggle"));
  ASSERT_TRUE(eventually([&] {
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
  s.recorder->upload_takes = 1500ms;
  start_in(s, false);
  s.recorder->record();
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  ASSERT_TRUE(s.control().click_window_menu_item("main", "quit"));
  s.control().quit_command();
  EXPECT_EQ(s.exit_code(30s), 0);
  EXPECT_EQ(s.control().shown_dialogs().size(), 1u);
  std::lock_guard lock(s.recorder->mutex);
  EXPECT_EQ(s.recorder->stops.size(), 1u);
}

TEST(Tray, CancelledQuitLetsTheNextOneAsk) {
  testing::StartedApp s;
  start_in(s, false);
  s.recorder->record();
  s.control().script_dialog(false);
  ASSERT_TRUE(s.control().click_tray_item("main", "quit"));
  ASSERT_TRUE(eventually([&] { return s.control().shown_dialogs().size() == 1; }));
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
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : tray_rows(s)) out.push_back(r.id == "-" ? "-" : r.id);
    return std::vector<std::string>(out.begin(), out.begin() + std::min<std::size_t>(out.size(), 7));
  };
  const std::vector<std::string> without{"tray-status", "tray-toggle", "-", "tray-open", "tray-new-note", "recordings",
                                         "settings"};
  ASSERT_EQ(ids(), without);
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
  EXPECT_EQ(tray_rows(s).size(), rows.size());

  tray::set_next_meeting(s.app(), tray::NextMeetingEntry{"No more meetings today", std::nullopt});
  EXPECT_EQ(ids(), (std::vector<std::string>{"tray-status", "tray-toggle", "-", "tray-next-header", "-", "tray-open",
                                             "tray-new-note"}));
  EXPECT_EQ(tray_rows(s)[3].text, "No more meetings today");
  EXPECT_FALSE(s.control().click_tray_item("main", "tray-next-meeting"));

  tray::set_next_meeting(s.app(), std::nullopt);
  EXPECT_EQ(ids(), without);
}

// A wall clock that moves only when the test moves it.
class ManualClock final : public Clock {
 public:
  UtcTime utc_now() const override { return base_ + std::chrono::seconds(offset_.load()); }
  MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  UtcTime base_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(9);
  std::atomic<std::int64_t> offset_{0};
};

TEST(Tray, StatusLineTicksWithTheClockWhileRecording) {
  testing::WithoutBackgroundWork quiet;  // no sleep watch to take the clock's steps for sleep
  auto clock = std::make_shared<ManualClock>();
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
  resumed.sessions = {done, up};
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Sending the recording of 3:05 PM… 4/10");
  EXPECT_EQ(tray::tray_status_text(resumed, Language::Japanese, t0), "15:05 の録音を送信中… 4/10");
  resumed.sessions[1].chunks = 0;
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Sending the recording of 3:05 PM…");
  resumed.sessions = {done};
  EXPECT_EQ(tray::tray_status_text(resumed, Language::English, t0), "Not recording");
}

}  // namespace
}  // namespace vornu
