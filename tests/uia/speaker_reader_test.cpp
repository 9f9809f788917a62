#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/windows/active_speaker.hpp"
#include "core/base/text.hpp"
#include "core/speaker_tags/reader.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "support/log_capture.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
namespace pa = platform::audio;
namespace st = speaker_tags;
using uia::sim::SimNode;
using uia::sim::SimUia;
using namespace std::chrono_literals;
using Runs = std::vector<SpeakerEvent>;

std::shared_ptr<SimNode> node(const std::string& json) {
  auto n = uia::sim::node_from_json(nlohmann::json::parse(json));
  EXPECT_TRUE(n.has_value());
  return n ? *n : SimNode::make(50033);
}

// A Zoom gallery four levels below the window, with the talking label on one tile.
std::shared_ptr<SimNode> zoom_gallery(const std::string& talking) {
  return node(R"j({"controlType": "Window", "name": "Zoom Meeting", "children": [
    {"controlType": "Pane", "children": [{"controlType": "Pane", "children": [{"controlType": "Pane", "children": [
      {"controlType": "Group", "children": [
        {"controlType": "Text", "name": "Ann"}, {"controlType": "Text", "name": "Talking: )j" + talking + R"j("}]},
      {"controlType": "Group", "children": [{"controlType": "Text", "name": "Bob"}]}]}]}]},
    {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Text", "name": "talking: Mallory"}]}]})j");
}

struct Meeting {
  std::shared_ptr<SimUia> uia = std::make_shared<SimUia>();
  std::shared_ptr<pa::sim::SimAudioSystem> audio = std::make_shared<pa::sim::SimAudioSystem>();
  std::shared_ptr<st::SpeakerReaderShared> shared = std::make_shared<st::SpeakerReaderShared>();
  bool enabled = true;

  Meeting() {
    audio->set_own_pid(1000);
    audio->set_processes({{u"Zoom.exe", 20, 4}, {u"ms-teams.exe", 50, 4}});
  }
  double session_time() { return std::chrono::duration<double>(uia->now() - uia->start()).count(); }
  st::SpeakerReaderLoop loop(bool with_reader = true) {
    st::SpeakerReaderDeps d;
    if (with_reader) {
      auto opener = capture::make_speaker_tags_opener(uia, audio, nullptr, 0);
      d.reader = st::open_speaker_reader(*opener);
    }
    d.session_clock = [this] { return session_time(); };
    d.now = [this] { return uia->now(); };
    d.enabled = [this] { return enabled; };
    d.guesses = [] { return false; };
    d.shared = shared;
    return st::SpeakerReaderLoop(std::move(d));
  }
  void run(st::SpeakerReaderLoop& loop, double until) {
    while (session_time() + 0.5 <= until + 1e-9) {
      uia->advance(500ms);
      loop.tick();
    }
  }
};

TEST(SpeakerReader, ScriptedSpeakersBecomeRuns) {
  Meeting m;
  m.uia->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, zoom_gallery("Ann")});
  m.uia->change_tree_at(m.uia->start() + 10s, 11, zoom_gallery("Bob"));
  m.uia->change_tree_at(m.uia->start() + 20s, 11, nullptr);  // the meeting window closes
  auto loop = m.loop();
  m.run(loop, 9.5);
  // While Ann speaks, the reader remembers the gallery and reads only that.
  EXPECT_TRUE(loop.remembering());
  EXPECT_GT(loop.counters().focused, 0u);
  EXPECT_EQ(st::session_state_snapshot(*m.shared), (Runs{{0.5, 10.0, "Ann"}}));  // provisionally closed
  m.run(loop, 30.0);
  EXPECT_EQ(loop.stop(30.0), (Runs{{0.5, 10.0, "Ann"}, {10.0, 20.0, "Bob"}}));
  const auto stats = st::speaker_reader_snapshot(*m.shared);
  EXPECT_EQ(stats.counters.ticks, 60u);
  EXPECT_EQ(stats.runs, 2u);
  EXPECT_EQ(stats.counters.apps, std::set<std::string>{"zoom"});
  EXPECT_EQ(stats.named, 39u);
  EXPECT_EQ(stats.counters.read, 39u);
}

