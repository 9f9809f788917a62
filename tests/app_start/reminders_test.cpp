// Reminders before meetings through the program's own start-up, against the stand-in service,
// on a program clock the test moves: the toasts' texts in both languages, the handled keys in
// "settings.json", one reminder per meeting start, and a stored list too long or damaged.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/strings/user_texts.hpp"
#include "core/base/clock.hpp"
#include "core/base/fs.hpp"
#include "core/json/json.hpp"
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

namespace {

constexpr const char* weekly = "aa000000-0000-4000-8000-0000000000b1";
constexpr const char* blank = "aa000000-0000-4000-8000-0000000000b2";
constexpr const char* handled = "aa000000-0000-4000-8000-0000000000b3";
constexpr const char* open_note = "aa000000-0000-4000-8000-0000000000b4";

// The program's UTC clock moves only when the test says; its monotonic clock is the system's,
// so that the detection tick keeps its pace.
// The sleep watch would take the clock's steps for a sleep; nothing else is held back.
class WithoutSleepWatch {
 public:
  WithoutSleepWatch() : saved_(background::tasks().sleep_watch) {
    background::tasks().sleep_watch = [](shell::App) -> rt::Task<void> { co_return; };
  }
  ~WithoutSleepWatch() { background::tasks().sleep_watch = saved_; }

 private:
  background::AppTask saved_;
};

std::int64_t secs(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

std::string meeting_json(std::string_view id, std::string_view title, UtcTime start, std::string_view counterpart = "") {
  return fmt::format(R"({{"id":"{}","title":"{}","startsAt":"{}","endsAt":"{}"{}}})", id, title,
                     format_rfc3339(start), format_rfc3339(start + 30min), counterpart);
}

std::string clock_time(bool english, UtcTime start) {
  return strings::clock_text(english, start, start + 30min, strings::local_utc_offset(start));
}

// The handled keys in "settings.json", in order.
std::vector<std::string> stored_keys(const StartedApp& s) {
  std::vector<std::string> out;
  auto text = fs::read_file(s.roaming() / "settings.json");
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc) return out;
  const auto* list = doc->find_last("remindedMeetings");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array())
    if (const auto* k = e.find_last("key"); k && k->is_string()) out.push_back(k->as_string());
  return out;
}

struct Rig {
  vornu::testing::ServiceModel model;
  StandInServer server;
  WithoutSleepWatch no_sleep_watch;
  std::shared_ptr<vornu::testing::SteppedWallClock> clock = std::make_shared<vornu::testing::SteppedWallClock>(
      std::chrono::floor<std::chrono::minutes>(SystemClock().utc_now()));
  StartedApp s;
  UtcTime t0 = clock->utc_now();

  explicit Rig(bool japanese = false) {
    server.set_model(model.hook());
    s.clock = clock;
    s.ready_to_record(server.base_url(), "vk_remind_test");
    s.core_recorder = false;
    s.ui.set(japanese ? 0x0411 : 0x0409);
  }
  void settings(const std::string& extra) {
    std::ofstream(s.roaming() / "settings.json")
        << R"({"consentGiven": true, "consentVersion": 4, "notifyBeforeMeetings": false, "notifyOnCalls": false)" << extra
        << "}";
  }
  std::shared_ptr<state::Detection> detection() { return s.app()->try_state<state::Detection>(); }
  // Waits until the program holds `n` meetings for the reminders, the first starting at `first`.
  bool meetings_listed(std::size_t n, UtcTime first) {
    return eventually([&] {
      auto m = detection()->reminder_meetings();
      return m.size() == n && m[0].startsAt.instant == first;
    });
  }
  std::vector<shell::headless::Notice> toasts() {
    std::vector<shell::headless::Notice> out;
    for (auto& n : s.control().notices())
      if (n.clickable) out.push_back(n);
    return out;
  }
};

}  // namespace

