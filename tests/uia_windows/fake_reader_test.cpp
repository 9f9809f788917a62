// The meeting-window reader over the Windows backend: through our COM fake it must answer as it
// does over the stand-in, for every stand-in tree the tests use, and give back every reference on
// every path; over the real CoCreateInstance (which wine lacks) it must say so and let the
// recording's reader go on without it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/windows/active_speaker.hpp"
#include "core/speaker_tags/element_json.hpp"
#include "core/speaker_tags/reader.hpp"
#include "core/speaker_tags/tree_dump.hpp"
#include "fake_uia.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "platform/uia/windows/windows_uia.hpp"
#include "speaker_tags/fixture_trees.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_windows.hpp"
#include "support/speaker_reads.hpp"
#include "windows/wine_skip.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
namespace pa = platform::audio;
namespace st = speaker_tags;
using testing::expect_same_read;
using nlohmann::json;
using testing::FakeCall;
using testing::FakeComWindows;
using testing::FakeUia;
using uia::sim::SimNode;
using uia::sim::SimUia;
using namespace std::chrono_literals;

// Both values lie above 0x7FFFFFFF and do not fit a signed 32-bit HRESULT as they stand, hence the
// cast. The top bit it keeps is what marks them as failures.
constexpr HRESULT uia_e_elementnotavailable = static_cast<HRESULT>(0x8004'0201);
constexpr HRESULT uia_e_timeout = static_cast<HRESULT>(0x8013'1505);

// A tree as the stand-in reads it: an element, or a fixture or dump file standing for its first window.
json tree_of(const json& t) { return t.contains("root") ? t.at("root").at("children").at(0) : t; }

// A failed conversion is recorded and answered with a bare element of type 50033, not with null:
// the loop test hands null to show() for a window that has gone, and a bad tree must not look like
// that.
std::shared_ptr<SimNode> node(const json& j) {
  auto n = uia::sim::node_from_json(j);
  EXPECT_TRUE(n.has_value());
  return n ? *n : SimNode::make(50033);
}

// The same machine twice: the stand-in alone, and the stand-in's windows with the COM fake's trees.
struct Twins {
  // Each side has a SimUia of its own, parsed from the same JSON, so clocks, counters and nodes
  // are separate and one reader's work cannot change what the other sees.
  std::shared_ptr<SimUia> sim;
  std::shared_ptr<SimUia> windows;
  std::shared_ptr<FakeUia> fake = std::make_shared<FakeUia>();
  // Joins the two halves: it is built over the windows of one SimUia and the element trees of the
  // fake. Both must know a window by the same handle, which is why the constructor shows the fake
  // each window of the machine.
  std::shared_ptr<FakeComWindows> com;
  std::shared_ptr<pa::sim::SimAudioSystem> audio = std::make_shared<pa::sim::SimAudioSystem>();

  // The machine must be valid: the results of from_json are dereferenced unchecked. Each window
  // needs a "handle" and a "tree", as at() throws without them.
  explicit Twins(const json& machine) {
    sim = *SimUia::from_json(machine);
    windows = *SimUia::from_json(machine);
    for (const auto& w : machine.at("windows")) fake->show(w.at("handle").get<uia::WindowHandle>(), node(tree_of(w.at("tree"))));
    com = std::make_shared<FakeComWindows>(windows, fake);
    // The own pid is also that of the vornu.exe entry below. The process list must cover each pid
    // that window() and pid_of_app() hand out: 20, 30 and 50.
    audio->set_own_pid(1000);
    audio->add_endpoint(pa::sim::stereo_device("mic", "Mic", pa::DataFlow::Capture, pa::sim::Signal::silence()), true);
    audio->set_processes({{u"C:\\Program Files\\Zoom\\bin\\Zoom.exe", 20, 4},
                          {u"chrome.exe", 30, 4},
                          {u"chrome.exe", 31, 30},
                          {u"ms-teams.exe", 50, 4},
                          {u"vornu.exe", 1000, 4}});
    // The active session belongs to pid 31, while the browser windows of the machines built below
    // carry pid 30, the number in the last field of 31's entry. The windows' microphone flag is
    // among the things compared.
    audio->set_sessions("mic", {{31, pa::SessionState::Active}});
  }
  // 0 opens the reader of the recording and 1 that of the dump. The opener is a temporary that
  // ends with this statement, while the reader it made lives on with the caller. Both sides use
  // the same audio system.
  std::unique_ptr<st::MeetingAppReader> open_sim(std::uint8_t for_dump = 0) {
    return capture::make_speaker_tags_opener(sim, audio, nullptr, for_dump)->open_reader();
  }
  std::unique_ptr<st::MeetingAppReader> open_com(std::uint8_t for_dump = 0) {
    return capture::make_speaker_tags_opener(com, audio, nullptr, for_dump)->open_reader();
  }
};

json machine_of(std::vector<json> windows) {
  // The explicit json::array() keeps "windows" an empty array, not null, when no window is given.
  // One test starts from such a machine and adds its window afterwards.
  json m = {{"windows", json::array()}};
  for (auto& w : windows) m["windows"].push_back(std::move(w));
  return m;
}

json window(std::uint64_t handle, std::uint32_t pid, std::string title, json tree) {
  // Every window gets the same class "C", so these machines cannot be told apart by class name.
  return {{"handle", handle}, {"pid", pid}, {"title", std::move(title)}, {"class", "C"}, {"tree", std::move(tree)}};
}

// The numbers must agree with the process list in Twins. Anything other than "zoom" and "teams",
// such as "meet", gets the browser's pid.
std::uint32_t pid_of_app(std::string_view app) { return app == "zoom" ? 20 : app == "teams" ? 50 : 30; }

// Zoom, Teams with its hang-up controls, and Chrome with a Meet document and another page.
json three_apps() {
  // The trees hold shapes on which two readers could easily part: an automation id in capitals, an
  // address with blanks around it, texts nested in texts, and a second document that is a local
  // file.
  return machine_of({
      window(11, 20, "Zoom Meeting", testing::zoom_meeting_json("Bob")),
      window(12, 50, "Meeting with Ann | Microsoft Teams", json::parse(R"j({"controlType": "Window", "children": [
        {"controlType": "Group", "name": "Ann Lee, speaking"}, {"controlType": "Button", "name": "Hang up"},
        {"controlType": "SplitButton", "automationId": "HANGUP-BUTTON"}]})j")),
      window(13, 30, "Meet - abc - Google Chrome", json::parse(R"j({"controlType": "Window", "children": [
        {"controlType": "Pane", "children": [
          {"controlType": "Document", "frameworkId": "Chrome", "url": " https://meet.google.com/abc-defg-hij ", "children": [
            {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Ann"}]},
            {"controlType": "Pane", "children": [{"controlType": "Text", "name": "deep", "children": [
              {"controlType": "Text", "name": "deeper"}]}]}]},
          {"controlType": "Document", "frameworkId": "Chrome", "url": "file:///C:/notes.html"}]}]})j"))});
}

// The label goes into SCOPED_TRACE, so a failure deep in the shared comparisons still tells which
// machine it came from.
struct Fixture {
  std::string label;
  json machine;
};

// Every tree the stand-in's tests and benchmark read: the fixture trees, the Zoom meeting, the
// 303- and 3,003-element galleries, a Meet window with two documents, and hostile providers.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const auto& f : st::testing::fixture_trees()) {
    const json j = json::parse(f.json);
    const std::string app = j.at("app");
    // A Meet fixture gets a browser title, because its window belongs to chrome.exe. The others
    // take the name of their first window, or the name of the application where that window has
    // none.
    const std::string title = app == "meet" ? "Meet - x - Google Chrome" : tree_of(j).value("name", app);
    out.push_back({std::string(f.label), machine_of({window(11, pid_of_app(app), title, j)})});
  }
  out.push_back({"the Zoom meeting", machine_of({window(11, 20, "Zoom Meeting", testing::zoom_meeting_json("Ann"))})});
  // The gallery has four elements per tile argument and three besides: 4 * 75 + 3 = 303, and 4 *
  // 750 + 3 = 3,003.
  out.push_back({"the 303-element gallery", machine_of({window(11, 20, "Zoom Meeting", testing::zoom_gallery_json(75))})});
  out.push_back({"the 3,003-element gallery", machine_of({window(11, 20, "Zoom Meeting", testing::zoom_gallery_json(750))})});
  out.push_back({"Zoom, Teams and Meet at once", three_apps()});
  // generatedChildren gives the number of children instead of listing them, so the JSON stays one
  // line for a million elements. chainDepth does the same for the deep chain below.
  out.push_back({"a million generated children", machine_of({window(11, 20, "Zoom Meeting", json::parse(
      R"j({"controlType": "Window", "children": [{"controlType": "Pane", "generatedChildren": 1000000}]})j"))})});
  json huge = json::parse(R"j({"controlType": "Window", "children": [{"controlType": "Text"}]})j");
  // The name is 1,000,009 characters long with its "Talking: " in front, so a long text arrives in
  // an element that also carries a speaker label.
  huge["children"][0]["name"] = "Talking: " + std::string(1'000'000, 'x');
  out.push_back({"a provider's megabyte of text", machine_of({window(11, 20, "Zoom Meeting", huge)})});
  out.push_back({"a chain 5,000 deep", machine_of({window(11, 50, "Meeting | Microsoft Teams", json::parse(
      R"j({"controlType": "Window", "children": [{"controlType": "Pane", "chainDepth": 5000}]})j"))})});
  // JSON has no hexadecimal, so the fault is in decimal: 2147746305 is 0x80040201, the value of
  // uia_e_elementnotavailable. The talking label is a sibling of the broken pane, which lets both
  // readers show what they do after the failure.
  out.push_back({"a provider that fails a pane's children", machine_of({window(11, 20, "Zoom Meeting", json::parse(
      R"j({"controlType": "Window", "children": [{"controlType": "Pane", "name": "broken", "childrenFault": 2147746305,
        "children": [{"controlType": "Text", "name": "hidden"}]}, {"controlType": "Text", "name": "Talking: Ann"}]})j"))})});
  return out;
}

// Order counts, as entries are compared by index. The ASSERT on the size guards that indexing, but
// it only leaves this function: the calling test goes on after a mismatch.
void expect_same_windows(const std::vector<st::WindowCandidate>& got, const std::vector<st::WindowCandidate>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].class_name, want[i].class_name);
    EXPECT_EQ(got[i].window, want[i].window);
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_EQ(got[i].foreground, want[i].foreground);
    EXPECT_EQ(got[i].microphone, want[i].microphone);
    EXPECT_EQ(got[i].kind, want[i].kind);
  }
}

