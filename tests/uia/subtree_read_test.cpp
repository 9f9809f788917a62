// A reader that reads each tree a cached subtree at a time must see what one reading element by
// element sees: the same trees, rows, pins, truncation and failures, and from them the same runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/windows/active_speaker.hpp"
#include "core/speaker_tags/element_json.hpp"
#include "core/speaker_tags/reader.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "speaker_tags/fixture_trees.hpp"
#include "support/speaker_reads.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
namespace pa = platform::audio;
namespace st = speaker_tags;
using testing::expect_same_read;
using uia::sim::Call;
using uia::sim::Fault;
using uia::sim::SimUia;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_of(const st::UiaElement& e) {
  std::size_t n = 1;
  for (const auto& c : e.children) n += count_of(c);
  return n;
}

// A window's first tree, then each of `trees` a second after the one before, then gone.
json window_of(std::uint64_t handle, const std::vector<json>& trees) {
  json w = {{"handle", handle}, {"pid", 20}, {"title", "Zoom Meeting"}, {"class", "ZPContentViewWndClass"},
            {"tree", trees.front()}, {"changes", json::array()}};
  for (std::size_t i = 1; i < trees.size(); ++i) w["changes"].push_back({{"at", double(i)}, {"tree", trees[i]}});
  w["vanishAt"] = double(trees.size());
  return w;
}

// The same machine twice: on one the reader may cache subtrees, on the other every such request fails.
struct Twins {
  std::shared_ptr<SimUia> subtrees;
  std::shared_ptr<SimUia> one_by_one;
  std::shared_ptr<pa::sim::SimAudioSystem> audio = std::make_shared<pa::sim::SimAudioSystem>();

  explicit Twins(const json& machine) {
    subtrees = *SimUia::from_json(machine);
    one_by_one = *SimUia::from_json(machine);
    one_by_one->set_fault(Call::BuildCachedSubtree, {Fault::Kind::Fail, uia::hr::timeout});
    audio->set_own_pid(1000);
    audio->set_processes({{u"Zoom.exe", 20, 4}});
  }
  std::unique_ptr<st::MeetingAppReader> open(const std::shared_ptr<SimUia>& sim) {
    return capture::make_speaker_tags_opener(sim, audio, nullptr, 0)->open_reader();
  }
  void advance(std::chrono::nanoseconds d) {
    subtrees->advance(d);
    one_by_one->advance(d);
  }
};

json fixture_window(std::string_view fixture) {
  const json f = json::parse(fixture);
  return f.at("root").at("children").at(0);
}

// A gallery of tiles under rows, one tile talking, as the speaker's name moves from tile to tile.
json gallery(int tiles, int talking) {
  json rows = json::array();
  for (int r = 0; r * 50 < tiles; ++r) {
    json row = {{"controlType", "Pane"}, {"children", json::array()}};
    for (int i = r * 50; i < std::min(tiles, r * 50 + 50); ++i) {
      json tile = {{"controlType", "Group"},
                   {"children",
                    {{{"controlType", "Text"}, {"name", "Person " + std::to_string(i)}},
                     {{"controlType", "Image"}, {"name", "Muted"}}}}};
      if (i == talking) tile["children"].push_back({{"controlType", "Text"}, {"name", "Talking: Person " + std::to_string(i)}});
      row["children"].push_back(tile);
    }
    rows.push_back(row);
  }
  return {{"controlType", "Window"},
          {"name", "Zoom Meeting"},
          {"children", {{{"controlType", "Pane"}, {"children", {{{"controlType", "Pane"}, {"children", rows}}}}}}}};
}