TEST(Reminders, ToastsFiveMinutesBeforeEachMeetingStartOnceAndAClickOpensItsPage) {
  Rig r;
  const auto a = r.t0 + 10min, b = r.t0 + 10min + 20s;
  r.model.set_upcoming("[" + meeting_json(weekly, "Weekly sync", a, R"(,"counterpart":{"company":" Acme ","people":[]})") + "," +
                       meeting_json(blank, "  ", b, R"(,"counterpart":{"company":" ","people":["  "]})") + "]");
  r.settings("");
  ASSERT_EQ(r.s.start(), std::nullopt);
  ASSERT_TRUE(r.meetings_listed(2, a));
  EXPECT_TRUE(r.toasts().empty());

  r.clock->advance(5min + 30s);  // 4 min 30 s and 4 min 50 s before the starts
  ASSERT_TRUE(eventually([&] { return r.toasts().size() == 2; })) << r.toasts().size();
  auto toasts = r.toasts();
  EXPECT_EQ(toasts[0].title, "Weekly sync \u00b7 " + clock_time(true, a));
  EXPECT_EQ(toasts[0].body, "Starting in 5 min");
  EXPECT_EQ(toasts[0].launch, "openBrief");
  EXPECT_EQ(toasts[1].title, "Untitled meeting \u00b7 " + clock_time(true, b));
  EXPECT_EQ(toasts[1].body, "Starting in 5 min");
  EXPECT_EQ(toasts[1].launch, "openNote");
  const std::vector<std::string> keys = {fmt::format("{}@{}", weekly, secs(a)), fmt::format("{}@{}", blank, secs(b))};
  EXPECT_TRUE(eventually([&] { return stored_keys(r.s) == keys; }));

  // The service moves the weekly meeting 10 minutes later: its new start is reminded too, the
  // other meeting never again.
  const auto a2 = a + 10min;
  r.model.set_upcoming("[" + meeting_json(blank, "  ", b) + "," + meeting_json(weekly, "Weekly sync", a2) + "]");
  r.detection()->refresh_requested.notify_one();
  ASSERT_TRUE(r.meetings_listed(2, b));
  ASSERT_EQ(r.detection()->reminder_meetings()[1].startsAt.instant, a2);
  r.clock->advance(10min);  // 4 min 30 s before the new start; the other has started
  ASSERT_TRUE(eventually([&] { return r.toasts().size() == 3; }));
  std::this_thread::sleep_for(3s);  // a pass or two more
  toasts = r.toasts();
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[2].title, "Weekly sync \u00b7 " + clock_time(true, a2));
  EXPECT_EQ(toasts[2].launch, "openNote");  // the new list names no counterpart
  EXPECT_TRUE(eventually([&] {
    auto k = stored_keys(r.s);
    return k.size() == 3 && k[2] == fmt::format("{}@{}", weekly, secs(a2));
  }));

  // Clicking the first toast opens the weekly meeting's page in the main window.
  ASSERT_TRUE(r.s.control().click_notice(0));
  EXPECT_TRUE(eventually([&] {
    auto w = r.s.control().window_state("main");
    return w && w->visible && w->url.find(std::string("/meetings/") + weekly) != std::string::npos;
  }));
}