// Keeps the finder's order and returns copies, so index 0 in a later window_at call means the
// first window of that kind. An empty result is ordinary, and the callers skip the kind.
std::vector<st::WindowCandidate> of_kind(const std::vector<st::WindowCandidate>& all, st::MeetingAppKind kind) {
  std::vector<st::WindowCandidate> out;
  for (const auto& w : all) {
    if (w.kind == kind) out.push_back(w);
  }
  return out;
}

constexpr st::MeetingAppKind kinds[] = {st::MeetingAppKind::Zoom, st::MeetingAppKind::Teams, st::MeetingAppKind::Browser};

TEST(UiaOverCom, TheFinderAndTheTreeReaderAnswerAsOverTheStandIn) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.label);
    // New twins for each fixture: remembered elements, caches and the fake's counters all start
    // from nothing.
    Twins t(f.machine);
    {
      auto sim = t.open_sim();
      auto com = t.open_com();
      ASSERT_TRUE(sim && com);
      const auto want = sim->find_meeting_window(t.sim->now() + 1s);
      const auto got = com->find_meeting_window(t.windows->now() + 1s);
      expect_same_windows(got, want);
      // The windows found over SimUia are given to both readers. That works because both machines
      // use the same handles, which the comparison above has just checked.
      for (auto kind : kinds) {
        const auto windows = of_kind(want, kind);
        if (windows.empty()) continue;
        // One set of limits, deadline included, goes to both readers, so a difference in the
        // answers cannot come from different limits. The first limit is 24 for Zoom and 48 for the
        // other two kinds.
        const st::TreeReadLimits limits{kind == st::MeetingAppKind::Zoom ? 24u : 48u, 4000, 200, t.sim->now() + 1s};
        // Whole reads (the second a subtree at a time, as the first fitted), one element
        // remembered in them, then the reads from there, and the probe of a Teams window.
        for (int whole = 0; whole < 2; ++whole) {
          expect_same_read(com->read_speaker_tree(kind, windows, limits, false),
                           sim->read_speaker_tree(kind, windows, limits, false));
        }
        // Index 2 comes last, so it is the latest request before the repeated reads. A tree may
        // have fewer than eight elements, and then both readers must still agree on what they
        // answer for index 7.
        for (std::size_t index : {std::size_t(7), std::size_t(0), std::size_t(2)}) {
          EXPECT_EQ(com->window_at(0, index), sim->window_at(0, index)) << index;
        }
        for (int again = 0; again < 3; ++again) {
          expect_same_read(com->read_speaker_tree(kind, windows, limits, false),
                           sim->read_speaker_tree(kind, windows, limits, false));
        }
        // Both caches are cleared together, so neither reader enters the next read with something
        // the other has dropped.
        com->clear_reader_cache();
        sim->clear_reader_cache();
        expect_same_read(com->read_speaker_tree(kind, windows, limits, true),
                         sim->read_speaker_tree(kind, windows, limits, true));
        for (const auto& w : windows) {
          EXPECT_EQ(com->call_control_state(w.window, t.windows->now() + 100ms),
                    sim->call_control_state(w.window, t.sim->now() + 100ms));
        }
      }
      // Only how often the time-out was set is compared, not the values. It is checked before the
      // dump's readers are opened, so it speaks for the recording's readers alone.
      EXPECT_EQ(t.fake->transaction_timeouts().size(), t.sim->transaction_timeouts().size());
      // The dump's reader, with the dump's limits.
      auto sim_dump = t.open_sim(1);
      auto com_dump = t.open_com(1);
      for (auto kind : kinds) {
        const auto windows = of_kind(want, kind);
        if (windows.empty()) continue;
        for (bool top_only : {false, true}) {
          const st::TreeReadLimits limits{top_only ? 12u : 64u, 30000, 1000, t.sim->now() + 5s};
          expect_same_read(com_dump->read_speaker_tree(kind, windows, limits, top_only),
                           sim_dump->read_speaker_tree(kind, windows, limits, top_only));
        }
      }
    }
    // These checks stand outside the inner block on purpose: the readers may hold elements while
    // they live, and only after their destruction must the count be zero.
    EXPECT_EQ(t.fake->live(), 0) << "objects of the fake still held";
    EXPECT_EQ(t.fake->stale_calls(), 0) << "calls on objects already released";
    // Shows that the fake was in use at all. Without it, a reader that never reached the fake
    // would pass the two checks above.
    EXPECT_GT(t.fake->add_refs(), 0);
    // FakeComWindows was built over t.windows, so the COM starts and stops of the reader's life
    // are counted there and have to balance.
    EXPECT_EQ(t.windows->com_uninitializations(), t.windows->com_initializations());
  }
}

