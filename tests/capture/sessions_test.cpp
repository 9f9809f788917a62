// The audio sessions watcher and its two listings.
#include "capture/windows/mic_sessions.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using capture::audio_session_pids;
using capture::process_table;

// Checks which processes are reported as holding a microphone or an output, against a simulated
// audio system whose sessions and processes each test can change. Some tests call the listings
// directly; the others start a watcher, turn its watches on and poll its snapshots, because its
// own thread publishes them a little later. The fixture lays out sessions so that capture gives
// pids 20 and 21 and playback gives 60, and the tests build on those numbers. Faults are set just
// before the step meant to meet them.
class SessionsTest : public SimFixture {
 protected:
  SessionsTest() {
    sys->add_endpoint(mic("mic-2"));
    auto off = mic("mic-off");
    off.state = pa::device_state::disabled;
    sys->add_endpoint(off);
    // Of these five, just pid 20 may be listed: the others have pid 0, are inactive or expired, or
    // carry the extra true flag.
    sys->set_sessions("mic-1", {{20, pa::SessionState::Active}, {0, pa::SessionState::Active},
                                {30, pa::SessionState::Inactive}, {31, pa::SessionState::Expired},
                                {40, pa::SessionState::Active, true}});
    // Pid 20 is here again, after 21, so the lists show both that duplicates are dropped and which
    // endpoint was read first.
    sys->set_sessions("mic-2", {{21, pa::SessionState::Active}, {20, pa::SessionState::Active}});
    // An active session that must still stay out, because its endpoint is disabled.
    sys->set_sessions("mic-off", {{50, pa::SessionState::Active}});
    sys->set_sessions("out-1", {{60, pa::SessionState::Active}});
    sys->set_processes({{u"Zoom.exe", 20, 1}, {u"chrome.exe", 21, 1}});
  }
  // The same processes as given to the simulation, in the UTF-8 form that snapshots publish; the
  // two must be changed together.
  std::vector<ProcessEntry> table{{"Zoom.exe", 20, 1}, {"chrome.exe", 21, 1}};
};

TEST_F(SessionsTest, ListsActiveSessionHoldersOnActiveEndpointsOnce) {
  auto en = sys->create_enumerator();
  ASSERT_TRUE(en && *en);
  EXPECT_EQ(audio_session_pids(**en, pa::DataFlow::Capture), (std::vector<std::uint32_t>{20, 21}));
  EXPECT_EQ(audio_session_pids(**en, pa::DataFlow::Render), (std::vector<std::uint32_t>{60}));
  // One endpoint failing costs just its own sessions: without mic-1, the order is that of mic-2,
  // 21 then 20.
  sys->set_fault(sim::Call::ActivateSessionManager, {sim::Fault::Kind::Fail, pa::hr::fail, 1, "mic-1"});
  EXPECT_EQ(audio_session_pids(**en, pa::DataFlow::Capture), (std::vector<std::uint32_t>{21, 20}));
  // Without the endpoint count there is nothing to walk, so this failure is returned with its
  // HRESULT and not as an empty list.
  sys->set_fault(sim::Call::CollectionCount, {sim::Fault::Kind::Fail, pa::hr::service_not_running, 1});
  auto failed = audio_session_pids(**en, pa::DataFlow::Capture);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().hresult, pa::hr::service_not_running.value);
}

TEST_F(SessionsTest, ProcessTableNamesAreCutAndConverted) {
  std::u16string long_name(300, u'a');
  // The explicit length 13 (8 + 1 + 4) keeps the embedded null and the text after it; the name
  // must end at the null.
  sys->set_processes({{std::u16string(u"Zoom.exe\0junk", 13), 20, 1},
                      {long_name, 21, 1},
                      {std::u16string(u"bad") + char16_t(0xDC00) + u".exe", 22, 1}});
  auto t = process_table(*sys);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], (ProcessEntry{"Zoom.exe", 20, 1}));
  // The 300 characters are cut to 260.
  EXPECT_EQ(t[1].exe_name, std::string(260, 'a'));
  // A lone surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(t[2].exe_name, "bad\xEF\xBF\xBD.exe");
  sys->set_fault(sim::Call::ProcessSnapshot, {sim::Fault::Kind::Fail, pa::hr::fail, 1});
  EXPECT_TRUE(process_table(*sys).empty());
}

