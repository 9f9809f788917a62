// The speaker-tags tree dump over the stand-in UI Automation: one file per meeting process in the
// dump's key order, the fallback without a meeting window, and its failures.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/windows/speaker_tags_dump.hpp"
#include "capture/windows/active_speaker.hpp"
#include "core/speaker_tags/tree_dump.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_windows.hpp"
#include "support/temp_dir.hpp"

namespace vornu {
namespace {

namespace uia = platform::uia;
namespace pa = platform::audio;
namespace st = speaker_tags;
using uia::sim::SimUia;
using namespace std::chrono_literals;

// Text that is not JSON throws out of parse. JSON that parses but describes no element becomes a
// recorded failure and a null pointer, because EXPECT_TRUE does not end the function.
std::shared_ptr<uia::sim::SimNode> node(const std::string& json) {
  auto n = uia::sim::node_from_json(nlohmann::json::parse(json));
  EXPECT_TRUE(n.has_value());
  return n ? *n : nullptr;
}

// One machine per test, with its own directory, clock and sleep record, so no test sees another's
// files. The lambdas handed to the dump capture this and are used within the dump() call that
// makes them.
struct Desk {
  std::shared_ptr<SimUia> uia = std::make_shared<SimUia>();
  std::shared_ptr<pa::sim::SimAudioSystem> audio = std::make_shared<pa::sim::SimAudioSystem>();
  testing::TempDir dir;
  // Waits are noted here and not carried out, so a test can assert them without spending the time.
  std::vector<std::chrono::milliseconds> slept;
  // 2026-12-16 09:05:07.25 UTC
  UtcTime taken = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h + 5min + 7s + 250ms;

  Desk() {
    audio->set_own_pid(1000);
    // Windows added by the tests carry one of these pids, and the pid ends the name of the file
    // written for that process. The two chrome.exe entries let one test expect two Meet files.
    audio->set_processes({{u"Zoom.exe", 20, 4}, {u"chrome.exe", 30, 4}, {u"chrome.exe", 31, 4}});
  }
  // Neither level is created here, so the dump has to make both, and a plain file called "logs" is
  // enough to stop it.
  std::filesystem::path folder() const { return dir.path / "logs" / "speaker-tags"; }
  std::vector<std::filesystem::path> dump() {
    auto opener = capture::make_speaker_tags_opener(uia, audio, nullptr, 1);
    st::SpeakerTagsDumpDeps deps{[this] { return taken; }, [this] { return uia->now(); },
                                 [this](std::chrono::milliseconds d) { slept.push_back(d); }};
    return st::write_speaker_tags_dump(folder(), *opener, deps);
  }
};

// Binary mode keeps line ends as they were written, so the exact prefix check does not depend on
// the platform. A path that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ordered_json keeps the keys in the order of the file. Plain json would sort them, and the order
// checks would then say nothing about what was written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(TreeDump, OneFilePerMeetingProcessInTheDumpsKeyOrder) {
  Desk d;
  d.uia->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, testing::zoom_meeting("Ann")});
  d.uia->add_window({12, 30, u"Meet - abc-defg-hij - Google Chrome", u"Chrome_WidgetWin_1", true,
                     node(R"({"controlType": "Window", "children": [{"controlType": "Document",
                       "frameworkId": "Chrome", "url": "https://meet.google.com/abc-defg-hij",
                       "children": [{"controlType": "Text", "name": "会議 Ünïcode"}]}]})")});
  d.uia->add_window({13, 31, u"Meet - xyz - Google Chrome", u"Chrome_WidgetWin_1", true,
                     node(R"({"controlType": "Window"})")});
  // Pids 20, 30 and 31 own one window each, so three files are due. The two Chrome processes share
  // a single wait.
  auto files = d.dump();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "zoom-20261216-090507-20.json");
  EXPECT_EQ(files[1].filename(), "meet-20261216-090507-30.json");
  EXPECT_EQ(files[2].filename(), "meet-20261216-090507-31.json");
  EXPECT_EQ(d.slept, (std::vector<std::chrono::milliseconds>{1500ms}));  // browsers were woken first

  const std::string text = read_text(files[0]);
  // The 18 characters are the brace, the line end, two spaces of indent and the first pair with
  // its comma, which pins the indentation as well as the first key.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"app\": \"zoom\",");
  EXPECT_NE(text.back(), '\n');
  auto zoom = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys_of(zoom), (std::vector<std::string>{"app", "process", "capturedAt", "synthetic", "parsed",
                                                     "parsedWithGuesses", "truncated", "root"}));
  EXPECT_EQ(zoom["process"], "Zoom.exe");
  // The 250 ms come out as .25 without a trailing zero, while the file names above stop at whole
  // seconds.
  EXPECT_EQ(zoom["capturedAt"], "2026-12-16T09:05:07.25Z");
  EXPECT_EQ(zoom["synthetic"], false);
  EXPECT_EQ(keys_of(zoom["parsed"]), (std::vector<std::string>{"speaking", "participants", "active"}));
  EXPECT_EQ(zoom["parsed"]["active"], "Ann");
  EXPECT_EQ(zoom["root"]["controlType"], "Application");
  EXPECT_EQ(zoom["root"]["name"], "zoom");
  EXPECT_EQ(zoom["root"]["children"][0]["name"], "Zoom Meeting");
  EXPECT_EQ(zoom["truncated"], 0);

  auto meet = nlohmann::ordered_json::parse(read_text(files[2]));
  EXPECT_EQ(meet["parsed"]["active"], nullptr);
  EXPECT_FALSE(meet["root"].contains("children"));  // a browser window without a page gives no tree
  // An element without texts or children has neither key.
  auto tile = zoom["root"]["children"][0]["children"][0];
  EXPECT_FALSE(tile.contains("name"));
  EXPECT_FALSE(zoom["root"]["children"][0]["children"][1]["children"][0].contains("children"));
  // Non-ASCII stands as it is.
  EXPECT_NE(read_text(files[1]).find("会議 Ünïcode"), std::string::npos);
  for (const auto& f : files) {
    auto j = nlohmann::json::parse(read_text(f));
    for (const char* k : {"note", "expectActive", "expectParticipants", "expectWithGuesses"})
      EXPECT_FALSE(j.contains(k)) << f << " " << k;
  }
  // Nothing half-written is left behind.
  for (auto& e : std::filesystem::directory_iterator(d.folder())) EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