TEST(SubtreeRead, ReadsWhatOneByOneReadsAsTheTreeChanges) {
  // The fixture trees of each application in turn, with trees of other shapes between them:
  // a chain deeper than Zoom's limit, more elements than any read takes, and a Meet window with
  // a page that is not Meet.
  std::map<std::string, std::vector<json>> by_app;
  for (const auto& f : st::testing::fixture_trees()) {
    by_app[json::parse(f.json).at("app").get<std::string>()].push_back(fixture_window(f.json));
  }
  json deep = {{"controlType", "Window"}, {"children", json::array()}};
  json* at = &deep;
  for (int i = 0; i < 30; ++i) {
    (*at)["children"].push_back({{"controlType", "Pane"}, {"name", "level " + std::to_string(i)}, {"children", json::array()}});
    at = &(*at)["children"][0];
  }
  (*at)["children"].push_back({{"controlType", "Text"}, {"name", "Talking: Ann"}});
  json wide = {{"controlType", "Window"}, {"children", json::array()}};
  for (int g = 0; g < 220; ++g) {
    json group = {{"controlType", "Group"}, {"name", "tile " + std::to_string(g)}, {"children", json::array()}};
    for (int t = 0; t < 20; ++t) group["children"].push_back({{"controlType", "Text"}, {"name", "Person " + std::to_string(t)}});
    wide["children"].push_back(group);
  }
  const json meet = json::parse(R"j({"controlType": "Window", "children": [{"controlType": "Pane", "children": [
    {"controlType": "Document", "frameworkId": "Chrome", "url": "https://meet.google.com/abc-defg-hij", "children": [
      {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Ann"}]},
      {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Text", "name": "Bob, speaking"}]}]},
    {"controlType": "Document", "frameworkId": "Chrome", "url": "https://example.com/"}]}]})j");
  struct Case {
    std::string app;
    st::MeetingAppKind kind;
    std::vector<json> extra;
  };
  const Case cases[] = {{"zoom", st::MeetingAppKind::Zoom, {deep, gallery(160, 7), wide}},
                        {"teams", st::MeetingAppKind::Teams, {wide, deep, gallery(160, 7)}},
                        {"meet", st::MeetingAppKind::Browser, {meet}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    std::vector<json> trees = by_app.at(c.app);
    ASSERT_FALSE(trees.empty());
    for (const auto& e : c.extra) {
      trees.push_back(e);
      trees.push_back(trees.front());
    }
    Twins m(json{{"windows", json::array({window_of(11, trees)})}});
    auto fast = m.open(m.subtrees);
    auto slow = m.open(m.one_by_one);
    ASSERT_TRUE(fast && slow);
    const st::WindowCandidate window{"Meeting", "", 11, 20, true, false, c.kind};
    const auto limits = [&] {
      return st::TreeReadLimits{c.kind == st::MeetingAppKind::Zoom ? 24u : 48u, 4000, 200, m.subtrees->now() + 200ms};
    };
    // Four reads of every tree: whole, whole again, from a remembered element, and once more,
    // the tree changing in the middle of the last read of each.
    st::SpeakerTreeRead fast_out;
    st::SpeakerTreeRead slow_out;
    bool fits = false;  // every read of the tree so far stayed within the limits
    for (std::size_t step = 0; step < trees.size() * 4 + 2; ++step) {
      SCOPED_TRACE(step);
      const int texts_before = m.subtrees->calls(Call::CachedText);
      fast->read_speaker_tree_into(c.kind, {window}, limits(), false, fast_out);
      slow->read_speaker_tree_into(c.kind, {window}, limits(), false, slow_out);
      expect_same_read(fast_out, slow_out);
      if (step % 4 == 0) fits = true;
      if (step % 4 != 0 && fits && !fast_out.roots.empty() && count_of(fast_out.roots[0]) > 20) {
        // The same tree read within the limits before: read from a subtree, no texts one by one beyond the roots'.
        EXPECT_LT(m.subtrees->calls(Call::CachedText) - texts_before, 7 * int(fast_out.roots.size()));
      }
      fits = fits && fast_out.truncated == 0 && !fast_out.failed;
      switch (step % 4) {
        case 1:
          if (!fast_out.roots.empty()) {
            const std::size_t index = count_of(fast_out.roots[0]) / 3;
            EXPECT_EQ(fast->window_at(0, index), slow->window_at(0, index));
          }
          break;
        case 2:
          fast->clear_reader_cache();
          slow->clear_reader_cache();
          break;
        case 3:
          m.advance(1s);
          break;
      }
    }
    EXPECT_GT(m.subtrees->calls(Call::BuildCachedSubtree), int(trees.size()));
    fast.reset();
    slow.reset();
    EXPECT_EQ(m.subtrees->live_elements(), 0);
    EXPECT_EQ(m.one_by_one->live_elements(), 0);
  }
}

TEST(SubtreeRead, TheLoopMakesTheSameRunsEitherWay) {
  std::vector<json> trees;
  for (int talking : {3, 3, 3, 40, 40, 120, 7, 7}) trees.push_back(gallery(160, talking));
  trees.push_back({{"controlType", "Window"}, {"name", "Zoom Meeting"}});  // nobody shown
  Twins m(json{{"windows", json::array({window_of(11, trees)})}});
  struct Run {
    std::shared_ptr<SimUia> sim;
    std::shared_ptr<st::SpeakerReaderShared> shared = std::make_shared<st::SpeakerReaderShared>();
    std::unique_ptr<st::SpeakerReaderLoop> loop;
  };
  std::vector<Run> runs(2);
  runs[0].sim = m.subtrees;
  runs[1].sim = m.one_by_one;
  for (auto& r : runs) {
    st::SpeakerReaderDeps d;
    auto opener = capture::make_speaker_tags_opener(r.sim, m.audio, nullptr, 0);
    d.reader = st::open_speaker_reader(*opener);
    d.session_clock = [sim = r.sim] { return std::chrono::duration<double>(sim->now() - sim->start()).count(); };
    d.now = [sim = r.sim] { return sim->now(); };
    d.enabled = [] { return true; };
    d.guesses = [] { return false; };
    d.shared = r.shared;
    r.loop = std::make_unique<st::SpeakerReaderLoop>(std::move(d));
  }
  // The trees change every second, two ticks apart, for longer than a remembered element lasts.
  for (int tick = 0; tick < 2 * int(trees.size()) + 100; ++tick) {
    m.advance(500ms);
    for (auto& r : runs) r.loop->tick();
    ASSERT_EQ(runs[0].loop->remembering(), runs[1].loop->remembering()) << tick;
  }
  EXPECT_GT(runs[0].loop->counters().focused, 0u);
  const auto fast = runs[0].loop->stop(60.0);
  const auto slow = runs[1].loop->stop(60.0);
  EXPECT_EQ(fast, slow);
  EXPECT_GE(fast.size(), 3u);
  const auto a = st::speaker_reader_snapshot(*runs[0].shared);
  const auto b = st::speaker_reader_snapshot(*runs[1].shared);
  EXPECT_EQ(a.counters.read, b.counters.read);
  EXPECT_EQ(a.counters.focused, b.counters.focused);
  EXPECT_EQ(a.counters.truncated, b.counters.truncated);
  EXPECT_EQ(a.named, b.named);
  EXPECT_GT(m.subtrees->calls(Call::BuildCachedSubtree), 0);
}

}  // namespace
}  // namespace vornu