// The recording's reader loop over both: the same runs tick after tick as the talking label
// moves and the window goes, and nothing held after its last tick.
TEST(UiaOverCom, TheReaderLoopMakesTheSameRuns) {
  // The tree changes at 3, 6, 9 and 12 s and the window goes at 16 s. The label therefore reads
  // Ann until 6, Bob until 12 and Carol until 16. The changes at 3 and 9 s bring a new tree with
  // the same name.
  std::vector<json> trees;
  for (const char* who : {"Ann", "Ann", "Bob", "Bob", "Carol"}) trees.push_back(testing::zoom_meeting_json(who));
  json w = window(11, 20, "Zoom Meeting", trees.front());
  w["changes"] = json::array();
  for (std::size_t i = 1; i < trees.size(); ++i) w["changes"].push_back({{"at", 3.0 * double(i)}, {"tree", trees[i]}});
  w["vanishAt"] = 16.0;
  Twins t(machine_of({w}));
  // The fake follows the stand-in's changes through the same clock.
  std::vector<std::pair<double, json>> due;
  // The fake has no clock of its own in this test, so the same times are kept here and played to
  // it by hand in the tick loop.
  for (std::size_t i = 1; i < trees.size(); ++i) due.emplace_back(3.0 * double(i), trees[i]);
  // The clock is passed apart from the window system, because for the COM side it is the SimUia
  // beneath it. The lambdas hold it by shared_ptr, so it lives as long as the loop that asks for
  // the time.
  const auto loop_over = [&](std::shared_ptr<uia::WindowSystem> sys, std::shared_ptr<SimUia> clock) {
    st::SpeakerReaderDeps d;
    auto opener = capture::make_speaker_tags_opener(std::move(sys), t.audio, nullptr, 0);
    d.reader = st::open_speaker_reader(*opener);
    d.session_clock = [clock] { return std::chrono::duration<double>(clock->now() - clock->start()).count(); };
    d.now = [clock] { return clock->now(); };
    d.enabled = [] { return true; };
    d.guesses = [] { return false; };
    d.shared = std::make_shared<st::SpeakerReaderShared>();
    return std::make_unique<st::SpeakerReaderLoop>(std::move(d));
  };
  auto sim_loop = loop_over(t.sim, t.sim);
  auto com_loop = loop_over(t.com, t.windows);
  for (int tick = 1; tick <= 40; ++tick) {
    // Both clocks move and the fake gets its due tree before either loop ticks. If a tick came
    // first, the COM side would see a change half a second late and its runs would end at other
    // times.
    t.sim->advance(500ms);
    t.windows->advance(500ms);
    const double now = 0.5 * tick;
    // Multiples of 0.5 are exact in a double, so the comparison needs no margin: Bob's first tree,
    // due at 6.0, is shown at tick 12.
    while (!due.empty() && due.front().first <= now) {
      t.fake->show(11, node(due.front().second));
      due.erase(due.begin());
    }
    // Reached at tick 32, when 0.5 * 32 = 16.0, the moment SimUia drops the window through
    // vanishAt. The later ticks repeat it.
    if (now >= 16.0) t.fake->show(11, nullptr);
    sim_loop->tick();
    com_loop->tick();
  }
  // 40 ticks of half a second end at 20.0, so both loops are stopped at the time of their last
  // tick.
  const auto want = sim_loop->stop(20.0);
  const auto got = com_loop->stop(20.0);
  ASSERT_EQ(got.size(), want.size());
  // Two empty results would also be equal. Asking for at least two runs makes sure that a change
  // of speaker was seen.
  ASSERT_GE(want.size(), 2u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_DOUBLE_EQ(got[i].start, want[i].start);
    EXPECT_DOUBLE_EQ(got[i].end, want[i].end);
  }
  EXPECT_EQ(com_loop->counters().read, sim_loop->counters().read);
  EXPECT_EQ(com_loop->counters().focused, sim_loop->counters().focused);
  // The loop owns the reader and with it the elements still held, so it has to go before the count
  // of live objects means anything.
  com_loop.reset();
  EXPECT_EQ(t.fake->live(), 0);
  EXPECT_EQ(t.fake->stale_calls(), 0);
}