TEST(Reminders, JapaneseToastsAndAStoredListTooLongOrDamagedAtStart) {
  Rig r(true);
  const auto start = r.t0 + 10min;
  const auto now = secs(r.t0);
  // Handled before this start: 600 well-formed entries, some damaged ones and one for a meeting
  // of the list, which is therefore not reminded again.
  std::string list;
  for (int i = 0; i < 600; ++i)
    list += fmt::format(R"({{"key":"aa000000-0000-4000-8000-{:012}@{}","at":{}}},)", i, now - 3600, now - 100'000 + i);
  list += fmt::format(R"({{"key":"{}@{}","at":{}}},)", handled, secs(start), now - 10);
  list += fmt::format(R"({{"key":"{}","at":{}}},)", handled, now);                    // no start
  list += fmt::format(R"({{"key":"{}@","at":{}}},)", handled, now);                   // empty start
  list += fmt::format(R"({{"key":"{}@1234567890123","at":{}}},)", handled, now);      // 13 digits
  list += fmt::format(R"({{"key":"not-a-meeting@{}","at":{}}},)", secs(start), now);  // not an id
  list += fmt::format(R"({{"key":"{}@{}","at":{}}})", open_note, secs(start), now - 172'801);  // too old
  r.settings(R"(, "launchAtLogin": false, "remindedMeetings": [)" + list + "]");
  r.model.set_upcoming("[" + meeting_json(handled, "Planning", start) + "," +
                       meeting_json(blank, " ", start, R"(,"counterpart":{"people":[" "]})") + "]");
  ASSERT_EQ(r.s.start(), std::nullopt);

  // Pruned and saved back at start: the 500 latest well-formed entries; the other settings stay.
  ASSERT_TRUE(eventually([&] { return stored_keys(r.s).size() == 500; })) << stored_keys(r.s).size();
  auto keys = stored_keys(r.s);
  EXPECT_EQ(keys.back(), fmt::format("{}@{}", handled, secs(start)));
  EXPECT_EQ(keys.front(), fmt::format("aa000000-0000-4000-8000-{:012}@{}", 101, now - 3600));
  auto text = fs::read_file(r.s.roaming() / "settings.json").value_or("");
  EXPECT_NE(text.find("\"consentGiven\": true"), std::string::npos);
  EXPECT_NE(text.find("\"launchAtLogin\": false"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(r.s.roaming() / "settings.json.bad"));

  ASSERT_TRUE(r.meetings_listed(2, start));
  r.clock->advance(5min + 30s);
  ASSERT_TRUE(eventually([&] { return r.toasts().size() == 1; }));
  std::this_thread::sleep_for(3s);
  auto toasts = r.toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, "無題の会議 \u00b7 " + clock_time(false, start));
  EXPECT_EQ(toasts[0].body, "5 分後に開始");
  EXPECT_EQ(toasts[0].launch, "openNote");
  keys = stored_keys(r.s);
  ASSERT_EQ(keys.size(), 500u);
  EXPECT_EQ(keys.back(), fmt::format("{}@{}", blank, secs(start)));
}

TEST(Reminders, NoToastForTheMeetingTheMainWindowShowsNorWhileRecording) {
  Rig r;
  const auto start = r.t0 + 10min;
  r.model.set_upcoming("[" + meeting_json(open_note, "Design review", start) + "," +
                       meeting_json(weekly, "Weekly sync", start + 1min) + "]");
  r.settings("");
  ASSERT_EQ(r.s.start(), std::nullopt);
  auto main = r.s.app()->window("main");
  ASSERT_TRUE(main);
  // The start-up puts its first page into the main window on its own time: the meeting's page
  // goes in after it, or the onboarding page would take its place.
  ASSERT_TRUE(eventually([&] {
    auto w = r.s.control().window_state("main");
    return w && w->url.find("/app/onboarding") != std::string::npos;
  }));
  ASSERT_TRUE(main->navigate(*url::Url::parse(r.server.url(std::string("/meetings/") + open_note + "/brief"))));
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(eventually([&] {
    auto w = r.s.control().window_state("main");
    return w && w->visible && w->url.find(open_note) != std::string::npos;
  }));
  // The page's load asks the service again; the meetings count as seen from the first reply.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(r.meetings_listed(2, start));

  r.clock->advance(5min + 30s);
  EXPECT_TRUE(eventually([&] { return log_text(r.s).find("meeting reminders: skipped (note open)") != std::string::npos; }))
      << log_text(r.s);
  r.s.recorder->record();
  r.clock->advance(1min);
  EXPECT_TRUE(eventually([&] { return log_text(r.s).find("meeting reminders: skipped (recording)") != std::string::npos; }));
  r.s.recorder->flags = 0;
  r.clock->advance(1min);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(r.toasts().empty());
  EXPECT_EQ(stored_keys(r.s).size(), 2u);
}