// UI Automation's texts are UTF-16 that may hold unpaired surrogates; the runs, which reach
// "session.json" and the finish, carry U+FFFD for each and stay valid UTF-8.
TEST(SpeakerReader, UnpairedSurrogatesInASpeakersNameBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::u16string label;
    std::string name;
  };
  const Case cases[] = {
      {"a lone high surrogate", std::u16string(u"Talking: Ann ") + char16_t(0xD83D) + u" Lee", "Ann \xEF\xBF\xBD Lee"},
      {"a lone low surrogate last", std::u16string(u"Talking: Bob") + char16_t(0xDE00), "Bob\xEF\xBF\xBD"},
      {"two high surrogates", std::u16string(u"Talking: Cy") + char16_t(0xD800) + char16_t(0xD800) + u"d",
       "Cy\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Meeting m;
    auto tree = zoom_gallery("X");
    // The talking label is the second text of the first tile.
    auto label = tree->children[0]->children[0]->children[0]->children[0]->children[1];
    label->set(uia::sim::Text::Name, c.label);
    m.uia->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, tree});
    auto loop = m.loop();
    m.run(loop, 3.0);
    const auto runs = loop.stop(3.0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].name, c.name);
    EXPECT_TRUE(text::utf8_valid(runs[0].name));
    EXPECT_NO_THROW((void)nlohmann::json(runs[0].name).dump());
  }
}

TEST(SpeakerReader, TeamsWindowsCountOnlyInACall) {
  Meeting m;
  m.uia->add_window({12, 50, u"Meeting with Ann | Microsoft Teams", u"", true, node(R"j({"controlType": "Window", "children": [
    {"controlType": "Group", "name": "Ann Lee, speaking"}]})j")});
  auto loop = m.loop();
  m.run(loop, 2.0);
  EXPECT_EQ(loop.counters().read, 0u);  // no hang-up control: not a call
  m.uia->set_tree(12, node(R"j({"controlType": "Window", "children": [
    {"controlType": "Group", "name": "Ann Lee, speaking"}, {"controlType": "Button", "name": "Leave"}]})j"));
  m.run(loop, 10.0);  // the idle search comes round again
  EXPECT_GT(loop.counters().read, 0u);
  const auto runs = loop.stop(10.0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "Ann Lee");
  EXPECT_EQ(runs[0].end, 10.0);
}

TEST(SpeakerReader, BudgetSettingAndNoReader) {
  {
    // Every call costs 20 ms of the 100 ms budget: ticks that overspend are followed by rests.
    Meeting m;
    m.uia->add_window({11, 20, u"Zoom Meeting", u"", true, zoom_gallery("Ann")});
    m.uia->set_call_cost(20ms);
    auto loop = m.loop();
    m.run(loop, 20.0);
    EXPECT_GT(loop.counters().rested, 0u);
    EXPECT_GT(loop.counters().read, 0u);
  }
  {
    // Speaker tags turned off: no reads and no samples; the open run waits for the flush.
    Meeting m;
    m.uia->add_window({11, 20, u"Zoom Meeting", u"", true, zoom_gallery("Ann")});
    auto loop = m.loop();
    m.run(loop, 3.0);
    m.enabled = false;
    const auto samples = loop.runs().samples;
    m.run(loop, 8.0);
    EXPECT_EQ(loop.runs().samples, samples);
    EXPECT_FALSE(loop.remembering());
    EXPECT_EQ(loop.stop(8.0), (Runs{{0.5, 3.5, "Ann"}}));
  }
  {
    Meeting m;
    m.uia->set_fault(uia::sim::Call::CreateAutomation, {uia::sim::Fault::Kind::Fail, uia::hr::no_interface});
    testing::LogCapture logs;
    auto loop = m.loop();
    EXPECT_EQ(logs.count("speaker tags: the meeting app cannot be read on this system; nothing is read"), 1u);
    m.run(loop, 2.0);
    EXPECT_EQ(st::speaker_reader_snapshot(*m.shared).counters.ticks, 4u);
    EXPECT_TRUE(loop.stop(2.0).empty());
  }
}

}  // namespace
}  // namespace vornu