// Every failure on the way, on every path a tick takes: what the reader holds afterwards is what
// it held before (nothing piles up tick after tick), and nothing once it goes.
TEST(UiaOverCom, FailuresLeaveNoReferenceHeld) {
  // "after" is how many calls of that kind pass first and "times" how many then fail, with -1 for
  // no end. With 1 and 2, the first call succeeds and the second and third fail.
  struct Case {
    const char* what;
    FakeCall call;
    HRESULT code;
    int after;
    int times;
  };
  const Case cases[] = {
      {"the window's element, access denied", FakeCall::ElementFromHandle, E_ACCESSDENIED, 0, -1},
      {"the window's element, a time-out", FakeCall::ElementFromHandle, uia_e_timeout, 1, 2},
      {"an element's refresh, a time-out", FakeCall::BuildUpdatedCache, uia_e_timeout, 3, -1},
      {"an element's refresh, gone", FakeCall::BuildUpdatedCache, uia_e_elementnotavailable, 5, 4},
      {"the cached children, access denied", FakeCall::CachedChildren, E_ACCESSDENIED, 4, -1},
      {"the cached children in a subtree, a time-out", FakeCall::CachedChildren, uia_e_timeout, 40, 3},
      {"an array's length", FakeCall::ArrayLength, uia_e_timeout, 2, -1},
      {"an array's item, gone", FakeCall::ArrayItem, uia_e_elementnotavailable, 10, 5},
      {"an array's item in a subtree, access denied", FakeCall::ArrayItem, E_ACCESSDENIED, 300, 2},
      {"a cached text", FakeCall::CachedText, uia_e_elementnotavailable, 7, 30},
      {"a control type", FakeCall::CachedControlType, E_ACCESSDENIED, 3, 10},
      {"the value pattern", FakeCall::PatternAs, uia_e_timeout, 0, -1},
      {"the page's address", FakeCall::CurrentValue, E_ACCESSDENIED, 0, -1},
      {"the hang-up search", FakeCall::FindFirst, uia_e_timeout, 0, -1},
      {"the budget", FakeCall::TransactionTimeout, E_ACCESSDENIED, 2, -1},
  };
  const json machine = three_apps();  // Zoom, Teams and Meet at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Twins t(machine);
    {
      auto reader = t.open_com();
      ASSERT_TRUE(reader);
      // Armed once the reader is open, so the calls made while opening neither fail nor use up the
      // count. Failures during opening have their own test.
      t.fake->fail(c.call, c.code, c.after, c.times);
      long held = -1;
      // Each tick searches again, reads, remembers an element and reads once more, then asks for
      // the call controls. That takes a failing call through the search, the whole read, the read
      // from a remembered element and the probe.
      for (int tick = 0; tick < 6; ++tick) {
        const auto found = reader->find_meeting_window(t.windows->now() + 1s);
        for (auto kind : kinds) {
          const auto windows = of_kind(found, kind);
          if (windows.empty()) continue;
          (void)reader->read_speaker_tree(kind, windows, {48, 4000, 200, t.windows->now() + 1s}, false);
          (void)reader->window_at(0, 2);
          (void)reader->read_speaker_tree(kind, windows, {48, 4000, 200, t.windows->now() + 1s}, false);
          for (const auto& w : windows) (void)reader->call_control_state(w.window, t.windows->now() + 100ms);
        }
        // From the third tick on, the failures have had their turn: a steady state.
        if (tick == 3) held = t.fake->live();
        if (tick > 3) {
          // Fewer held objects are fine, since a failure may make the reader drop some. Growth is
          // what would show a reference lost on each tick.
          EXPECT_LE(t.fake->live(), held) << "tick " << tick;
        }
      }
    }
    EXPECT_EQ(t.fake->live(), 0) << "objects of the fake still held";
    EXPECT_EQ(t.fake->stale_calls(), 0) << "calls on objects already released";
    // Proves that the call to be failed was made at all. A case whose call never happens would
    // otherwise pass without testing anything.
    EXPECT_GT(t.fake->calls(c.call), 0);
  }
}