TEST_F(SessionsTest, PublishesHoldersOnlyWhileTheMicrophoneWatchIsOn) {
  auto watcher = capture::start_mic_sessions_watcher(sys);
  EXPECT_EQ(watcher->capture_holders(), HolderSnapshot{});
  watcher->set_mic_watch(true);
  // Turning on a watch that is already on must change nothing, so the log line below appears once.
  watcher->set_mic_watch(true);
  EXPECT_EQ(logs.count("meeting detection: microphone watcher on"), 1u);
  ASSERT_TRUE(eventually([&] { return !watcher->capture_holders().pids.empty(); }));
  EXPECT_EQ(watcher->capture_holders(), (HolderSnapshot{{20, 21}, table}));
  // Pid 60 is active on out-1, but the playback watch is still off.
  EXPECT_EQ(watcher->playback_holders(), HolderSnapshot{});

  watcher->set_playback_watch(true);
  ASSERT_TRUE(eventually([&] { return !watcher->playback_holders().pids.empty(); }));
  EXPECT_EQ(watcher->playback_holders(), (HolderSnapshot{{60}, table}));
  EXPECT_TRUE(logs.contains("auto-finish: playback watcher on", "vornu_capture::windows::mic_sessions"));

  watcher->set_mic_watch(false);
  EXPECT_EQ(watcher->capture_holders(), HolderSnapshot{});  // at once, before the thread reacts
  EXPECT_TRUE(logs.contains("meeting detection: microphone watcher off"));
  // With the microphone watch off, nothing is listed and the playback side stays as it was.
  sys->set_sessions("out-1", {});
  std::this_thread::sleep_for(300ms);  // several passes' worth of simulated time
  EXPECT_EQ(watcher->playback_holders(), (HolderSnapshot{{60}, table}));
  EXPECT_EQ(watcher->capture_holders(), HolderSnapshot{});
  // Clears the playback snapshot even though the microphone watch is off and no pass is listing.
  watcher->set_playback_watch(false);
  EXPECT_EQ(watcher->playback_holders(), HolderSnapshot{});
}

// A snapshot kept from an earlier read, longer and with other names, ends up as the published one.
TEST_F(SessionsTest, ReadingIntoAKeptSnapshotGivesThePublishedOne) {
  auto watcher = capture::start_mic_sessions_watcher(sys);
  HolderSnapshot kept{{1, 2, 3}, {{"a-name-longer-than-any-in-the-table.exe", 1, 0}, {"b.exe", 2, 1}, {"c.exe", 3, 1}}};
  watcher->read_capture_holders(kept);
  EXPECT_EQ(kept, HolderSnapshot{});
  watcher->set_mic_watch(true);
  ASSERT_TRUE(eventually([&] { return !watcher->capture_holders().pids.empty(); }));
  watcher->read_capture_holders(kept);
  EXPECT_EQ(kept, (HolderSnapshot{{20, 21}, table}));
  // The holders stay 20 and 21 and only the process table grows, which must be published too,
  // including a process that holds no microphone.
  sys->set_processes({{u"Zoom.exe", 20, 1}, {u"chrome.exe", 21, 1}, {u"explorer.exe", 1, 0}});
  const HolderSnapshot grown{{20, 21}, {{"Zoom.exe", 20, 1}, {"chrome.exe", 21, 1}, {"explorer.exe", 1, 0}}};
  ASSERT_TRUE(eventually([&] { return watcher->capture_holders() == grown; }, 10000ms));
  watcher->read_capture_holders(kept);
  EXPECT_EQ(kept, grown);
  watcher->set_mic_watch(false);
  watcher->read_capture_holders(kept);
  EXPECT_EQ(kept, HolderSnapshot{});
}

