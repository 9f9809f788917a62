// The reminders before meetings on a clock the test moves: which meetings are due, which are
// withheld and why, the handled list's prune and save, and the service page's meeting id.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/meeting_detect/detection.hpp"
#include "core/meeting_detect/reminders.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
using namespace std::chrono_literals;

namespace {

class ManualClock final : public Clock {
 public:
  UtcTime utc = *parse_rfc3339("2026-12-16T10:00:00Z");
  UtcTime utc_now() const override { return utc; }
  MonoTime monotonic_now() const override { return MonoTime{} + utc.time_since_epoch(); }
};

class MemoryStore final : public RemindedMeetingStore {
 public:
  std::vector<RemindedMeeting> list;
  int saves = 0;
  std::vector<RemindedMeeting> load_reminded_meetings() const override { return list; }
  void save_reminded_meetings(const std::vector<RemindedMeeting>& m) override {
    list = m;
    ++saves;
  }
};

std::string uuid(int n) { return fmt::format("aa000000-0000-4000-8000-{:012}", n); }

api::UpcomingMeeting meeting(int n, UtcTime start) {
  api::UpcomingMeeting m;
  m.id = uuid(n);
  m.title = "Weekly";
  m.startsAt = api::WireTime{start, 0};
  return m;
}

std::int64_t secs(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Detection d;
  GateFlags g;
  std::optional<std::string> shown;  // the meeting the main window shows
  int window_asked = 0;
  Rig() {
    g.signed_in = true;
    g.remind_before_meetings = true;
    d.set_reminders(reminders_load(clock, store));
  }
  UtcTime now() const { return clock->utc; }
  std::vector<ReminderDecision> pass() {
    return reminder_step(d, g, [&] {
      ++window_asked;
      return shown;
    });
  }
  // The meetings as the refresh hands them over, seen first now.
  void list(std::vector<api::UpcomingMeeting> m) { d.set_reminder_meetings(std::move(m)); }
};

std::vector<std::string> ids(const std::vector<ReminderDecision>& ds) {
  std::vector<std::string> out;
  for (const auto& x : ds) out.push_back(x.meeting.id + (x.skip ? std::string(":") + std::string(reminder_skip_text(*x.skip)) : ""));
  return out;
}

}  // namespace