// Windows leave mid-walk: every element of the old tree answers "not available" from then on.
TEST(UiaOverCom, AnElementGoneMidWalkLeavesNoReferenceHeld) {
  for (FakeCall during : {FakeCall::ArrayItem, FakeCall::BuildUpdatedCache, FakeCall::CachedChildren}) {
    // The counts move the moment of the change through the walk: 1 is at its start, while 400 is
    // more than the gallery's 303 elements.
    for (int after : {1, 5, 40, 400}) {
      Twins t(machine_of({window(11, 20, "Zoom Meeting", testing::zoom_gallery_json(75))}));
      {
        auto reader = t.open_com();
        const auto found = reader->find_meeting_window(t.windows->now() + 1s);
        ASSERT_EQ(found.size(), 1u);
        // Armed after the search, so the count runs over the reads alone. The new tree sits behind
        // the same handle 11, which keeps the candidate in "found" usable for all three ticks.
        t.fake->change_after(during, after, 11, node(testing::zoom_meeting_json("Bob")));
        for (int tick = 0; tick < 3; ++tick) {
          auto read = reader->read_speaker_tree(st::MeetingAppKind::Zoom, found, {24, 4000, 200, t.windows->now() + 1s}, false);
          // Only the first tick asks for an element to be remembered, so the later ticks may start
          // from one that belonged to the old tree. What the reads return is left unchecked: this
          // test is about references.
          if (tick == 0) (void)reader->window_at(0, 3);
        }
      }
      EXPECT_EQ(t.fake->live(), 0) << "after " << after;
      EXPECT_EQ(t.fake->stale_calls(), 0) << "after " << after;
    }
  }
}