TEST(TreeDump, WithoutAMeetingWindowTheTopsOfTheAppsWindowsAreWritten) {
  Desk d;
  // Handles 21 to 25 make five windows of pid 20, one more than the dump writes, so the cap shows.
  for (std::uint64_t h = 21; h <= 25; ++h)
    d.uia->add_window({h, 20, u"Zoom Workplace", u"ZPPTMainFrmWndClassEx", true, node(R"({"controlType": "Window"})")});
  auto files = d.dump();
  ASSERT_EQ(files.size(), 1u);
  // No browser has a window here, so there is nothing to wake and no wait.
  EXPECT_TRUE(d.slept.empty());
  auto j = nlohmann::json::parse(read_text(files[0]));
  EXPECT_EQ(j["note"], "no meeting window found; top of the windows only");
  EXPECT_EQ(j["root"]["children"].size(), 4u);  // at most four windows of a process
}

TEST(TreeDump, NoWindowsNoFolderAndNoReader) {
  {
    Desk d;
    EXPECT_TRUE(d.dump().empty());
    EXPECT_TRUE(std::filesystem::is_directory(d.folder()));
  }
  {
    Desk d;
    d.uia->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, testing::zoom_meeting("Ann")});
    std::filesystem::create_directories(d.dir.path);
    // The meeting window is there, so the empty result has to come from the folder. The unnamed
    // stream closes at the end of this statement, so the file is in place before the dump runs.
    std::ofstream(d.dir.path / "logs") << "a file where the folder should be";
    testing::LogCapture logs;
    EXPECT_TRUE(d.dump().empty());
    EXPECT_TRUE(logs.contains("speaker tags dump: cannot create the folder: "));
  }
  {
    // The program's dump without a reader still counts and opens the folder.
    testing::TempDir dir;
    testing::LogCapture logs;
    speaker_dump::dump_speaker_tags(dir.path / "speaker-tags", nullptr, nullptr);
    EXPECT_TRUE(logs.contains("speaker tags dump: 0 file(s)"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "speaker-tags"));
  }
}

}  // namespace
}  // namespace vornu
