// Starting a capture, probing the mode, metering and listing from the shared runtime: the
// waits hold no worker thread.
#include "capture/windows/mic_meter.hpp"
#include "capture/windows/audio_platform.hpp"
#include "core/runtime/runtime.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

// Spawned tasks here return nothing, so the result leaves through `out`; if it is still empty
// afterwards, the start never answered. `source` and `out` are only referred to and must outlive
// the task.
rt::Task<void> start_into(AudioSource& source, std::shared_ptr<PacketSink> sink,
                          std::shared_ptr<SourceEventSink> events, std::optional<StartResult>* out) {
  out->emplace(co_await start_capture_task(source, std::move(sink), std::move(events)));
}

// Waits for nothing itself, so the flag going up shows that the runtime had a worker to run it.
rt::Task<void> raise(std::atomic<bool>* flag) {
  flag->store(true);
  co_return;
}

rt::Task<void> mode_into(AudioPlatform& platform, std::string* out) { *out = co_await system_audio_mode_task(platform); }

rt::Task<void> lists_into(std::shared_ptr<pa::AudioSystem> audio, std::shared_ptr<capture::MeterSlot> slot,
                          std::vector<std::string>* out) {
  // `at(0)` needs at least one microphone in the list, which the fixture provides; on an empty
  // list it would throw.
  auto mics = co_await capture::list_mic_devices_task(audio);
  out->push_back(mics ? mics->at(0).name : mics.error());
  auto name = co_await capture::default_output_name_task(audio);
  out->push_back(name ? *name : name.error());
  auto meter = co_await capture::start_meter_task(slot, capture::MeterComputerAudio{}, true);
  out->push_back(meter ? *meter : meter.error());
}

class AwaitableTest : public SimFixture {
 protected:
  AwaitableTest() {
    rt::Runtime::Options o;
    // With a single worker, a start that blocked its thread would leave none for the second task,
    // and the wait for `other` would time out.
    o.workers = 1;
    runtime = std::make_unique<rt::Runtime>(o);
  }
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(AwaitableTest, AHeldActivationLeavesTheWorkerFree) {
  auto platform = capture::make_audio_platform(sys);
  auto src = platform->open_source(Track::Theirs, false);
  // Held before the start is spawned, so the start cannot complete until the hold is lifted below.
  sys->hold_activations(true);
  std::optional<StartResult> got;
  auto start = runtime->spawn("start-capture", start_into(*src, sink, events, &got));
  std::atomic<bool> other{false};
  runtime->spawn("other", raise(&other));
  EXPECT_TRUE(eventually([&] { return other.load(); }));
  EXPECT_FALSE(start.finished());
  sys->hold_activations(false);
  ASSERT_TRUE(start.wait_blocking(5s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->kind, "process-loopback");

  std::string mode;
  ASSERT_TRUE(runtime->spawn("mode", mode_into(*platform, &mode)).wait_blocking(5s));
  EXPECT_EQ(mode, "process-loopback");
  src->stop_capture();
}

TEST_F(AwaitableTest, AThreadThatEndsEarlyAnswersThroughTheTask) {
  auto platform = capture::make_audio_platform(sys);
  auto src = platform->open_source(Track::Ours, false);
  // The exception ends the capture thread before it can report a result. The waiting task must
  // still be answered, or the five-second wait below would run out.
  sys->set_fault(sim::Call::CreateEnumerator, {sim::Fault::Kind::Throw});
  std::optional<StartResult> got;
  ASSERT_TRUE(runtime->spawn("start-capture", start_into(*src, sink, events, &got)).wait_blocking(5s));
  // Two layers: the optional shows that the task finished, the result inside it that the start
  // failed.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().text(), "capture thread ended before it started");
}

TEST_F(AwaitableTest, MetersAndListsAnswerTasks) {
  auto slot = std::make_shared<capture::MeterSlot>(sys);
  std::vector<std::string> out;
  ASSERT_TRUE(runtime->spawn("lists", lists_into(sys, slot, &out)).wait_blocking(5s));
  // The third text is the meter's answer: metering computer audio gives the name of the default
  // output.
  EXPECT_EQ(out, (std::vector<std::string>{"Built-in Microphone", "Speakers (Realtek)", "Speakers (Realtek)"}));
  capture::stop_meter(*slot);
}

}  // namespace
}  // namespace vornu::testing