// A provider whose texts run past what one cached subtree keeps (32 MB): the subtree call gives
// up as on a time-out and holds nothing, and the reader reads that window one element at a time,
// with the answers it gives over the stand-in.
TEST(UiaOverCom, TextsPastTheRoomOfOneSubtreeAreReadOneByOne) {
  auto tree = SimNode::make(50032, "Zoom Meeting");
  auto pane = SimNode::make(50033);
  // 43 elements of six texts of 65,536 units each: a little past 2^24 units.
  for (int i = 0; i < 43; ++i) {
    auto text = SimNode::make(50020);
    for (auto& t : text->texts) t = std::u16string(65536, u'x');
    // The label takes 9 units and the filler 65,536 - 9, so the name is as long as the other
    // texts. The letter changes with i, so neighbouring elements have different names.
    text->texts[0] = u"Talking: " + std::u16string(65536 - 9, char16_t(u'a' + i % 26));
    pane->children.push_back(std::move(text));
  }
  tree->children.push_back(pane);
  Twins t(machine_of({}));
  // Both SimUia objects and the fake are given the same nodes, so the later edits of the pane's
  // children are made on one shared tree.
  for (auto* sim : {t.sim.get(), t.windows.get()}) sim->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, tree});
  t.fake->show(11, tree);
  {
    namespace com = uia::windows::com;
    auto automation = uia::windows::automation_over(t.fake->create());
    auto view = automation->control_view_condition();
    auto request = automation->create_cache_request();
    ASSERT_TRUE(view && *view && request && *request);
    // The control type and six texts: these are the texts that fill the room, so all six have to
    // be requested for the sum above to hold.
    for (auto id : {uia::PropertyId::ControlType, uia::PropertyId::Name, uia::PropertyId::AutomationId,
                    uia::PropertyId::ClassName, uia::PropertyId::LocalizedControlType, uia::PropertyId::HelpText,
                    uia::PropertyId::FrameworkId}) {
      ASSERT_FALSE((*request)->add_property(id).failed());
    }
    ASSERT_FALSE((*request)->set_tree_filter(*view).failed());
    ASSERT_FALSE((*request)->set_tree_scope(uia::TreeScope::Subtree).failed());
    auto window = automation->element_from_handle_build_cache(11, **request);
    ASSERT_TRUE(window && *window);
    // The limit of 100,000 is far above the 45 elements of the window, so the refusal comes from
    // the size of the texts and not from their number.
    auto subtree = (*window)->build_cached_subtree(**request, 100000);
    ASSERT_FALSE(subtree.has_value());
    EXPECT_EQ(subtree.error(), uia::hr::timeout);
    // Within the room, the same window less one element's texts is cached whole.
    pane->children.pop_back();
    t.fake->show(11, tree);
    window = automation->element_from_handle_build_cache(11, **request);
    ASSERT_TRUE(window && *window);
    subtree = (*window)->build_cached_subtree(**request, 100000);
    ASSERT_TRUE(subtree && *subtree);
    // The window, the pane and the 42 texts that are left.
    EXPECT_EQ((*subtree)->nodes().size(), 44u);
    // Puts a 43rd element back, so the reader in the second half meets a tree that is again too
    // large for one subtree.
    pane->children.push_back(SimNode::make(50020));
    for (auto& text : pane->children.back()->texts) text = std::u16string(65536, u'y');
    t.fake->show(11, tree);
  }
  // The automation object, the view, the request and the elements were all local to the block
  // above. This also covers the refused subtree, which must not keep what it had already
  // collected.
  EXPECT_EQ(t.fake->live(), 0);
  {
    auto sim = t.open_sim();
    auto com = t.open_com();
    ASSERT_TRUE(sim && com);
    const auto windows = com->find_meeting_window(t.windows->now() + 1s);
    expect_same_windows(windows, sim->find_meeting_window(t.sim->now() + 1s));
    ASSERT_EQ(windows.size(), 1u);
    const st::TreeReadLimits limits{24, 4000, 200, t.sim->now() + 1s};
    // Repeated so that reads after the first refusal are compared as well, not only the one that
    // runs into it.
    for (int read = 0; read < 3; ++read) {
      SCOPED_TRACE(read);
      expect_same_read(com->read_speaker_tree(st::MeetingAppKind::Zoom, windows, limits, false),
                       sim->read_speaker_tree(st::MeetingAppKind::Zoom, windows, limits, false));
    }
  }
  EXPECT_EQ(t.fake->live(), 0);
  EXPECT_EQ(t.fake->stale_calls(), 0);
}

// The fake reuses what is given back, so a call after the last release lands on a live object
// rather than a freed one: it is counted instead.
TEST(UiaOverCom, TheFakeCountsCallsAfterTheLastRelease) {
  namespace com = uia::windows::com;
  // Raw pointers and a fake of its own, without the reader or its wrappers, so that each release
  // happens exactly where the test puts it.
  FakeUia fake;
  fake.show(11, node(testing::zoom_gallery_json(1)));
  com::IUIAutomation* a = fake.create();
  com::IUIAutomationCacheRequest* request = nullptr;
  ASSERT_EQ(com::call(a, &com::IUIAutomationVtbl::CreateCacheRequest, &request), S_OK);
  com::IUIAutomationElement* e = nullptr;
  ASSERT_EQ(com::call(a, &com::IUIAutomationVtbl::ElementFromHandleBuildCache, reinterpret_cast<com::UIA_HWND>(11),
                      request, &e),
            S_OK);
  ASSERT_NE(e, nullptr);
  // This gives back the only reference to the element. The pointer e is kept to make the two late
  // calls below.
  com::release(e);
  EXPECT_EQ(fake.stale_calls(), 0);
  int type = 0;
  (void)com::call(e, &com::IUIAutomationElementVtbl::get_CachedControlType, &type);
  com::release(e);
  // The property call and the second release each count once. The result of the property call is
  // ignored, because only the counting matters here.
  EXPECT_EQ(fake.stale_calls(), 2);
  // The element handed out next may be the same object: it answers as a new one.
  com::IUIAutomationElement* again = nullptr;
  ASSERT_EQ(com::call(a, &com::IUIAutomationVtbl::ElementFromHandleBuildCache, reinterpret_cast<com::UIA_HWND>(11),
                      request, &again),
            S_OK);
  EXPECT_EQ(com::call(again, &com::IUIAutomationElementVtbl::get_CachedControlType, &type), S_OK);
  // 50032 is the control type of a window, so the object handed out after the late calls answers
  // for the window and not as something already released.
  EXPECT_EQ(type, 50032);
  com::release(again);
  com::release(request);
  com::release(a);
  EXPECT_EQ(fake.live(), 0);
  // Still the two from above: the releases just made were each owed and add nothing.
  EXPECT_EQ(fake.stale_calls(), 2);
}

