// Both tracks of a recording keep to the devices' clock: a capture thread held up by a loaded
// machine moves nothing in its track, and audio a device really lost is filled where it was lost.
#include <regex>

#include "chunks/flac_check.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "fixture.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

class Alignment : public RecorderFixture {
 protected:
  // Real time: a 150 ms hold stays far from the one second after which a device loses packets.
  Alignment() : RecorderFixture(1.0) { server.set_model(model.hook()); }
  void SetUp() override { make_recorder(server.base_url()); }

  SessionState state_of(const std::string& id) {
    auto s = recorder_status(*recorder);
    if (s.current && s.current->id == id) return s.current->state;
    for (auto& e : s.sessions)
      if (e.id == id) return e.state;
    return SessionState::failed(SessionFailure::refused("no entry"));
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
};

// A track's runs of silence between its first and its last sound, in seconds of the track.
struct Quiet {
  double from = 0.0, seconds = 0.0;
};
std::vector<Quiet> quiet_runs(const std::vector<std::int16_t>& samples) {
  constexpr int quiet = 8;            // the devices play noise far above this
  constexpr std::size_t shortest = 320;  // 20 ms
  std::vector<Quiet> out;
  std::size_t i = 0;
  while (i < samples.size() && std::abs(samples[i]) <= quiet) ++i;  // the unfilled start
  while (i < samples.size()) {
    std::size_t j = i;
    while (j < samples.size() && std::abs(samples[j]) <= quiet) ++j;
    if (j == samples.size()) break;  // the stop's padding
    if (j - i >= shortest) out.push_back({double(i) / 16000.0, double(j - i) / 16000.0});
    i = j + 1;
  }
  return out;
}

TEST_F(Alignment, AHeldUpReaderInsertsNothingAndADeviceLossIsFilled) {
  StartOutcome o = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(o.kind, StartOutcome::Kind::Started);
  const std::string id = o.session_id;
  MonoTime started;
  {
    auto lk = recorder->lock_state();
    started = recorder->state(lk).live->started;
  }
  // Computer audio: its reader is held up 150 ms, whenever the timeline gets to it. The
  // microphone: its device loses 150 ms of its own clock, one second into the session.
  const MonoTime lost_from = started + 1000ms;
  ASSERT_LT(sys->now(), lost_from - 200ms);
  sys->lose_capture("mic-1", lost_from, 150ms);
  sys->schedule(500ms, [](sim::SimAudioSystem& s) { s.stall_reads("out-1", 150ms); });
  while (sys->now() < started + 2000ms) std::this_thread::sleep_for(5ms);
  run(stop_recording(recorder));

  // The reader was held up as long as asked (the capture's own account of its reads).
  std::smatch held;
  std::string theirs_capture;
  for (auto& l : logs.lines())
    if (l.message.starts_with("theirs: ") && l.message.find("maxInterval=") != std::string::npos)
      theirs_capture = l.message;
  ASSERT_TRUE(std::regex_search(theirs_capture, held, std::regex(R"(maxInterval=([0-9.]+)s)"))) << theirs_capture;
  EXPECT_GE(std::stod(held[1]), 0.149) << theirs_capture;

  std::string stopped;
  for (auto& l : logs.lines())
    if (l.message.find(": stopped after ") != std::string::npos) stopped = l.message;
  ASSERT_FALSE(stopped.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stopped, m, std::regex(R"(ours: in=\d+ formatChanges=\d+ rejected=\d+ gaps=(\d+)/([0-9.]+)s)")))
      << stopped;
  EXPECT_GE(std::stoul(m[1]), 1u) << stopped;
  EXPECT_GE(std::stod(m[2]), 0.14) << stopped;
  // Both tracks as long as the session: the hold added nothing to computer audio (each track may
  // begin up to 0.1 s late, which the writer leaves unfilled).
  std::smatch drift;
  ASSERT_TRUE(std::regex_search(stopped, drift, std::regex(R"(drift=(-?[0-9.]+)s)"))) << stopped;
  EXPECT_LT(std::abs(std::stod(drift[1])), 0.1) << stopped;

  // What the tracks hold, by where their samples lie; the stop's padding at the end (how late
  // the stop came is the machine's) is left out.
  ASSERT_TRUE(eventually([&] { return state_of(id).kind == SessionState::Kind::Done; }));
  auto rec = model.recording(id);
  ASSERT_TRUE(rec);
  auto track = [&](const char* word) {
    std::vector<std::int16_t> all;
    for (auto& [n, bytes] : rec->chunks[word]) {
      auto d = decode_flac(bytes);
      EXPECT_TRUE(d.ok) << d.error;
      all.insert(all.end(), d.samples.begin(), d.samples.end());
    }
    return all;
  };
  auto theirs = track("theirs"), ours = track("ours");
  ASSERT_GT(theirs.size(), 16000u);
  ASSERT_GT(ours.size(), 16000u);
  // The held-up reader: no silence anywhere in its track.
  for (auto& q : quiet_runs(theirs)) ADD_FAILURE() << "theirs: " << q.seconds << " s of silence at " << q.from << " s";
  // The loss: filled with silence where the device lost it, and the track after it on the
  // session's clock again (before it, the track may run up to 0.1 s behind, as it began).
  auto gaps = quiet_runs(ours);
  ASSERT_EQ(gaps.size(), 1u);
  const double lost_at = std::chrono::duration<double>(lost_from - started).count();
  // The device's 10 ms packets: the last one before the loss ends within 10 ms after its
  // start, the first one after it begins within 10 ms after its end.
  EXPECT_GE(gaps[0].from, lost_at - 0.11);
  EXPECT_LE(gaps[0].from, lost_at + 0.012);
  EXPECT_GE(gaps[0].seconds, 0.14);
  const double resumed = gaps[0].from + gaps[0].seconds;
  EXPECT_GE(resumed, lost_at + 0.149);
  EXPECT_LE(resumed, lost_at + 0.162);
}

}  // namespace
}  // namespace vornu::testing
