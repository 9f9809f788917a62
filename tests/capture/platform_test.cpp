// The once-per-process probe of how computer audio is captured.
#include "capture/windows/audio_platform.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using ProbeTest = SimFixture;

TEST_F(ProbeTest, ProcessLoopbackIsProbedOnceForEveryCaller) {
  auto platform = capture::make_audio_platform(sys);
  // The endpoint-only answer is known without asking the system.
  EXPECT_EQ(platform->system_audio_mode_for(true), "endpoint-loopback");
  EXPECT_TRUE(sys->activations().empty());  // no probe for endpoint-only
  std::vector<std::thread> callers;
  std::vector<std::string> answers(4);
  // Each thread writes only its own element of a vector that is already full size, so the answers
  // need no lock.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { answers[i] = platform->system_audio_mode_for(false); });
  for (auto& t : callers) t.join();
  for (auto& a : answers) EXPECT_EQ(a, "process-loopback");
  EXPECT_EQ(sys->activations().size(), 1u);
  EXPECT_EQ(sys->started_streams(""), 0);  // the probe's stream is closed
}

// The first answer is kept by the platform object, even when process loopback becomes available
// later. The single activation is the failed probe.
TEST_F(ProbeTest, AFailedProbeStaysEndpointLoopbackForTheProcess) {
  sys->set_process_loopback(false);
  auto platform = capture::make_audio_platform(sys);
  EXPECT_EQ(platform->system_audio_mode(), "endpoint-loopback");
  sys->set_process_loopback(true);
  EXPECT_EQ(platform->system_audio_mode(), "endpoint-loopback");
  EXPECT_EQ(sys->activations().size(), 1u);
}

TEST_F(ProbeTest, ProbeFailuresOfEveryKindGiveEndpointLoopback) {
  // An error code and an exception must both turn into an answer and not reach the caller.
  for (auto fault : {sim::Fault{sim::Fault::Kind::Fail, pa::hr::changed_mode}, sim::Fault{sim::Fault::Kind::Throw}}) {
    auto s = std::make_shared<sim::SimAudioSystem>(test_speed);
    s->set_fault(sim::Call::ThreadInitialize, fault);
    EXPECT_EQ(capture::make_audio_platform(s)->system_audio_mode(), "endpoint-loopback");
  }
  auto s = std::make_shared<sim::SimAudioSystem>(test_speed);
  // Here the activation returns no object, which counts as a failed probe.
  s->set_fault(sim::Call::ProcessLoopbackActivation, {sim::Fault::Kind::NullObject});
  EXPECT_EQ(capture::make_audio_platform(s)->system_audio_mode(), "endpoint-loopback");
}

TEST_F(ProbeTest, TheAsyncModeDoesNotBlockOnAHeldActivation) {
  // The hold comes before the request, so the probe is sure to be waiting when the 30 ms run out.
  // A call that blocked would never reach the release below.
  sys->hold_activations(true);
  auto platform = capture::make_audio_platform(sys);
  auto mode = system_audio_mode_async(*platform);
  EXPECT_EQ(mode.wait_for(30ms), std::future_status::timeout);
  sys->hold_activations(false);
  ASSERT_EQ(mode.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(mode.get(), "process-loopback");
}

}  // namespace
}  // namespace vornu::testing