TEST(UiaOverCom, OpeningFailuresUndoWhatWasMade) {
  struct Case {
    const char* what;
    FakeCall call;
    HRESULT code;
    const char* line;
  };
  // The first four failures take the whole reader away, and the line says UI Automation is not
  // available. The last one is reported as the loss of the call-control lookup alone. Each line
  // carries the injected code in hexadecimal.
  const Case cases[] = {
      {"no cache request", FakeCall::CreateCacheRequest, E_ACCESSDENIED, "speaker tags: UI Automation is not available: HRESULT 0x80070005"},
      {"a property refused", FakeCall::AddProperty, E_INVALIDARG, "speaker tags: UI Automation is not available: HRESULT 0x80070057"},
      {"a scope refused", FakeCall::PutTreeScope, uia_e_timeout, "speaker tags: UI Automation is not available: HRESULT 0x80131505"},
      {"no view", FakeCall::ViewCondition, E_OUTOFMEMORY, "speaker tags: UI Automation is not available: HRESULT 0x8007000E"},
      {"no call-control lookup", FakeCall::CreateCondition, E_ACCESSDENIED, "speaker tags: no call-control lookup: HRESULT 0x80070005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Twins t(three_apps());
    testing::LogCapture logs;
    // Set before opening, as the calls in question are made while the reader is built.
    t.fake->fail(c.call, c.code);
    auto reader = t.open_com();
    EXPECT_EQ(logs.count(c.line), 1u);
    // Good for both outcomes: resetting an empty pointer does nothing, and a reader that was
    // opened gives back its objects before they are counted.
    reader.reset();
    EXPECT_EQ(t.fake->live(), 0);
    EXPECT_EQ(t.windows->com_uninitializations(), t.windows->com_initializations());
  }
  // Without IUIAutomation2 the defaults stand and the reader reads all the same.
  Twins t(three_apps());
  // Has to be switched off before open_com(), because the reader obtains its automation object
  // while it is opened.
  t.com->with_automation2 = false;
  {
    auto reader = t.open_com();
    ASSERT_TRUE(reader);
    const auto found = reader->find_meeting_window(t.windows->now() + 1s);
    auto read = reader->read_speaker_tree(st::MeetingAppKind::Zoom, of_kind(found, st::MeetingAppKind::Zoom),
                                          {24, 4000, 200, t.windows->now() + 1s}, false);
    EXPECT_EQ(read.roots.size(), 1u);
    // With no IUIAutomation2 there is nothing to set the time-outs on, so none may have been
    // recorded although the read succeeded.
    EXPECT_TRUE(t.fake->transaction_timeouts().empty());
  }
  EXPECT_EQ(t.fake->live(), 0);
}

// The dump writes what it reads through the same interface: the same files over the fake.
TEST(UiaOverCom, TheDumpWritesTheTreesItReads) {
  Twins t(three_apps());
  testing::WideTempDir dir;
  // One fixed time for both dumps. The file names and the capture time in the files are made from
  // it, and a real clock could make them differ.
  const UtcTime at{};
  const auto dump = [&](std::shared_ptr<uia::WindowSystem> sys, std::shared_ptr<SimUia> clock, const char* name) {
    auto opener = capture::make_speaker_tags_opener(std::move(sys), t.audio, nullptr, 1);
    // The sleep does nothing, so the wait for the browser costs no time here.
    st::SpeakerTagsDumpDeps deps{[at] { return at; }, [clock] { return clock->now(); }, [](std::chrono::milliseconds) {}};
    return st::write_speaker_tags_dump(dir.path / name, *opener, deps);
  };
  const auto want = dump(t.sim, t.sim, "sim");
  const auto got = dump(t.com, t.windows, "com");
  ASSERT_EQ(got.size(), want.size());
  // One file each for Zoom, Teams and Chrome at the least, so the comparison below cannot pass on
  // nothing.
  ASSERT_GE(want.size(), 3u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::ifstream a(got[i], std::ios::binary), b(want[i], std::ios::binary);
    const std::string ga((std::istreambuf_iterator<char>(a)), {}), wb((std::istreambuf_iterator<char>(b)), {});
    // Compared byte by byte, so key order, indentation and encoding have to agree along with the
    // trees.
    EXPECT_EQ(ga, wb) << got[i].filename().string();
    EXPECT_EQ(got[i].filename(), want[i].filename());
  }
  EXPECT_EQ(t.fake->live(), 0);
}

// CoCreateInstance(CUIAutomation8) as the program does it: wine has no such class. The reader
// says so, and the recording's reader loop goes on without it.
TEST(UiaOnWindows, WithoutUiAutomationTheRecordingGoesOn) {
  auto sys = uia::windows::make_windows_uia();
  auto audio = std::make_shared<pa::sim::SimAudioSystem>();
  audio->set_own_pid(1000);
  auto opener = capture::make_speaker_tags_opener(sys, audio, nullptr, 0);
  testing::LogCapture logs;
  st::SpeakerReaderDeps d;
  d.reader = st::open_speaker_reader(*opener);
  // A null reader is how the failure to open is told. On a system that has UI Automation the rest
  // does not apply and the test is skipped, but under wine a reader would contradict what the test
  // rests on.
  if (d.reader) {
    ASSERT_FALSE(testing::under_wine()) << "wine gave a CUIAutomation8";
    // A real Windows: the reader finds its windows (none of a meeting application here).
    (void)d.reader->find_meeting_window(std::chrono::steady_clock::now() + 1s);
    GTEST_SKIP() << "UI Automation is there on this system; the missing-class path needs wine";
  }
  // 0x80040154 is the COM code for a class that is not registered.
  EXPECT_EQ(logs.count("speaker tags: UI Automation is not available: HRESULT 0x80040154"), 1u);
  EXPECT_EQ(logs.count("speaker tags: the meeting app cannot be read on this system; nothing is read"), 1u);
  auto t0 = std::chrono::steady_clock::now();
  // The clock lambdas hold t0 and session by reference. Both are declared before the loop and so
  // are destroyed after it.
  double session = 0;
  d.session_clock = [&session] { return session; };
  d.now = [&t0, &session] { return t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(session)); };
  d.enabled = [] { return true; };
  d.guesses = [] { return false; };
  d.shared = std::make_shared<st::SpeakerReaderShared>();
  // The loop is handed a null reader and has to accept it: its ticks are still counted and nothing
  // is read.
  st::SpeakerReaderLoop loop(std::move(d));
  for (int i = 1; i <= 6; ++i) {
    session = 0.5 * i;
    loop.tick();
  }
  EXPECT_EQ(loop.counters().ticks, 6u);
  EXPECT_EQ(loop.counters().read, 0u);
  EXPECT_TRUE(loop.stop(3.0).empty());
}