namespace vornu {
namespace {

// The wait is scripted on the simulated clock: no thread, no real time.
TEST(SpeakerReader, LoopTicksUntilStoppedOrAbandoned) {
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending);
    Meeting m;
    m.uia->add_window({11, 20, u"Zoom Meeting", u"", true, zoom_gallery("Ann")});
    auto loop = m.loop();
    std::vector<double> ticks_at;
    std::optional<Runs> replied;
    int waits = 0;
    loop.run([&](st::ReaderClock::time_point until) -> st::StopWaitResult {
      ++waits;
      if (ending == 2 && waits == 1) return st::SpeakerStopRequest{2.0, nullptr};  // already waiting
      if (m.session_time() >= 5.0) {
        if (ending == 0) return st::SpeakerStopRequest{5.2, [&](Runs r) { replied = std::move(r); }};
        return st::StopChannelClosed{};
      }
      if (waits == 4) m.uia->advance(2s);  // the thread was held up: missed ticks are not made up
      if (m.uia->now() < until) m.uia->advance(until - m.uia->now());
      ticks_at.push_back(m.session_time());
      return std::monostate{};
    });
    if (ending == 2) {
      EXPECT_EQ(st::speaker_reader_snapshot(*m.shared).counters.ticks, 0u);
      continue;
    }
    ASSERT_GE(ticks_at.size(), 5u);
    EXPECT_EQ(ticks_at[0], 0.5);
    EXPECT_EQ(ticks_at[2], 1.5);
    EXPECT_EQ(ticks_at[3], 3.5);  // 2.0 was due; the wait ran to 3.5 and the next tick is 0.5 on
    EXPECT_EQ(ticks_at[4], 4.0);
    // The 2 s without a sighting split Ann's run; last seen at 5.0, the run ends at the stop
    // time, or a tick later when the channel closed.
    const Runs want{{0.5, 2.0, "Ann"}, {3.5, ending == 0 ? 5.2 : 5.5, "Ann"}};
    if (ending == 0) {
      ASSERT_TRUE(replied);
      EXPECT_EQ(*replied, want);
    }
    EXPECT_EQ(st::session_state_snapshot(*m.shared), want);
    EXPECT_EQ(st::speaker_reader_snapshot(*m.shared).runs, 2u);
  }
}

}  // namespace
}  // namespace vornu

namespace vornu {
namespace {

TEST(SpeakerReader, ScriptedWindowsFromJson) {
  // The fixture format stands for a window's tree; a change and the window's end are scripted.
  auto sim = SimUia::from_json(nlohmann::json::parse(R"j({
    "foreground": 11,
    "windows": [
      {"handle": 11, "pid": 20, "title": "Zoom Meeting", "class": "ZPContentViewWndClass",
       "tree": {"app": "zoom", "synthetic": true, "expectActive": "Ann", "root": {"controlType": "Application",
         "children": [{"controlType": "Window", "children": [{"controlType": "Text", "name": "Talking: Ann"}]}]}},
       "changes": [{"at": 3.0, "tree": {"controlType": "Window", "children": [
         {"controlType": "Text", "name": "Talking: Bob"}]}}],
       "vanishAt": 6.0},
      {"handle": 12, "pid": 20, "title": "Zoom Meeting 2", "class": "ZPContentViewWndClass"},
      {"handle": 13, "pid": 20, "title": "Zoom Meeting 3", "class": "ZPContentViewWndClass"},
      {"handle": 14, "pid": 20, "title": "Zoom Meeting 4", "class": "ZPContentViewWndClass"}
    ]})j"));
  ASSERT_TRUE(sim) << sim.error();
  Meeting m;
  m.uia = *sim;
  auto loop = m.loop();
  m.run(loop, 10.0);
  EXPECT_EQ(loop.stop(10.0), (Runs{{0.5, 3.0, "Ann"}, {3.0, 6.0, "Bob"}}));
  EXPECT_FALSE(SimUia::from_json(nlohmann::json::parse(R"j({"windows": [{"handle": 1}]})j")));

  // Four meeting windows of one process: the first three form its group.
  std::vector<st::WindowCandidate> four(4);
  for (std::size_t i = 0; i < four.size(); ++i) {
    four[i].pid = 20;
    four[i].window = i + 1;
    four[i].kind = st::MeetingAppKind::Zoom;
  }
  four.push_back({"", "", 9, 30, false, false, st::MeetingAppKind::Teams});
  const auto groups = st::group_windows_by_process(four, 3);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].windows.size(), 3u);
  EXPECT_EQ(groups[0].windows.back().window, 3u);
  EXPECT_EQ(groups[1].kind, st::MeetingAppKind::Teams);
}

}  // namespace
}  // namespace vornu