TEST(Reminders, DueWithinFiveMinutesOfTheStartOncePerOccurrence) {
  Rig r;
  const auto t0 = r.now();
  r.list({meeting(1, t0 + 10min), meeting(2, t0 + 12min), meeting(3, t0 + 30min)});
  r.clock->utc = t0 + 5min + 30s;  // meeting 1 in 4.5 min, meeting 2 in 6.5 min
  auto first = r.pass();
  EXPECT_EQ(ids(first), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(reminder_minutes(r.now(), first[0].meeting.startsAt.instant), 5);
  EXPECT_EQ(r.store->list, (std::vector<RemindedMeeting>{{uuid(1) + "@" + std::to_string(secs(t0 + 10min)), secs(r.now())}}));
  EXPECT_EQ(r.store->saves, 1);

  // Nothing due: the main window is not asked and nothing is saved.
  r.window_asked = 0;
  EXPECT_TRUE(r.pass().empty());
  EXPECT_EQ(r.window_asked, 0);
  EXPECT_EQ(r.store->saves, 1);

  // Listed again in another order: each key keeps when it was first seen; meeting 1 stays handled.
  r.list({meeting(3, t0 + 30min), meeting(2, t0 + 12min), meeting(1, t0 + 10min)});
  r.clock->utc = t0 + 9min + 50s;  // meeting 1 in 10 s, meeting 2 in 2 min 10 s
  EXPECT_EQ(ids(r.pass()), std::vector<std::string>{uuid(2)});

  // Two due in the same pass, in the order of their starts; a meeting moved to a later start
  // is a new occurrence and is reminded again.
  Rig m;
  const auto s0 = m.now();
  m.list({meeting(2, s0 + 10min + 20s), meeting(1, s0 + 10min)});
  m.clock->utc = s0 + 9min;
  EXPECT_EQ(ids(m.pass()), (std::vector<std::string>{uuid(1), uuid(2)}));
  m.list({meeting(1, s0 + 20min), meeting(2, s0 + 10min + 20s)});
  m.clock->utc = s0 + 16min;
  EXPECT_EQ(ids(m.pass()), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(m.store->list.size(), 3u);

  // Moved so late that its new reminder time had passed when the move was seen.
  Rig late;
  const auto l0 = late.now();
  late.list({meeting(1, l0 + 10min)});
  late.clock->utc = l0 + 17min;
  late.list({meeting(1, l0 + 20min)});
  EXPECT_EQ(ids(late.pass()), std::vector<std::string>{uuid(1) + ":imported late"});
}

TEST(Reminders, DueOrNotAndTheMinutesShown) {
  const UtcTime now = *parse_rfc3339("2026-12-16T10:00:00Z");
  struct Case {
    std::chrono::seconds to_start;
    bool due;
    std::int64_t minutes;
  } cases[] = {
      {270s, true, 5}, {300s, true, 5},  {299s, true, 5}, {241s, true, 5}, {240s, true, 4},
      {61s, true, 2},  {60s, true, 1},   {10s, true, 1},  {1s, true, 1},   {0s, false, 1},
      {-5s, false, 1}, {301s, false, 5}, {7min, false, 5},
  };
  for (const auto& c : cases) {
    Rig r;
    r.clock->utc = now - 1h;
    r.list({meeting(1, now + c.to_start)});  // first seen an hour before
    r.clock->utc = now;
    EXPECT_EQ(r.pass().size(), c.due ? 1u : 0u) << c.to_start.count();
    EXPECT_EQ(reminder_minutes(now, now + c.to_start), c.minutes) << c.to_start.count();
  }
  EXPECT_EQ(reminder_minutes(now, now + 270s + 500ms), 5);
}

TEST(Reminders, WithheldRemindersAreHandledAndLogged) {
  vornu::testing::LogCapture logs;
  Rig r;
  const auto t0 = r.now();
  r.list({meeting(1, t0 + 10min), meeting(2, t0 + 10min + 10s), meeting(3, t0 + 10min + 20s)});
  r.clock->utc = t0 + 8min;
  r.list({meeting(1, t0 + 10min), meeting(2, t0 + 10min + 10s), meeting(3, t0 + 10min + 20s),
          meeting(4, t0 + 10min + 30s)});  // first seen 2.5 min before its start
  r.shown = uuid(3);
  r.g.busy = false;
  auto d = r.pass();
  EXPECT_EQ(ids(d), (std::vector<std::string>{uuid(1), uuid(2), uuid(3) + ":note open", uuid(4) + ":imported late"}));
  EXPECT_EQ(r.store->list.size(), 4u);
  EXPECT_TRUE(logs.contains("meeting reminders: skipped (note open)"));
  EXPECT_TRUE(logs.contains("meeting reminders: skipped (imported late)"));
  r.clock->utc += 30s;
  EXPECT_TRUE(r.pass().empty()) << "never reminded later";

  // While recording; and not again once it has ended.
  Rig busy;
  busy.list({meeting(1, busy.now() + 10min)});
  busy.clock->utc += 6min;
  busy.g.busy = true;
  EXPECT_EQ(ids(busy.pass()), std::vector<std::string>{uuid(1) + ":recording"});
  busy.g.busy = false;
  busy.clock->utc += 1min;
  EXPECT_TRUE(busy.pass().empty());

  // Off or signed out: nothing handled, nothing pruned.
  for (int off = 0; off < 2; ++off) {
    Rig r2;
    r2.store->list = {{"junk", 0}};
    r2.d.set_reminders(ReminderState{r2.store->list, {}, r2.clock, r2.store, {}});
    r2.list({meeting(1, r2.now() + 10min)});
    r2.clock->utc += 6min;
    (off ? r2.g.signed_in : r2.g.remind_before_meetings) = false;
    EXPECT_TRUE(r2.pass().empty());
    EXPECT_EQ(r2.window_asked, 0);
    EXPECT_EQ(r2.store->saves, 0);
    EXPECT_EQ(r2.d.with_reminders([](ReminderState& s) { return s.reminded.size(); }), 1u);
  }
}

TEST(Reminders, TheStoredListIsPrunedAtLoadAndSavedOnlyWhenItChanged) {
  const auto clock = std::make_shared<ManualClock>();
  const auto now = secs(clock->utc);
  const auto key = [](int n, std::string tail = "1798000000") { return uuid(n) + "@" + tail; };
  struct Case {
    std::string name;
    std::vector<RemindedMeeting> stored;
    std::vector<RemindedMeeting> kept;
  } cases[] = {
      {"valid", {{key(1), now}, {key(2), now - 172'800}}, {{key(1), now}, {key(2), now - 172'800}}},
      {"too old", {{key(1), now - 172'801}, {key(2), now}}, {{key(2), now}}},
      {"upper-case hex", {{"AA000000-0000-4000-8000-00000000000F@1", now}}, {{"AA000000-0000-4000-8000-00000000000F@1", now}}},
      {"bad keys",
       {{uuid(1), now},
        {uuid(1) + "@", now},
        {uuid(1) + "@1234567890123", now},
        {uuid(1) + "@-5", now},
        {uuid(1) + "@12a", now},
        {uuid(1).substr(1) + "@5", now},
        {"aa000000x0000-4000-8000-000000000001@5", now},
        {"gg000000-0000-4000-8000-000000000001@5", now},
        {"@5", now},
        {"", now},
        {uuid(1) + "@5@6", now},
        {key(2, "123456789012"), now}},
       {{key(2, "123456789012"), now}}},
      {"future at is kept", {{key(1), now + 86'400}}, {{key(1), now + 86'400}}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->list = c.stored;
    auto s = reminders_load(clock, store);
    EXPECT_EQ(s.reminded, c.kept) << c.name;
    EXPECT_EQ(store->saves, c.stored == c.kept ? 0 : 1) << c.name;
  }

  // 600 valid entries (stored in shuffled order): the 500 latest stay, by their time.
  auto store = std::make_shared<MemoryStore>();
  for (int i = 0; i < 600; ++i) {
    const int n = (i * 7) % 600;
    store->list.push_back({key(n), now - 600 + n});
  }
  auto s = reminders_load(clock, store);
  ASSERT_EQ(s.reminded.size(), 500u);
  EXPECT_EQ(store->saves, 1);
  for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(s.reminded[i].at, now - 500 + static_cast<std::int64_t>(i));

  // 10,000 entries, most of them junk: loaded, pruned and saved once.
  store = std::make_shared<MemoryStore>();
  for (int i = 0; i < 10'000; ++i) store->list.push_back({i % 2 ? key(i) : "x@" + std::to_string(i), now});
  s = reminders_load(clock, store);
  EXPECT_EQ(s.reminded.size(), 500u);
  EXPECT_EQ(store->saves, 1);
}

TEST(Reminders, ThePassPrunesAndSavesTheAgedList) {
  Rig r;
  r.store->list = {{uuid(9) + "@1", secs(r.now())}};
  r.d.set_reminders(reminders_load(r.clock, r.store));
  r.list({meeting(1, r.now() + 3h)});
  r.clock->utc += 49h;  // the stored entry is too old now; nothing due
  EXPECT_TRUE(r.pass().empty());
  EXPECT_EQ(r.store->saves, 0) << "no prune without a due meeting";
  r.list({meeting(1, r.now() + 4min)});
  r.list({meeting(2, r.now() + 6min)});  // meeting 1 went; meeting 2 seen in time
  r.clock->utc += 1min + 30s;
  EXPECT_EQ(ids(r.pass()), std::vector<std::string>{uuid(2)});
  ASSERT_EQ(r.store->list.size(), 1u);
  EXPECT_TRUE(r.store->list[0].key.starts_with(uuid(2) + "@"));
}

TEST(Reminders, SignOutEmptiesTheMeetingsButKeepsTheHandledList) {
  Rig r;
  r.list({meeting(1, r.now() + 4min)});
  r.clock->utc += 1min;
  (void)r.pass();
  r.d.forget_upcoming_meetings();
  EXPECT_TRUE(r.d.reminder_meetings().empty());
  EXPECT_EQ(r.d.with_reminders([](ReminderState& s) { return s.reminded.size(); }), 1u);
}

TEST(Reminders, MeetingIdFromAServicePagesPath) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/meetings/abc", "abc"},
      {"/meetings/x/y", "x"},
      {"/meetings/", std::nullopt},
      {"/meetings", std::nullopt},
      {"meetings/abc", std::nullopt},
      {"/meeting/abc", std::nullopt},
      {"/Meetings/abc", std::nullopt},
      {"//meetings/abc", std::nullopt},
      {"/meetings//abc", std::nullopt},
      {"/x/meetings/abc", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(meeting_id_from_path(path), id) << path;
}

TEST(Reminders, OneLinePerDecisionInTheMeetingsOrder) {
  vornu::testing::LogCapture logs;
  Rig r;
  const auto t0 = r.now();
  auto with_company = meeting(4, t0 + 10min + 30s);
  with_company.company = "Acme";
  r.list({meeting(1, t0 + 10min), meeting(2, t0 + 10min + 10s), with_company});
  r.clock->utc = t0 + 8min;
  auto late = meeting(3, t0 + 10min + 20s);  // first seen 2 min 20 s before its start
  r.list({meeting(1, t0 + 10min), meeting(2, t0 + 10min + 10s), late, with_company});
  r.shown = uuid(1);
  EXPECT_EQ(ids(r.pass()), (std::vector<std::string>{uuid(1) + ":note open", uuid(2), uuid(3) + ":imported late", uuid(4)}));
  std::vector<std::string> lines;
  for (const auto& l : logs.lines())
    if (l.message.starts_with("meeting reminders: ")) lines.push_back(l.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"meeting reminders: skipped (note open)", "meeting reminders: shown (openNote)",
                                             "meeting reminders: skipped (imported late)",
                                             "meeting reminders: shown (openBrief)"}));
}