TEST(UiaOnWindows, TheThreadsComAndTheWindowCalls) {
  auto sys = uia::windows::make_windows_uia();
  // The calling thread's apartment: multithreaded, once or again; balanced by the caller.
  ASSERT_FALSE(sys->com_initialize_multithreaded().failed());
  // A second start on the same thread answers S_FALSE, which is a success and counts as one more
  // start. That is why two calls to com_uninitialize() follow.
  EXPECT_FALSE(sys->com_initialize_multithreaded().failed());
  sys->com_uninitialize();
  sys->com_uninitialize();
  EXPECT_FALSE(sys->lower_thread_priority().failed());
  // The thread belongs to the test runner, so its priority is put back for the tests that come
  // after.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  std::vector<uia::WindowHandle> seen;
  EXPECT_FALSE(sys->enum_windows([&](uia::WindowHandle h) {
    seen.push_back(h);
    return false;  // stopping is not a failure
  }).failed());
  // Stopping at the first window leaves one handle, or none where the system has no top-level
  // window.
  EXPECT_LE(seen.size(), 1u);
  // Filled beforehand, so the check shows that a failed read clears the text and does not leave
  // the earlier one standing.
  std::u16string text = u"left over";
  EXPECT_LE(sys->window_text(0, text, 512), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(sys->window_process_id(0), 0u);
  EXPECT_FALSE(sys->is_window_visible(0));
}

TEST(UiaOnWindows, AWindowsTitleAndClassAreReadWithinTheRoomGiven) {
  // A message-only window of this process: it needs no desktop.
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VornuUiaTitleTest";
  ASSERT_NE(RegisterClassW(&wc), 0) << GetLastError();
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Meeting \u5C71 with Ann", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr) << GetLastError();
  auto sys = uia::windows::make_windows_uia();
  const auto h = static_cast<uia::WindowHandle>(reinterpret_cast<std::uintptr_t>(w));
  std::u16string text = u"left over";
  // Eight units for "Meeting ", one for the character U+5C71 and nine for " with Ann" make 18.
  EXPECT_EQ(sys->window_text(h, text, 512), 18);
  EXPECT_EQ(text, u"Meeting \u5C71 with Ann");
  // As GetWindowTextW: room for the terminator too.
  EXPECT_EQ(sys->window_text(h, text, 8), 7);
  EXPECT_EQ(text, u"Meeting");
  EXPECT_EQ(sys->class_name(h, text, 512), 17);
  EXPECT_EQ(text, u"VornuUiaTitleTest");
  // With no room at all the length is 0 and the class name from the previous call must be gone.
  EXPECT_EQ(sys->window_text(h, text, 0), 0);
  EXPECT_TRUE(text.empty());
  // The window goes first, because a class cannot be unregistered while a window of it still
  // exists.
  DestroyWindow(w);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

}  // namespace
}  // namespace vornu
