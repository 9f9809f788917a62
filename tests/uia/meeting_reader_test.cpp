/*
 * Runs the reader of meeting windows against simulated UI Automation, audio and processes, and
 * checks which windows it finds, how it cuts and cleans their trees, and what it remembers between
 * reads. Most tests build a Machine, change a tree or set a fault, open a reader, search for
 * windows and pass the results to the reads. On an unchanged Machine the search gives Zoom, Teams
 * and Chrome as entries 0, 1 and 2. Deadlines are points on the simulation's own clock, so they
 * must be taken from its now(). The reader carries state from read to read: a pin set by window_at
 * makes the next read start at that element.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "capture/windows/active_speaker.hpp"
#include "core/base/text.hpp"
#include "core/speaker_tags/element_json.hpp"
#include "core/speaker_tags/markers.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "support/log_capture.hpp"
#include "support/speaker_reads.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
namespace pa = platform::audio;
namespace st = speaker_tags;
using testing::expect_same_read;
using uia::sim::Call;
using uia::sim::Fault;
using uia::sim::SimNode;
using uia::sim::SimUia;
using uia::sim::SimWindow;
using namespace std::chrono_literals;

constexpr uia::WindowHandle zoom_window = 11;
constexpr uia::WindowHandle teams_window = 12;
constexpr uia::WindowHandle chrome_window = 13;

// Builds a simulated tree from JSON. A description the simulation rejects fails the test but still
// yields a bare node, so the caller has something to go on with; malformed JSON throws.
std::shared_ptr<SimNode> node(const std::string& json) {
  auto n = uia::sim::node_from_json(nlohmann::json::parse(json));
  EXPECT_TRUE(n.has_value());
  return n ? *n : SimNode::make(50033);
}

// Counts levels with the element itself as the first, so a leaf gives 1 and the result can be
// compared directly with a depth limit.
std::size_t depth_of(const st::UiaElement& e) {
  std::size_t d = 0;
  for (const auto& c : e.children) d = std::max(d, depth_of(c));
  return d + 1;
}

// Counts the element itself along with everything below it, to match the limit on elements in a
// read.
std::size_t count_of(const st::UiaElement& e) {
  std::size_t n = 1;
  for (const auto& c : e.children) n += count_of(c);
  return n;
}

// Checks the whole tree for valid UTF-8 and at most 200 characters in each text. The length is in
// characters, not bytes: 200 three-byte characters pass. A text that is absent passes as well.
bool all_valid(const st::UiaElement& e) {
  for (const auto* t : {&e.name, &e.automationId, &e.className, &e.localizedControlType, &e.helpText, &e.frameworkId,
                        &e.url}) {
    if (*t && (!text::utf8_valid(**t) || text::utf8_length(**t) > 200)) return false;
  }
  return std::all_of(e.children.begin(), e.children.end(), all_valid);
}

// Looks through names and help texts of the whole tree, case-sensitively; addresses, ids and class
// names are not searched.
bool mentions(const st::UiaElement& e, std::string_view needle) {
  for (const auto* t : {&e.name, &e.helpText}) {
    if (*t && (*t)->find(needle) != std::string::npos) return true;
  }
  return std::any_of(e.children.begin(), e.children.end(), [&](const auto& c) { return mentions(c, needle); });
}

// Zoom, Teams and a Chrome window with Meet; the microphone held by a Chrome child process.
struct Machine {
  std::shared_ptr<SimUia> uia = std::make_shared<SimUia>();
  std::shared_ptr<pa::sim::SimAudioSystem> audio = std::make_shared<pa::sim::SimAudioSystem>();
  std::shared_ptr<platform::FakeEnvironment> env = std::make_shared<platform::FakeEnvironment>(
      platform::FakeEnvironment::Vars{});

  Machine() {
    // The process id of vornu.exe below, which owns window 16: the search must leave out that
    // window.
    audio->set_own_pid(1000);
    audio->add_endpoint(pa::sim::stereo_device("mic", "Mic", pa::DataFlow::Capture, pa::sim::Signal::silence()), true);
    // Each entry is an executable, its process id and its parent's. Process 31 is a child of
    // Chrome's main process 30; process 70 is a second Chrome that owns no window.
    audio->set_processes({{u"C:\\Program Files\\Zoom\\bin\\ZOOM.EXE", 20, 4},
                          {u"chrome.exe", 30, 4},
                          {u"chrome.exe", 31, 30},
                          {u"firefox.exe", 40, 4},
                          {u"ms-teams.exe", 50, 4},
                          {u"vornu.exe", 1000, 4},
                          {u"chrome.exe", 70, 4}});
    // The session belongs to 31 while the Chrome window belongs to 30, so the microphone can be
    // credited to the window only by way of the parent process.
    audio->set_sessions("mic", {{31, pa::SessionState::Active}});
    // The chat pane holds a text shaped like Zoom's own "Talking:" line. If the reader went into
    // the pane, a chat message could pass for the active speaker.
    uia->add_window({zoom_window, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, node(R"j({
      "controlType": "Window", "name": "Zoom Meeting", "children": [
        {"controlType": "Pane", "children": [{"controlType": "Text", "name": "Talking: Ann Lee"}]},
        {"controlType": "List", "name": "Participants", "children": [
          {"controlType": "ListItem", "name": "Ann Lee (Host)"}, {"controlType": "ListItem", "name": "Bob"}]},
        {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Text", "name": "talking: Secret Sam"}]}]})j")});
    uia->add_window({teams_window, 50, u"Meeting with Ann | Microsoft Teams", u"TeamsWebView", true, node(R"j({
      "controlType": "Window", "children": [
        {"controlType": "Group", "name": "Ann Lee, speaking"},
        {"controlType": "Button", "name": "Hang up"}]})j")});
    // Two documents share the window: the meeting page, which must become the root of a read, and
    // a local file, which must not.
    uia->add_window({chrome_window, 30, u"Meet - abc - Google Chrome", u"Chrome_WidgetWin_1", true, node(R"j({
      "controlType": "Window", "children": [{"controlType": "Pane", "children": [
        {"controlType": "Document", "frameworkId": "Chrome", "url": "https://meet.google.com/abc-defg-hij", "children": [
          {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Ann"}]}]},
        {"controlType": "Document", "frameworkId": "Chrome", "url": "file:///C:/notes.html"}]}]})j")});
    // This window and the next three must not be found, though three of them have meeting-like
    // titles: a browser that does not count, a Zoom window that is not visible, our own window,
    // and one whose process 99 is not in the process list.
    uia->add_window({14, 40, u"Meet - abc - Mozilla Firefox", u"MozillaWindowClass", true, node(R"j({"controlType": "Window"})j")});
    uia->add_window({15, 20, u"Zoom hidden", u"", false, node(R"j({"controlType": "Window"})j")});
    uia->add_window({16, 1000, u"Vornu", u"", true, node(R"j({"controlType": "Window"})j")});
    uia->add_window({17, 99, u"Zoom Meeting", u"", true, node(R"j({"controlType": "Window"})j")});
    uia->set_foreground(teams_window);
  }

  // Opens a reader the way the program does; the result is null when opening fails. A nonzero
  // `for_dump` asks for the dump's reader, which has longer time-outs and does not probe for call
  // controls.
  std::unique_ptr<st::MeetingAppReader> open(std::uint8_t for_dump = 0) {
    return capture::make_speaker_tags_opener(uia, audio, env, for_dump)->open_reader();
  }
  // Depth, elements per read, children per element, and a deadline 200 ms ahead on the simulated
  // clock. Call it afresh for each read, since a stored result keeps its old deadline while the
  // clock moves on.
  st::TreeReadLimits limits(std::uint64_t depth = 48) {
    return {depth, 4000, 200, uia->now() + 200ms};
  }
};

// Sets one fault per case before opening. Failures of COM, the automation object, the cache
// request or its scope leave no reader; a failed priority change, call-control condition or
// time-out setting still gives one.
TEST(MeetingAppReader, OpeningFailsWithItsLineAndUndoesCom) {
  struct Case {
    Call call;
    Fault fault;
    const char* line;
    bool opened;
  };
  // A call that reports success but hands back a null object counts as a failure too, and so is
  // logged with HRESULT 0x00000000. A null line means that the log is not checked for that case.
  const Case cases[] = {
      {Call::ComInitialize, {Fault::Kind::Fail, uia::hr::changed_mode}, "speaker tags: COM: HRESULT 0x80010106", false},
      {Call::CreateAutomation, {Fault::Kind::Fail, uia::hr::no_interface},
       "speaker tags: UI Automation is not available: HRESULT 0x80004002", false},
      {Call::CreateCacheRequest, {Fault::Kind::NullObject}, "speaker tags: UI Automation is not available: HRESULT 0x00000000",
       false},
      {Call::SetTreeScope, {Fault::Kind::Fail, uia::hr::fail}, "speaker tags: UI Automation is not available: HRESULT 0x80004005",
       false},
      {Call::LowerPriority, {Fault::Kind::Fail, uia::hr::access_denied},
       "speaker tags: cannot lower the thread priority: HRESULT 0x80070005", true},
      {Call::CreateOrCondition, {Fault::Kind::Fail, uia::hr::out_of_memory},
       "speaker tags: no call-control lookup: HRESULT 0x8007000E", true},
      {Call::ConnectionTimeout, {Fault::Kind::Fail, uia::hr::no_interface}, nullptr, true},
  };
  for (const auto& c : cases) {
    Machine m;
    testing::LogCapture logs;
    m.uia->set_fault(c.call, c.fault);
    auto reader = m.open();
    EXPECT_EQ(reader != nullptr, c.opened) << (c.line ? c.line : "time-outs");
    if (c.line) {
      EXPECT_EQ(logs.count(c.line), 1u) << c.line;
    }
    // The reader has to be gone before the counts are compared, because it holds COM and its
    // elements while it lives. When opening failed this does nothing, and the opener must have
    // undone COM by itself.
    reader.reset();
    EXPECT_EQ(m.uia->com_uninitializations(), m.uia->com_initializations()) << (c.line ? c.line : "");
    EXPECT_EQ(m.uia->live_elements(), 0);
  }
  Machine m;
  auto live = m.open(0);
  // The first recorded time-out is the live reader's, 500 ms; once the dump's reader is open the
  // last one is 3000 ms.
  EXPECT_EQ(m.uia->transaction_timeouts().front(), 500ms);
  auto dump = m.open(1);
  EXPECT_EQ(m.uia->transaction_timeouts().back(), 3000ms);
  // The dump's reader answers Unknown without looking up the window, which the unchanged call
  // count shows.
  const int lookups = m.uia->calls(Call::ElementFromHandle);
  EXPECT_EQ(dump->call_control_state(teams_window, m.uia->now() + 1s), st::CallControl::Unknown);
  EXPECT_EQ(m.uia->calls(Call::ElementFromHandle), lookups);
}

// Checks the search: which windows are listed and in what order, their flags and titles, and the
// executable names it caches on the way.
TEST(MeetingAppReader, FindsTheWindowsOfMeetingApplications) {
  Machine m;
  // The title has 13 + 1 + 600 = 614 UTF-16 units and must come back cut to 511. The lone
  // surrogate becomes U+FFFD, which is one unit as well, so the replacement does not change the
  // count.
  std::u16string title = u"Zoom Meeting ";
  title.push_back(char16_t(0xD800));  // a lone surrogate from the window text
  title += std::u16string(600, u'x');
  m.uia->set_title(zoom_window, title);
  auto reader = m.open();
  ASSERT_TRUE(reader);
  // Names are filled in by a search, so nothing is known before the first one.
  EXPECT_EQ(reader->cached_name(20), std::nullopt);
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].window, zoom_window);
  EXPECT_EQ(found[0].kind, st::MeetingAppKind::Zoom);
  EXPECT_TRUE(text::utf8_valid(found[0].title));
  EXPECT_EQ(text::utf8_to_utf16(found[0].title).size(), 511u);
  EXPECT_NE(found[0].title.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(found[1].window, teams_window);
  EXPECT_TRUE(found[1].foreground);
  EXPECT_FALSE(found[1].microphone);
  EXPECT_EQ(found[2].window, chrome_window);
  EXPECT_EQ(found[2].kind, st::MeetingAppKind::Browser);
  EXPECT_TRUE(found[2].microphone);  // the child process's session counts for the main process
  EXPECT_EQ(found[2].class_name, "Chrome_WidgetWin_1");
  // The name of a process is cached even though its window was not listed as a meeting.
  EXPECT_EQ(reader->cached_name(40), "firefox.exe");

  // A deadline already passed: nothing listed, names refreshed, every pin dropped.
  reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false);
  // Pins the root of the read just made, so that the unpinned read after the failed search proves
  // that the search dropped the pin.
  ASSERT_TRUE(reader->window_at(0, 0));
  EXPECT_TRUE(reader->find_meeting_window(m.uia->now() - 1ms).empty());
  auto again = reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false);
  ASSERT_EQ(again.roots.size(), 1u);
  EXPECT_FALSE(again.root_pinned[0]);
  EXPECT_EQ(reader->cached_name(50), "ms-teams.exe");
}

// Follows trees from the read into the scan, since a tree is of use only if the scan can find the
// speaker in it. Also checks how a browser window is narrowed to its meeting page.
TEST(MeetingAppReader, ReadsTreesTheScanUnderstandsAndNeverReadsChatPanes) {
  Machine m;
  auto reader = m.open();
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  auto zoom = reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0]}, m.limits(24), false);
  ASSERT_EQ(zoom.roots.size(), 1u);
  EXPECT_EQ(zoom.truncated, 0u);
  EXPECT_FALSE(zoom.failed);
  EXPECT_FALSE(mentions(zoom.roots[0], "Secret Sam"));  // the chat pane stays a leaf
  // The scan expects one element at the top, so the roots of the read are hung under an
  // application element first.
  st::UiaElement app{"Application"};
  app.children = zoom.roots;
  const auto scan = st::scan_speaker_tree(st::MeetingAppKind::Zoom, app, false);
  EXPECT_EQ(scan.active, "Ann Lee");
  EXPECT_EQ(scan.participants, (std::vector<std::string>{"Ann Lee (Host)", "Bob"}));

  // Meet: only the Meet document is a root, with its address; found once, then read directly.
  auto meet = reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false);
  ASSERT_EQ(meet.roots.size(), 1u);
  EXPECT_EQ(meet.roots[0].url, "https://meet.google.com/abc-defg-hij");
  EXPECT_GT(m.uia->raw_view_children_reads(), 0);
  // The second read must not start from the window handle again: the page found by the first is
  // reused, so the count of handle lookups stays the same.
  const int reads = m.uia->calls(Call::ElementFromHandle);
  reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false);
  EXPECT_EQ(m.uia->calls(Call::ElementFromHandle), reads);
  st::UiaElement browser{"Application"};
  browser.children = meet.roots;
  EXPECT_EQ(st::scan_speaker_tree(st::MeetingAppKind::Browser, browser, false).active, "Ann");

  // With the web content skipped, the window is read from its element and documents are leaves.
  auto top = reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(12), true);
  ASSERT_EQ(top.roots.size(), 1u);
  EXPECT_EQ(top.roots[0].controlType, "Window");
  // "Ann" is a text inside the page, so finding it here would mean that a document had been
  // entered.
  EXPECT_FALSE(mentions(top.roots[0], "Ann"));

  // The control view inside documents when asked for, blanks around the "1" allowed.
  Machine cv;
  // Set before the reader is opened. The same kind of read made raw-view calls above and must make
  // none here.
  cv.env->set("SPEAKER_TAGS_CONTROL_VIEW", " 1 ");
  auto cv_reader = cv.open();
  const auto cv_found = cv_reader->find_meeting_window(cv.uia->now() + 1s);
  cv_reader->read_speaker_tree(st::MeetingAppKind::Browser, {cv_found[2]}, cv.limits(), false);
  EXPECT_EQ(cv.uia->raw_view_children_reads(), 0);
}

// Puts broken, blank and overlong texts in a tree and checks what the reader hands on, then that
// the scan takes none of them for a speaker.
TEST(MeetingAppReader, TextsAreValidUtf8Clipped) {
  Machine m;
  auto tree = SimNode::make(50032);
  auto lone = SimNode::make(50020);
  // The lone low surrogate has no UTF-8 form and must become U+FFFD, with the rest of the name
  // kept. The blank help text comes back as absent, not as spaces.
  lone->set(uia::sim::Text::Name, std::u16string(u"Ann ") + char16_t(0xDC00) + u" Lee");
  lone->set(uia::sim::Text::HelpText, u"   ");
  auto marks = SimNode::make(50020);
  // Clipping goes by characters, not by clusters: this single cluster of 301 is cut to 200.
  // Keeping clusters whole would let one name grow without bound.
  marks->set(uia::sim::Text::Name, u"a" + std::u16string(300, u'\u0301'));  // one cluster of 301 characters
  auto long_name = SimNode::make(50000);
  // 300 characters of three bytes each: the clip must leave 200 characters, which are 600 bytes,
  // and never split one.
  long_name->set(uia::sim::Text::Name, std::u16string(300, u'語'));
  tree->children = {lone, marks, long_name};
  m.uia->set_tree(zoom_window, tree);
  auto reader = m.open();
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  auto read = reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0]}, m.limits(), false);
  ASSERT_EQ(read.roots.size(), 1u);
  const auto& kids = read.roots[0].children;
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].name, "Ann \xEF\xBF\xBD Lee");
  EXPECT_EQ(kids[0].helpText, std::nullopt);
  EXPECT_EQ(text::utf8_length(*kids[1].name), 200u);
  EXPECT_EQ(text::utf8_length(*kids[2].name), 200u);
  EXPECT_TRUE(all_valid(read.roots[0]));
  st::UiaElement app{"Application"};
  app.children = read.roots;
  for (bool guesses : {false, true}) {
    const auto scan = st::scan_speaker_tree(st::MeetingAppKind::Teams, app, guesses);
    EXPECT_TRUE(scan.speaking.empty());
  }
}

// Hostile trees are cut by the limits and give what was read within the deadline.
TEST(MeetingAppReader, HostileTreesAreCutByTheLimits) {
  // `make` builds the tree when the case runs, so the huge ones do not exist side by side. `check`
  // gets the read made with limits of 24 levels, 4000 elements and 200 children.
  struct Case {
    const char* what;
    std::function<std::shared_ptr<SimNode>()> make;
    std::function<void(const st::SpeakerTreeRead&)> check;
  };
  const Case cases[] = {
      {"depth 10,000",
       [] {
         auto root = SimNode::make(50032);
         // The chain is cut at 24 levels counting the root, and the cut is counted once, not once
         // for each level left out.
         root->chain_depth = 10000;
         return root;
       },
       [](const st::SpeakerTreeRead& r) {
         ASSERT_EQ(r.roots.size(), 1u);
         EXPECT_EQ(depth_of(r.roots[0]), 24u);
         EXPECT_EQ(r.truncated, 1u);
       }},
      {"a million children",
       [] {
         auto root = SimNode::make(50032);
         // Children past the 200th are dropped without being counted as truncation, so `truncated`
         // alone does not tell that a list was shortened.
         root->generated_children = 1'000'000;
         return root;
       },
       [](const st::SpeakerTreeRead& r) {
         ASSERT_EQ(r.roots.size(), 1u);
         EXPECT_EQ(r.roots[0].children.size(), 200u);
         EXPECT_EQ(r.truncated, 0u);
       }},
      {"a cycle through a broken provider",
       [] {
         auto root = SimNode::make(50032);
         auto a = SimNode::make(50033, "a");
         auto b = SimNode::make(50033, "b");
         root->children = {a};
         a->children = {b};
         for (int i = 0; i < 5; ++i) b->children.push_back(SimNode::make(50020, "leaf"));
         // Closes the ring root, a, b, root. It repeats every three levels, so 24 levels hold
         // eight rounds with few elements, and the depth limit ends the walk long before the limit
         // of 4000 elements does.
         b->cycle_child = root;
         return root;
       },
       [](const st::SpeakerTreeRead& r) {
         ASSERT_EQ(r.roots.size(), 1u);
         EXPECT_LE(count_of(r.roots[0]), 4000u);
         EXPECT_LE(depth_of(r.roots[0]), 24u);
         EXPECT_GE(r.truncated, 1u);
       }},
      {"names of 200 combining marks, more elements than the limit",
       [] {
         auto root = SimNode::make(50032);
         // Even after the cut to 200 groups there are 1 + 200 × 25 = 5001 elements, so the limit
         // on elements is what stops the read, at exactly 4000.
         for (int g = 0; g < 250; ++g) {
           auto group = SimNode::make(50026);
           for (int t = 0; t < 24; ++t) {
             auto text = SimNode::make(50020);
             text->set(uia::sim::Text::Name, std::u16string(200, u'\u0301'));
             group->children.push_back(text);
           }
           root->children.push_back(group);
         }
         return root;
       },
       [](const st::SpeakerTreeRead& r) {
         ASSERT_EQ(r.roots.size(), 1u);
         EXPECT_EQ(count_of(r.roots[0]), 4000u);
         EXPECT_GE(r.truncated, 1u);
         EXPECT_TRUE(all_valid(r.roots[0]));
         st::UiaElement app{"Application"};
         app.children = r.roots;
         // Names made of nothing but combining marks are valid text, yet no kind of scan may
         // report them as speakers or participants, even when guessing is allowed.
         for (auto kind : {st::MeetingAppKind::Zoom, st::MeetingAppKind::Teams, st::MeetingAppKind::Browser}) {
           for (bool guesses : {false, true}) {
             const auto scan = st::scan_speaker_tree(kind, app, guesses);
             EXPECT_TRUE(scan.speaking.empty());
             EXPECT_TRUE(scan.participants.empty());
           }
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    // Replaces the tree of the window that the search returns first, which is why the read below
    // takes entry 0.
    m.uia->set_tree(zoom_window, c.make());
    auto reader = m.open();
    const auto found = reader->find_meeting_window(m.uia->now() + 1s);
    c.check(reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0]}, m.limits(24), false));
  }

  // Every call costs a millisecond: the read stops at its deadline with what it had.
  Machine m;
  auto root = SimNode::make(50032);
  // The tree is both very wide and very deep, so neither direction runs out of elements before the
  // deadline.
  root->generated_children = 1'000'000;
  root->children = {SimNode::make(50033)};
  root->children[0]->chain_depth = 10000;
  m.uia->set_tree(zoom_window, root);
  auto reader = m.open();
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  // Set after the search, so that the search does not use up simulated time.
  m.uia->set_call_cost(1ms);
  // Looser limits than elsewhere, to leave the 50 ms deadline as the thing that ends the read.
  st::TreeReadLimits limits{64, 30000, 1000, m.uia->now() + 50ms};
  auto read = reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0], found[0]}, limits, false);
  // The window was asked for twice, but the time may run out before the second root, so one is
  // enough.
  ASSERT_GE(read.roots.size(), 1u);
  EXPECT_GE(read.truncated, 1u);
  EXPECT_GT(count_of(read.roots[0]), 1u);
  // A call under way when the deadline passes still finishes, so the clock may overrun it, but by
  // less than 20 ms.
  EXPECT_LT(m.uia->now(), limits.deadline + 20ms);

  // A deadline already passed gives nothing, counted once; no window gives no count.
  auto late = reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0]}, {24, 4000, 200, m.uia->now()}, false);
  EXPECT_TRUE(late.roots.empty());
  EXPECT_EQ(late.truncated, 1u);
  EXPECT_EQ(reader->read_speaker_tree(st::MeetingAppKind::Zoom, {}, {24, 4000, 200, m.uia->now()}, false).truncated, 0u);
}

// Walks a pin through its life: set by window_at, used by the next read, dropped when the element
// goes stale. The first index is a root of the last read, the second an element within it, with 0
// for the root itself.
TEST(MeetingAppReader, RemembersAnElementUntilItGoesStale) {
  Machine m;
  auto reader = m.open();
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  auto first = reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false);
  ASSERT_EQ(first.roots.size(), 1u);
  // An index outside the last read gives false and must leave no pin behind.
  EXPECT_FALSE(reader->window_at(1, 0));
  EXPECT_FALSE(reader->window_at(0, 99));
  ASSERT_TRUE(reader->window_at(0, 1));  // the tile
  auto pinned = reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false);
  ASSERT_EQ(pinned.roots.size(), 1u);
  // The read now starts at the tile, so the root is the tile itself and not the window.
  EXPECT_TRUE(pinned.root_pinned[0]);
  EXPECT_EQ(pinned.roots[0].name, "Ann Lee, speaking");
  // The last read began at a pin, and such a read offers nothing new to pin.
  EXPECT_FALSE(reader->window_at(0, 0));

  // The window's tree is replaced: the pin is dropped and the window read whole in the same call.
  m.uia->change_tree_at(m.uia->now() + 1s, teams_window, node(R"j({"controlType": "Window", "children": [
    {"controlType": "Group", "name": "Bob, speaking"}]})j"));
  m.uia->advance(1s);
  auto after = reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false);
  ASSERT_EQ(after.roots.size(), 1u);
  // The caller gets the new tree at once, marked as not pinned, so it loses no read to the stale
  // element.
  EXPECT_FALSE(after.root_pinned[0]);
  EXPECT_EQ(after.roots[0].children.at(0).name, "Bob, speaking");

  // A pinned browser element comes wrapped in a document with the page's address.
  reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false);
  ASSERT_TRUE(reader->window_at(0, 1));
  auto meet = reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false);
  ASSERT_EQ(meet.roots.size(), 1u);
  EXPECT_TRUE(meet.root_pinned[0]);
  EXPECT_EQ(meet.roots[0].controlType, "Document");
  EXPECT_EQ(meet.roots[0].frameworkId, "Chrome");
  EXPECT_EQ(meet.roots[0].url, "https://meet.google.com/abc-defg-hij");
  ASSERT_EQ(meet.roots[0].children.size(), 1u);
  // The pinned tile sits one level below the document made for it, so the scan still sees a page
  // with its address.
  EXPECT_EQ(meet.roots[0].children[0].className, "Oaajhc");

  // A window that vanished between the search and the read.
  m.uia->remove_window(zoom_window);
  auto gone = reader->read_speaker_tree(st::MeetingAppKind::Zoom, {found[0]}, m.limits(), false);
  EXPECT_TRUE(gone.roots.empty());
  // `failed` tells a window that could not be read from one that merely had nothing to show.
  EXPECT_TRUE(gone.failed);
  reader.reset();
  EXPECT_EQ(m.uia->live_elements(), 0);
}

// The ticks read into the trees of their last read: nothing of an earlier tree (a text, an
// address, a child, a root) may be left in a later one, whatever shapes the two have.
TEST(MeetingAppReader, AReadIntoAnEarlierReadsTreesGivesWhatAReadOfItsOwnGives) {
  // The three trees differ in shape and in which texts are set, and have both short and long
  // names. A field not cleared on reuse would show up as a text that the later tree does not have.
  const std::string wide = R"j({"controlType": "Window", "name": "Meeting with Ann", "helpText": "the call", "children": [
    {"controlType": "Group", "name": "Ann Lee, speaking", "automationId": "tile-1", "className": "tile", "children": [
      {"controlType": "Text", "name": "Ann Lee"},
      {"controlType": "Pane", "children": [{"controlType": "Text", "name": "a name longer than fifteen letters"}]}]},
    {"controlType": "Group", "name": "Bob", "localizedControlType": "group", "frameworkId": "XAML"},
    {"controlType": "Button", "name": "Hang up"}]})j";
  const std::string narrow = R"j({"controlType": "Pane", "children": [
    {"controlType": "Text", "name": "a rather longer name than any of the earlier ones"},
    {"controlType": "Group", "children": [{"controlType": "Button", "name": "Leave"}]}]})j";
  const std::string meet = R"j({"controlType": "Window", "children": [{"controlType": "Pane", "children": [
    {"controlType": "Document", "frameworkId": "Chrome", "url": "https://meet.google.com/abc-defg-hij", "children": [
      {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Ann"}]},
      {"controlType": "Text", "name": "Bob"}]}]}]})j";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {{"a wide tree, then a narrow one", wide, narrow},
                        {"a narrow tree, then a wide one", narrow, wide},
                        {"a meeting tree, then a page", wide, meet}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.uia->set_tree(teams_window, node(c.before));
    auto reader = m.open();
    const auto found = reader->find_meeting_window(m.uia->now() + 1s);
    st::SpeakerTreeRead out;
    // Reads two windows first, while the next read asks for one, so the second root must be
    // removed as well as the first one overwritten.
    reader->read_speaker_tree_into(st::MeetingAppKind::Teams, {found[1], found[0]}, m.limits(), false, out);
    ASSERT_EQ(out.roots.size(), 2u);
    m.uia->set_tree(teams_window, node(c.after));
    reader->read_speaker_tree_into(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false, out);
    // The expected value is a read into a new result by the same reader with nothing changed in
    // between. Each call gets its own limits, so both have the full 200 ms.
    expect_same_read(out, reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false));
    // And with the web content skipped, as the dump's shallow pass reads.
    reader->read_speaker_tree_into(st::MeetingAppKind::Browser, {found[1]}, m.limits(12), true, out);
    expect_same_read(out, reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[1]}, m.limits(12), true));
  }

  // A browser window: read whole, then from its remembered tile (a document standing for the
  // page around it), then whole again.
  Machine m;
  auto reader = m.open();
  const auto found = reader->find_meeting_window(m.uia->now() + 1s);
  st::SpeakerTreeRead out;
  reader->read_speaker_tree_into(st::MeetingAppKind::Teams, {found[0], found[1]}, m.limits(), false, out);
  reader->read_speaker_tree_into(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false, out);
  // Element 1 is the tile below the page's root; the pin makes the next read build a document
  // around it in the reused result.
  ASSERT_TRUE(reader->window_at(0, 1));
  reader->read_speaker_tree_into(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false, out);
  // Comparing the whole vector also catches entries left over from the earlier read of two
  // windows.
  ASSERT_EQ(out.root_pinned, std::vector<bool>{true});
  expect_same_read(out, reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false));
  // Forgets the pin, so the same request reads the whole page again, over a result that held the
  // wrapped tile.
  reader->clear_reader_cache();
  reader->read_speaker_tree_into(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false, out);
  ASSERT_EQ(out.root_pinned, std::vector<bool>{false});
  expect_same_read(out, reader->read_speaker_tree(st::MeetingAppKind::Browser, {found[2]}, m.limits(), false));
  // Then a window without a page, in the page's place.
  reader->read_speaker_tree_into(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false, out);
  expect_same_read(out, reader->read_speaker_tree(st::MeetingAppKind::Teams, {found[1]}, m.limits(), false));
  // A deadline already passed leaves no root of the earlier read behind.
  reader->read_speaker_tree_into(st::MeetingAppKind::Browser, {found[2]}, {48, 4000, 200, m.uia->now() - 1ms}, false, out);
  EXPECT_TRUE(out.roots.empty());
  EXPECT_EQ(out.truncated, 1u);
  reader.reset();
  EXPECT_EQ(m.uia->live_elements(), 0);
}

// Checks the probe for a call's controls. A button's name must match in case ("hang up" is
// Absent), while an automation id in capitals is still accepted.
TEST(MeetingAppReader, CallControlState) {
  struct Case {
    const char* json;
    std::optional<Fault> fault;
    st::CallControl want;
  };
  const Case cases[] = {
      {R"j({"controlType": "Window", "children": [{"controlType": "Button", "name": "Hang up"}]})j", {}, st::CallControl::Present},
      {R"j({"controlType": "Window", "children": [{"controlType": "Button", "name": "hang up"}]})j", {}, st::CallControl::Absent},
      {R"j({"controlType": "Window", "children": [{"controlType": "Button", "automationId": "HANGUP-BUTTON"}]})j", {},
       st::CallControl::Present},
      {R"j({"controlType": "Window", "children": [{"controlType": "Hyperlink", "name": "Leave"}]})j", {}, st::CallControl::Absent},
      {R"j({"controlType": "Window", "children": [{"controlType": "Button", "name": "Hang up"}]})j",
       Fault{Fault::Kind::Fail, uia::hr::rpc_disconnected}, st::CallControl::Unknown},
      {R"j({"controlType": "Window", "children": [{"controlType": "Button", "name": "Hang up"}]})j",
       Fault{Fault::Kind::Timeout, uia::hr::timeout, -1, 0, 300ms}, st::CallControl::Unknown},
  };
  for (const auto& c : cases) {
    Machine m;
    m.uia->set_tree(teams_window, node(c.json));
    auto reader = m.open();
    // Set after opening, so the fault meets the probe itself. The time-out case has a 300 ms delay
    // against the 100 ms that the deadline leaves.
    if (c.fault) m.uia->set_fault(Call::FindFirst, *c.fault);
    EXPECT_EQ(reader->call_control_state(teams_window, m.uia->now() + 100ms), c.want) << c.json;
    // The probe's budget comes from the deadline: 100 ms left.
    EXPECT_EQ(m.uia->transaction_timeouts().back(), 100ms);
  }
}

}  // namespace
}  // namespace vornu

namespace vornu {
namespace {

// Gives each executable the same window, so the outcome depends on the file name alone.
// Directories and letter case must not matter: "D:/apps/zoom.EXE" counts as Zoom.
TEST(MeetingAppReader, ExecutablesThatCount) {
  struct Case {
    const char16_t* exe;
    std::optional<st::MeetingAppKind> kind;
  };
  const Case cases[] = {
      {u"Zoom.exe", st::MeetingAppKind::Zoom},           {u"D:/apps/zoom.EXE", st::MeetingAppKind::Zoom},
      {u"ms-teams.exe", st::MeetingAppKind::Teams},      {u"Teams.exe", st::MeetingAppKind::Teams},
      {u"chrome.exe", st::MeetingAppKind::Browser},      {u"MSEDGE.EXE", st::MeetingAppKind::Browser},
      {u"brave.exe", st::MeetingAppKind::Browser},       {u"Arc.exe", st::MeetingAppKind::Browser},
      {u"firefox.exe", std::nullopt},                    {u"notepad.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sim = std::make_shared<SimUia>();
    auto audio = std::make_shared<pa::sim::SimAudioSystem>();
    audio->set_own_pid(1000);
    audio->set_processes({{c.exe, 20, 4}});
    sim->add_window({5, 20, u"Google Meet", u"", true, SimNode::make(50032)});
    // Opened with a null environment, which the reader has to accept.
    auto reader = capture::make_speaker_tags_opener(sim, audio, nullptr, 0)->open_reader();
    ASSERT_TRUE(reader);
    const auto found = reader->find_meeting_window(sim->now() + 1s);
    // An executable that does not count must give an empty list, even with "Google Meet" as the
    // window's title.
    ASSERT_EQ(found.size(), c.kind ? 1u : 0u) << text::utf16_to_utf8_lossy(c.exe);
    if (c.kind) {
      EXPECT_EQ(found[0].kind, *c.kind);
    }
  }
}

}  // namespace
}  // namespace vornu