TEST_F(SessionsTest, FailuresWarnOnceAndKeepThePreviousSnapshot) {
  auto watcher = capture::start_mic_sessions_watcher(sys);
  watcher->set_mic_watch(true);
  ASSERT_TRUE(eventually([&] { return !watcher->capture_holders().pids.empty(); }));
  // The fault lasts three calls, so that repeated failures would show up as repeated warnings.
  sys->set_fault(sim::Call::EnumEndpoints, {sim::Fault::Kind::Fail, pa::hr::service_not_running, 3});
  ASSERT_TRUE(eventually([&] { return logs.contains("meeting detection: capture sessions readable again"); }, 10000ms));
  EXPECT_EQ(logs.count("meeting detection: cannot read capture sessions: HRESULT 0x88890010"), 1u);
  EXPECT_EQ(watcher->capture_holders(), (HolderSnapshot{{20, 21}, table}));
}

TEST_F(SessionsTest, NoHoldersMeansNoProcessTable) {
  sys->set_sessions("mic-1", {});
  sys->set_sessions("mic-2", {});
  auto watcher = capture::start_mic_sessions_watcher(sys);
  watcher->set_mic_watch(true);
  // A plain sleep, since no change is expected that could be waited for.
  std::this_thread::sleep_for(50ms);
  // The table must be empty as well, although the simulation has two processes.
  EXPECT_EQ(watcher->capture_holders(), HolderSnapshot{});
}

TEST_F(SessionsTest, AWatcherWhoseThreadFailsStillAnswers) {
  sys->set_fault(sim::Call::ThreadInitialize, {sim::Fault::Kind::Fail, pa::hr::changed_mode, 1});
  auto watcher = capture::start_mic_sessions_watcher(sys);
  // Waits until the thread has failed, so that the watch is turned on afterwards.
  ASSERT_TRUE(eventually([&] { return logs.contains("meeting detection: COM: HRESULT 0x80010106"); }));
  watcher->set_mic_watch(true);
  EXPECT_EQ(watcher->capture_holders(), HolderSnapshot{});

  // Here the thread never starts, yet the caller still gets a watcher that answers with empty
  // snapshots.
  capture::fail_next_thread_start("vornu-mic-sessions", "Resource temporarily unavailable");
  auto threadless = capture::start_mic_sessions_watcher(sys);
  EXPECT_TRUE(logs.contains("meeting detection: cannot start the microphone watcher: Resource temporarily unavailable"));
  threadless->set_mic_watch(true);
  EXPECT_EQ(threadless->capture_holders(), HolderSnapshot{});
}

// A pass that throws is a failed pass: logged once, and the watcher lists again at its next period.
TEST_F(SessionsTest, APassThatThrowsIsLoggedAndTheWatcherGoesOn) {
  // These throw at different stages of a pass, the last one after holders have been found.
  for (auto call : {sim::Call::CreateEnumerator, sim::Call::EnumEndpoints, sim::Call::ProcessSnapshot}) {
    SCOPED_TRACE(int(call));
    // Each round counts its own warnings, so earlier lines must go.
    logs.clear();
    sys->set_fault(call, {sim::Fault::Kind::Throw, pa::hr::fail, 2});
    auto watcher = capture::start_mic_sessions_watcher(sys);
    watcher->set_mic_watch(true);
    ASSERT_TRUE(eventually([&] { return !watcher->capture_holders().pids.empty(); }, 10000ms));
    EXPECT_EQ(watcher->capture_holders(), (HolderSnapshot{{20, 21}, table}));
    EXPECT_EQ(logs.count("meeting detection: cannot read capture sessions: simulated failure in the audio system"), 1u);
    // Checked without waiting: recovery must be logged by the time the new snapshot can be read.
    EXPECT_TRUE(logs.contains("meeting detection: capture sessions readable again"));
  }
}

}  // namespace
}  // namespace vornu::testing
