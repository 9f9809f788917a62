// The capture loop: packets, statistics, device changes, losses and reopening, stopping.
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "capture/windows/capture_loop.hpp"
#include "capture/windows/audio_platform.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using capture::CaptureStats;

// Gives the samples as the raw bytes a device buffer holds, four for each float.
std::vector<std::byte> bytes_of(const std::vector<float>& v) {
  std::vector<std::byte> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Compares floats by their bits: with `==` a NaN would differ from itself, and -0.0f could not be
// told from 0.0f.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// NaN and both infinities become plain zero, while negative zero, the smallest denormal and values
// beyond 1.0 must come through bit for bit: scrubbing neither clips nor flushes small values.
TEST(MakeSamplesTest, ScrubsNonFiniteSamplesAndKeepsEveryOtherBit) {
  float denormal = std::numeric_limits<float>::denorm_min();
  std::vector<float> in = {0.5f, std::numeric_limits<float>::quiet_NaN(), -0.0f, std::numeric_limits<float>::infinity(),
                           denormal, -std::numeric_limits<float>::infinity(), 1.5f, -1.0f};
  auto raw = bytes_of(in);
  SampleBuffer out;
  capture::make_samples(raw, 2, false, out);
  ASSERT_EQ(out.size(), 8u);
  std::vector<float> want = {0.5f, 0.0f, -0.0f, 0.0f, denormal, 0.0f, 1.5f, -1.0f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(out[i]), bits(want[i])) << i;

  capture::make_samples(raw, 2, true, out);  // silent: zeros whatever the bytes hold
  EXPECT_EQ(out.size(), 8u);
  for (float v : out) EXPECT_EQ(bits(v), 0u);

  // 20 bytes are five floats. With two channels only two whole frames fit, so four samples come
  // out and the half frame is dropped; with one channel all five are kept.
  capture::make_samples(std::span(raw).first(20), 2, false, out);  // 2.5 frames
  EXPECT_EQ(out.size(), 4u);
  capture::make_samples(std::span(raw).first(20), 0, false, out);  // no channels count as one
  EXPECT_EQ(out.size(), 5u);

  // A packet's length, past whole vectors into the tail: every exponent-all-ones pattern (NaNs
  // with any payload, infinities) scrubbed wherever it sits, every other pattern kept.
  const std::uint32_t patterns[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu, 0x7F800001u,
                                    0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x80000000u, 0x3F800000u};
  // 963 samples are 321 frames of three channels, and leave 3 over when divided by 4, 8 or 16, so
  // a tail remains after whole vectors of those widths. Stepping by 7 visits all ten patterns, and
  // `i / 13` shifts them so that they meet different vector positions.
  std::vector<std::uint32_t> words(963);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = patterns[(i * 7 + i / 13) % std::size(patterns)];
  std::vector<std::byte> packet(words.size() * 4);
  std::memcpy(packet.data(), words.data(), packet.size());
  capture::make_samples(packet, 3, false, out);
  ASSERT_EQ(out.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A float is NaN or infinite exactly when all eight exponent bits are set, whatever its sign
    // and payload. The largest finite value, 0x7F7FFFFF, has one of them clear and must stay.
    const bool non_finite = (words[i] & 0x7F800000u) == 0x7F800000u;
    ASSERT_EQ(bits(out[i]), non_finite ? 0u : words[i]) << i;
  }
}

TEST(StatsTest, CountsFlagsJumpsAndIntervals) {
  CaptureStats s;
  MonoTime t0{};
  const std::uint32_t rate = 48000;  // 480 frames = 10 ms = 100000 units
  capture::update_stats(s, 480, 0, 1'000'000, 0, t0, rate);
  // The second packet is due at 1'100'000, so it is 40'000 units, or 4 ms, late and not counted as
  // a jump. The third is due 100'000 after the second, at 1'240'000, and its 5 ms is counted: the
  // limit lies above 4 ms and reaches 5 ms. Its index should be 960 but is 1440, which makes the
  // one index jump.
  capture::update_stats(s, 480, pa::buffer_flags::silent, 1'100'000 + 40'000, 480, t0 + 10ms, rate);  // 4 ms off
  EXPECT_EQ(s.timestamp_jumps, 0u);
  capture::update_stats(s, 480, pa::buffer_flags::data_discontinuity | pa::buffer_flags::timestamp_error,
                        1'240'000 + 50'000, 960 + 480, t0 + 40ms, rate);  // 5 ms off, one packet skipped
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.frames, 1440u);
  EXPECT_EQ(s.silent, 1u);
  EXPECT_EQ(s.discontinuities, 1u);
  EXPECT_EQ(s.timestamp_errors, 1u);
  EXPECT_EQ(s.timestamp_jumps, 1u);
  EXPECT_NEAR(s.timestamp_jump_sum, 0.005, 1e-9);
  EXPECT_EQ(s.index_jumps, 1u);
  EXPECT_NEAR(s.max_interval, 0.030, 1e-9);
  // Wall time runs from the first call to the last, 40 ms. Device time is 1'290'000 - 1'000'000 =
  // 290'000 units of 100 ns, or 29 ms. The longest interval is the 30 ms between the second and
  // third calls.
  EXPECT_EQ(capture::stats_line(s, rate),
            "packets=3 frames=1440 (0.03s) silent=1 discontinuities=1 timestampErrors=1 span: wall=0.040s "
            "device=0.029s timestampJumps=1/0.01s indexJumps=1 maxInterval=0.030s");
  // No packets and a rate of zero must still print zeros: dividing zero frames by a zero rate
  // would put NaN into the line.
  EXPECT_EQ(capture::stats_line(CaptureStats{}, 0),
            "packets=0 frames=0 (0.00s) silent=0 discontinuities=0 timestampErrors=0 span: wall=0.000s "
            "device=0.000s timestampJumps=0/0.00s indexJumps=0 maxInterval=0.000s");
}

// Quotes and backslashes inside a reason are escaped, so the quoted text keeps a clear end.
TEST(SourceEventTest, TextForms) {
  EXPECT_EQ(source_event_text(SourceEvent::reopened("48000 Hz / 2 ch")), "Reopened { format: \"48000 Hz / 2 ch\" }");
  EXPECT_EQ(source_event_text(SourceEvent::lost("say \"no\"\\")), "Lost { reason: \"say \\\"no\\\"\\\\\" }");
  EXPECT_EQ(source_event_text(SourceEvent::fell_back(FallbackReason::DefaultChanged)), "FellBack(DefaultChanged)");
  // Linux allows 15 characters and a terminator in a thread name. The first name has 20 and is cut
  // to 15; the second has exactly 15 and stays whole.
  EXPECT_EQ(capture::os_thread_name("vornu-capture-theirs"), "vornu-capture-t");
  EXPECT_EQ(capture::os_thread_name("vornu-mic-meter"), "vornu-mic-meter");
}

class LoopTest : public SimFixture {
 protected:
  explicit LoopTest(double speed = test_speed) : SimFixture(speed) {}
  // The platform is made on the first call and shared by later ones. A test must make its changes
  // to `sys` that affect the start before it calls `start_capture`.
  std::unique_ptr<AudioSource> source(Track track, bool endpoint_only = false) {
    if (!platform) platform = capture::make_audio_platform(sys);
    return platform->open_source(track, endpoint_only);
  }
  // Counts from the packets already seen, so success means that audio is flowing now and not
  // merely that it once did.
  bool packets_grow(int by = 5) {
    int before = sink->count();
    return eventually([&] { return sink->count() >= before + by; });
  }
  std::shared_ptr<AudioPlatform> platform;
};

// For what is asserted of the loop's own waits: simulated time at twice real time, so that a
// second of a loaded machine's scheduling is only two simulated seconds, not twenty.
inline constexpr double wait_speed = 2.0;

class LoopWaitTest : public LoopTest {
 protected:
  LoopWaitTest() : LoopTest(wait_speed) {}
};

TEST_F(LoopWaitTest, DeliversFloatPacketsOnTheNamedThread) {
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow(20));
  EXPECT_EQ(sink->rate(), 48000u);
  EXPECT_EQ(sink->channels(), 1);
  EXPECT_EQ(sink->thread_name(), "vornu-capture-ours");
  EXPECT_EQ(sink->os_thread_name(), "vornu-capture-o");
  // The microphone plays a tone, so a packet of zeros would mean that samples were lost or a
  // buffer was handed over unfilled.
  EXPECT_EQ(sink->zero_packets(), 0);
  auto before = sys->now();
  src->stop_capture();
  EXPECT_LT(sys->now() - before, 1500ms);  // simulated: one 100 ms wait plus a loaded machine's scheduling
  EXPECT_TRUE(logs.contains("ours: microphone 48000 Hz / 1 ch | packets="));
  // A plain start and stop is silent towards the event sink: events tell only of changes during a
  // run.
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(sys->thread_initializations(), sys->thread_uninitializations());
}

// A sink with storage of its own, as the recorder's are: whether each packet came in the place
// it lent, and when the loop looked in idle and flushed.
class LendingSink final : public PacketSink {
 public:
  // The storage only grows. Growing may move it, so a place lent earlier must be finished with
  // before the next call; the length is what was asked for, the capacity all there is.
  std::optional<SampleBuffer> lend(std::size_t n) override {
    std::lock_guard l(m_);
    if (store_.size() < n) store_.resize(n);
    return SampleBuffer::in_place(store_.data(), n, store_.size());
  }
  void on_packet(AudioPacket p, MonoTime) override {
    std::lock_guard l(m_);
    ++packets_;
    // The address check is what tells a packet written into the lent storage from one that was
    // filled elsewhere.
    if (p.samples.in_place() && p.samples.data() == store_.data()) ++in_place_;
  }
  void idle(MonoTime) override {
    std::lock_guard l(m_);
    ++idles_;
  }
  void flush() override {
    std::lock_guard l(m_);
    // Stores the packets seen so far, so a last entry equal to the final count proves that no
    // packet came after the last flush.
    flushes_.push_back(packets_);
  }
  int packets() const { std::lock_guard l(m_); return packets_; }
  int in_place() const { std::lock_guard l(m_); return in_place_; }
  int idles() const { std::lock_guard l(m_); return idles_; }
  std::vector<int> flushes() const { std::lock_guard l(m_); return flushes_; }

 private:
  mutable std::mutex m_;
  std::vector<float> store_;
  int packets_ = 0, in_place_ = 0, idles_ = 0;
  std::vector<int> flushes_;  // the packets handed over by each flush
};

// Packets are written straight into the sink's place; the sink is told after each look at the
// device, and flushed whenever a stream closes, so nothing of a closed stream waits in it.
TEST_F(LoopTest, PacketsAreWrittenWhereTheSinkLendsAndEveryClosingFlushes) {
  auto lending = std::make_shared<LendingSink>();
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(lending, events));
  ASSERT_TRUE(eventually([&] { return lending->packets() >= 10; }));
  // A running stream is not flushed; the two flushes expected below come from the change of device
  // and from the stop.
  EXPECT_TRUE(lending->flushes().empty());
  sys->set_default(pa::DataFlow::Capture, "mic-2");  // the stream closes and reopens
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 2 ch\" }") == 1; }));
  // The old stream is flushed before the new one is announced, so the flush must already be
  // recorded once the event is seen.
  ASSERT_EQ(lending->flushes().size(), 1u);
  const int at_reopen = lending->packets();
  ASSERT_TRUE(eventually([&] { return lending->packets() >= at_reopen + 10; }));
  src->stop_capture();
  const auto flushes = lending->flushes();
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes.back(), lending->packets());  // nothing after the last flush
  EXPECT_EQ(lending->in_place(), lending->packets());
  EXPECT_GE(lending->idles(), 10);
}

TEST_F(LoopTest, ScriptedPacketsAreScrubbedSkippedOrFail) {
  // Turned on before the start, so the scripted packets cannot slip past before copies are kept.
  sink->keep(true);
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow(2));
  sys->script_packets("mic-1", {.flags = pa::buffer_flags::silent, .count = 2});
  sys->script_packets("mic-1", {.empty = true});
  sys->script_packets("mic-1", {.samples = {{3, std::numeric_limits<float>::quiet_NaN()}}});
  // The two silent packets come first in the script. Three more packets after them leave room for
  // the one carrying the NaN.
  ASSERT_TRUE(eventually([&] { return sink->zero_packets() >= 2; }));
  ASSERT_TRUE(packets_grow(3));
  bool scrubbed = false;
  for (auto& p : sink->kept()) {
    for (float v : p) EXPECT_FALSE(std::isnan(v));
    // At 48000 Hz a 10 ms mono packet has 480 samples. Sample 3 must be zero while its neighbour
    // is not, which tells a scrubbed packet from a silent one.
    scrubbed = scrubbed || (p.size() == 480 && p[3] == 0.0f && p[2] != 0.0f);
  }
  EXPECT_TRUE(scrubbed);
  // A packet whose length fails the check is not delivered: the stream is closed with its
  // statistics and opened again, as after a device failure.
  sys->script_packets("mic-1", {.oversized = true});
  ASSERT_TRUE(eventually([&] { return logs.contains("ours: capture stopped (Wrong length of data, got 480, expected at least 960); reopening"); }));
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 1 ch\" }") == 1; }));
  // Only packets flagged silent are counted, not the one with a scrubbed sample.
  EXPECT_TRUE(logs.contains("silent=2"));
  src->stop_capture();
}

TEST_F(LoopTest, ANewDefaultMicrophoneIsFollowedWithoutALoss) {
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow());
  sys->set_default(pa::DataFlow::Capture, "mic-2");
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 2 ch\" }") == 1; }));
  EXPECT_TRUE(logs.contains("ours: microphone 48000 Hz / 1 ch | packets="));
  ASSERT_TRUE(eventually([&] { return sink->channels() == 2; }));
  // The reopening is the only event: moving to a new default is not reported as a loss.
  EXPECT_EQ(events->events().size(), 1u);
  src->stop_capture();
}

TEST_F(LoopTest, AFormatChangeReopensWithTheNewFormat) {
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow());
  auto changed = mic("mic-1", "Built-in Microphone", 2);
  changed.mix_format = float_format(2, 44100);
  // Adding an id that exists replaces the endpoint. The running stream then fails with the HRESULT
  // logged below, and the reopening reads the new mix format.
  sys->add_endpoint(changed, true);
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"44100 Hz / 2 ch\" }") == 1; }));
  ASSERT_TRUE(eventually([&] { return sink->rate() == 44100u; }));
  EXPECT_TRUE(logs.contains("ours: capture stopped (HRESULT 0x88890004); reopening"));
  src->stop_capture();
}

TEST_F(LoopTest, AStreamWithoutPacketsIsStillWatched) {
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  // A paused microphone gives no packets, so the loop has to notice the new default from its timed
  // waits. The "packets=0" below shows that no packet helped it.
  sys->set_paused("mic-1", true);
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  sys->set_default(pa::DataFlow::Capture, "mic-2");
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 2 ch\" }") == 1; }));
  EXPECT_TRUE(logs.contains("ours: microphone 48000 Hz / 1 ch | packets=0 frames=0"));
  src->stop_capture();
}

TEST_F(LoopTest, AChosenMicrophoneThatWasUnpluggedFollowsTheDefault) {
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  sys->set_endpoint_state("mic-2", pa::device_state::unplugged);
  auto src = source(Track::Ours);
  // The choice names a device that is present but unplugged, so the start uses the default
  // microphone; its single channel tells it from the two-channel headset.
  src->set_device(DeviceChoice::endpoint("mic-2"));
  auto r = src->start_capture(sink, events);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "48000 Hz / 1 ch");
  sys->add_endpoint(mic("mic-3", "Webcam"));
  // Having fallen back to the default, the source keeps following it. Both microphones have the
  // same format, so the event itself is the evidence of the move.
  sys->set_default(pa::DataFlow::Capture, "mic-3");
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 1 ch\" }") == 1; }));
  src->stop_capture();
}

TEST_F(LoopTest, LossIsReportedOnceAndTheSourceComesBack) {
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow());
  // The only microphone goes, so the reopening fails as well, and only then is "Lost" sent, with
  // the reason of the failed opening.
  sys->remove_endpoint("mic-1");
  ASSERT_TRUE(eventually([&] { return events->count("Lost { reason: \"HRESULT 0x80070490\" }") == 1; }));
  auto lost_at = sys->now();
  while (sys->now() - lost_at < 5s) std::this_thread::sleep_for(5ms);  // two more failed attempts
  // The attempts that failed in the meantime add no events, so a listener sees one loss however
  // long it lasts.
  EXPECT_EQ(events->events().size(), 1u);
  sys->add_endpoint(mic("mic-1"), true);
  ASSERT_TRUE(eventually([&] { return events->count("Reopened { format: \"48000 Hz / 1 ch\" }") == 1; }));
  ASSERT_TRUE(packets_grow());
  EXPECT_EQ(events->events().size(), 2u);
  src->stop_capture();
}

TEST_F(LoopTest, ReadFailureOfAChosenMicrophoneReopens) {
  sys->add_endpoint(mic("mic-2"));
  auto src = source(Track::Ours);
  src->set_device(DeviceChoice::endpoint("mic-2"));
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow());
  // The fault strikes a single call, so the first reopening succeeds. A stream that fails and
  // comes back at once sends "Reopened" without a "Lost" before it.
  sys->set_fault(sim::Call::NextPacketSize, {sim::Fault::Kind::Fail, pa::hr::device_invalidated, 1});
  ASSERT_TRUE(eventually([&] { return logs.contains("ours: capture stopped (HRESULT 0x88890004); reopening"); }));
  ASSERT_TRUE(eventually([&] { return events->events().size() == 1; }));
  EXPECT_EQ(events->events()[0], "Reopened { format: \"48000 Hz / 1 ch\" }");
  src->stop_capture();
}

TEST_F(LoopWaitTest, StopDuringTheRetryWaitEndsPromptlyWithoutAnotherOpening) {
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(sink, events));
  sys->remove_endpoint("mic-1");
  ASSERT_TRUE(eventually([&] { return events->events().size() == 1; }));
  // Both counts are taken while the device is gone and the loop is between attempts, so an opening
  // begun after the stop would raise them.
  auto inits = sys->thread_initializations();
  std::size_t opened = sys->initializations().size();
  auto before = sys->now();
  src->stop_capture();
  EXPECT_LT(sys->now() - before, 1500ms);  // simulated: under the 2 s retry wait
  EXPECT_EQ(sys->initializations().size(), opened);
  EXPECT_EQ(sys->thread_initializations(), inits);
  // Equal to the earlier count of initializations: the capture thread has cleaned up by the time
  // `stop_capture` returns.
  EXPECT_EQ(sys->thread_uninitializations(), inits);
}

TEST_F(LoopTest, ChosenOutputIsGivenUpWhenTheDefaultMovesToAThirdDevice) {
  sys->add_endpoint(output("out-2", "Monitor"));
  sys->add_endpoint(output("out-3", "Headphones"));
  auto src = source(Track::Theirs);
  src->set_target(SystemAudioOutput{"out-2"});
  auto r = src->start_capture(sink, events);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "endpoint-loopback");
  sys->set_default(pa::DataFlow::Render, "out-2");  // the chosen one itself: nothing happens
  ASSERT_TRUE(packets_grow(150));                   // well over a second of watching
  EXPECT_TRUE(events->events().empty());
  sys->set_default(pa::DataFlow::Render, "out-3");
  // The order matters to a listener: first it learns that its choice was given up, then in which
  // format the audio continues.
  ASSERT_TRUE(eventually([&] { return events->events().size() == 2; }));
  EXPECT_EQ(events->events()[0], "FellBack(DefaultChanged)");
  EXPECT_EQ(events->events()[1], "Reopened { format: \"48000 Hz / 2 ch\" }");
  EXPECT_TRUE(logs.contains("theirs: computer audio: the chosen output is given up (DefaultChanged); every app's sound"));
  EXPECT_TRUE(logs.contains("theirs: endpoint-loopback 48000 Hz / 2 ch | packets="));
  EXPECT_EQ(sys->activations().size(), 1u);  // every app's sound now
  src->stop_capture();
}

TEST_F(LoopTest, ChosenOutputIsGivenUpWhenTheDefaultCannotBeReadAnyMore) {
  sys->add_endpoint(output("out-2", "Monitor"));
  auto src = source(Track::Theirs);
  src->set_target(SystemAudioOutput{"out-2"});
  ASSERT_TRUE(src->start_capture(sink, events));
  // The chosen output itself is untouched. A default that can no longer be read counts as changed,
  // so the choice is given up all the same.
  sys->set_default(pa::DataFlow::Render, std::nullopt);
  ASSERT_TRUE(eventually([&] { return events->events().size() == 2; }));
  EXPECT_EQ(events->events()[0], "FellBack(DefaultChanged)");
  src->stop_capture();
}

TEST_F(LoopTest, EndpointLoopbackOfTheDefaultFollowsANewDefault) {
  sys->add_endpoint(output("out-2", "Monitor"));
  // The second argument asks for loopback of the default endpoint. Nothing was chosen, so a new
  // default gives only "Reopened" and no "FellBack".
  auto src = source(Track::Theirs, true);
  ASSERT_TRUE(src->start_capture(sink, events));
  ASSERT_TRUE(packets_grow());
  sys->set_default(pa::DataFlow::Render, "out-2");
  ASSERT_TRUE(eventually([&] { return sys->started_streams("out-2") == 1; }));
  ASSERT_TRUE(eventually([&] { return events->events().size() == 1; }));
  EXPECT_EQ(events->events()[0], "Reopened { format: \"48000 Hz / 2 ch\" }");
  // The stream on the old output must be closed, or the same sound could be taken from two
  // devices.
  EXPECT_EQ(sys->started_streams("out-1"), 0);
  src->stop_capture();
}

TEST_F(LoopTest, RemovedChosenOutputFallsBackAsMissing) {
  sys->add_endpoint(output("out-2", "Monitor"));
  auto src = source(Track::Theirs);
  src->set_target(SystemAudioOutput{"out-2"});
  ASSERT_TRUE(src->start_capture(sink, events));
  sys->set_endpoint_state("out-2", pa::device_state::disabled);
  // "FellBack(Missing)" counts once by itself and once in the list, so that event alone makes 1 +
  // 1 = 2 and ends the wait, whether or not the reopening has been reported yet.
  ASSERT_TRUE(eventually([&] { return events->count("FellBack(Missing)") + events->events().size() >= 2; }));
  // The read may fail first (and the reopening fall back) or the watch see it first.
  EXPECT_EQ(events->count("FellBack(Missing)"), 1);
  src->stop_capture();
}

TEST_F(LoopTest, RestartingUsesTheCurrentChoiceAndStoppingIdleReturns) {
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  auto src = source(Track::Ours);
  src->stop_capture();  // idle
  ASSERT_TRUE(src->start_capture(sink, events));
  src->set_device(DeviceChoice::endpoint("mic-2"));  // not before the next start
  ASSERT_TRUE(packets_grow());
  // Still one channel: a choice made during a run leaves the open stream alone.
  EXPECT_EQ(sink->channels(), 1);
  // Starting while running first ends the earlier run, so afterwards mic-1 has no stream and mic-2
  // exactly one.
  auto r = src->start_capture(sink, events);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "48000 Hz / 2 ch");
  EXPECT_EQ(sys->started_streams("mic-1"), 0);
  EXPECT_EQ(sys->started_streams("mic-2"), 1);
  src.reset();  // destroying stops
  // Checked right after the reset without waiting: the destructor returns only when the stream is
  // stopped.
  EXPECT_EQ(sys->started_streams("mic-2"), 0);
}

TEST_F(LoopTest, AsyncStartDoesNotWaitForAProcessLoopbackActivation) {
  auto src = source(Track::Theirs);
  sys->hold_activations(true);
  auto pending = start_capture_async(*src, sink, events);
  // The call came back although the activation is held, and the future stays unready: the waiting
  // is done elsewhere than on the caller's thread.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  sys->hold_activations(false);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "process-loopback");
  ASSERT_TRUE(packets_grow());
  // A second async start stops the first run on its own thread.
  auto again = start_capture_async(*src, sink, events);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  // One stream and not two: the second start closed the first run's stream before its own took
  // over.
  EXPECT_EQ(sys->started_streams(""), 1);
  src->stop_capture();
  EXPECT_EQ(sys->started_streams(""), 0);
}

TEST_F(LoopTest, AFailingSinkMakesTheLoopReopenNotTheProcessEnd) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto throwing = make_packet_sink([calls](AudioPacket, MonoTime) {
    // The counter is read before it is raised, so the fourth packet throws, and only that one.
    // Later calls go through, which lets the reopened stream run on.
    if ((*calls)++ == 3) throw std::runtime_error("sink failed");
  });
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(throwing, events));
  ASSERT_TRUE(eventually([&] { return logs.contains("ours: capture stopped (sink failed); reopening"); }));
  // More than ten calls can only be reached if packets keep coming to the same sink after the
  // failure.
  ASSERT_TRUE(eventually([&] { return *calls > 10; }));
  src->stop_capture();
}

// Gaps between consecutive instants, in simulated seconds.
std::vector<double> gaps(const std::vector<MonoTime>& at) {
  std::vector<double> g;
  for (std::size_t i = 1; i < at.size(); ++i) g.push_back(std::chrono::duration<double>(at[i] - at[i - 1]).count());
  return g;
}

// While the device stays gone every opening is two seconds after the one before (give or take a
// 100 ms sleep and the scheduler), and "Lost" goes out once, also when the event sink throws.
TEST_F(LoopTest, RetriesAreTwoSecondsApartAndLostIsSentOnceWhileTheDeviceStaysGone) {
  for (bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "throwing event sink" : "event sink");
    auto lost = std::make_shared<std::atomic<int>>(0);
    auto ev = make_event_sink([lost, throwing](SourceEvent e) {
      if (source_event_text(e).starts_with("Lost")) ++*lost;
      // Thrown after counting, so the test still sees the event while the loop has to survive the
      // exception and remember that "Lost" was sent.
      if (throwing) throw std::runtime_error("event sink failed");
    });
    // Each round has its own system, so neither recorded calls nor a removed microphone carry over
    // from the round before.
    auto fresh = std::make_shared<sim::SimAudioSystem>(wait_speed);
    fresh->add_endpoint(mic("mic-1"), true);
    // The test lets go of the platform at the end of this statement, so the source has to work
    // without the caller keeping it.
    auto src = capture::make_audio_platform(fresh)->open_source(Track::Ours, false);
    ASSERT_TRUE(src->start_capture(sink, ev));
    fresh->remove_endpoint("mic-1");
    ASSERT_TRUE(eventually([&] { return *lost >= 1; }));
    fresh->record_calls(sim::Call::DefaultEndpoint);  // from here on every call is an opening
    // Four openings give the three gaps checked below: about six simulated seconds, or three real
    // ones at this speed. The 30-second limit leaves room for a busy machine.
    ASSERT_TRUE(eventually([&] { return fresh->recorded_calls(sim::Call::DefaultEndpoint).size() >= 4; }, 30000ms));
    src->stop_capture();
    auto g = gaps(fresh->recorded_calls(sim::Call::DefaultEndpoint));
    ASSERT_GE(g.size(), 3u);
    for (double d : g) {
      EXPECT_GE(d, 2.0);
      EXPECT_LT(d, 3.9);  // not two waits in a row; the rest is scheduling at twice real speed
    }
    EXPECT_EQ(*lost, 1);
  }
}

// A packet sink that always throws gets a reopening every two seconds, not one per packet.
TEST_F(LoopWaitTest, APacketSinkThatKeepsFailingIsRetriedEveryTwoSeconds) {
  auto throwing = make_packet_sink([](AudioPacket, MonoTime) { throw std::runtime_error("sink failed"); });
  // Recorded from before the start, so the first gap runs from the original opening to the first
  // reopening and must be two seconds as well.
  sys->record_calls(sim::Call::Initialize);
  auto src = source(Track::Ours);
  ASSERT_TRUE(src->start_capture(throwing, events));
  ASSERT_TRUE(eventually([&] { return sys->recorded_calls(sim::Call::Initialize).size() >= 4; }, 30000ms));
  src->stop_capture();
  auto g = gaps(sys->recorded_calls(sim::Call::Initialize));
  for (double d : g) {
    EXPECT_GE(d, 2.0);
    EXPECT_LT(d, 3.9);
  }
  // Four openings are the start and three reopenings. Each of them succeeds, because the device is
  // fine and only the sink fails, so "Reopened" is sent and "Lost" is not.
  EXPECT_GE(events->count("Reopened { format: \"48000 Hz / 1 ch\" }"), 3);
  EXPECT_EQ(events->count("Lost { reason: \"sink failed\" }"), 0);
}

}  // namespace
}  // namespace vornu::testing

namespace vornu::testing {
namespace {

// Each packet carries the instant the device captured its first frame at. A capture thread held
// up 150 ms gets the packets it missed late and at once, each still with its own instant, so they
// follow one another without a gap; a packet whose timestamp the device flags as wrong carries
// none, and one the device places later carries that.
TEST(CaptureInstantTest, PacketsCarryTheDevicesInstantHoweverLateTheyAreRead) {
  // Real time: a 150 ms hold is far from the device's one second that would lose packets.
  auto sys = std::make_shared<sim::SimAudioSystem>(1.0);
  sys->add_endpoint(mic("mic-1"), true);
  struct Seen {
    // Empty when the device flagged the packet's timestamp as wrong.
    std::optional<MonoTime> captured;
    MonoTime read;
  };
  // The sink refers to these two from the capture thread. They are declared before the source, so
  // they are destroyed after it, even when a failed assertion leaves the test early.
  std::mutex m;
  std::vector<Seen> seen;
  auto count = [&] {
    std::lock_guard l(m);
    return seen.size();
  };
  auto sink = make_packet_sink([&](AudioPacket p, MonoTime read) {
    std::lock_guard l(m);
    seen.push_back({p.captured_at, read});
  });
  auto platform = capture::make_audio_platform(sys);
  auto src = platform->open_source(Track::Ours, false);
  // Taken before the start, as the lower bound for the first packet's instant.
  const MonoTime began = sys->now();
  ASSERT_TRUE(src->start_capture(sink, std::make_shared<RecordingEvents>()));
  ASSERT_TRUE(eventually([&] { return count() >= 10; }));
  // Ten packets have come by now, so the evenly spaced instants are checked on both sides of the
  // hold. During 150 ms about fifteen packets of 10 ms pile up in the device.
  sys->stall_reads("mic-1", 150ms);
  ASSERT_TRUE(eventually([&] { return count() >= 40; }));
  sys->script_packets("mic-1", {.flags = pa::buffer_flags::timestamp_error, .count = 2});
  // The offset is in units of 100 ns: 1'500'000 of them are 150 ms.
  sys->script_packets("mic-1", {.qpc_offset = 1'500'000});  // the device says 150 ms later
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    std::size_t unstamped = 0, last = 0;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (!seen[k].captured) {
        ++unstamped;
        last = k;
      }
    }
    // With `last` as the second flagged packet, the size must reach `last + 3`, so the shifted
    // packet and an ordinary one after it have both arrived.
    return unstamped == 2 && seen.size() >= last + 3;
  }));
  src->stop_capture();

  std::lock_guard l(m);
  // Stops at the first packet without an instant. The script was set after 40 packets had been
  // read, so the index is at least 40.
  std::size_t flagged = 0;
  while (flagged < seen.size() && seen[flagged].captured) ++flagged;
  ASSERT_GE(flagged, 40u);
  // The checks below read up to `flagged + 3`, so that element must exist.
  ASSERT_LT(flagged + 3, seen.size());
  EXPECT_GE(*seen[0].captured, began);
  std::chrono::nanoseconds longest_wait{0};
  for (std::size_t k = 0; k < flagged; ++k) {
    // A packet's instant is that of its first frame, and 480 frames at 48000 Hz last 10 ms, so
    // this is when its last frame was captured.
    MonoTime ended = *seen[k].captured + 10ms;
    EXPECT_LE(ended, seen[k].read) << k;  // nothing is read before the device has it
    longest_wait = std::max(longest_wait, seen[k].read - ended);
    if (k > 0) {
      // Exact equality holds only if instants come from the device's clock. Taken from the reading
      // time, they would bunch together after the hold.
      EXPECT_EQ(*seen[k].captured - *seen[k - 1].captured, 10ms) << k;
    }
  }
  // Packets end every 10 ms, so the first one to end within the hold does so at most 10 ms after
  // it begins and then waits at least 150 - 10 = 140 ms.
  EXPECT_GE(longest_wait, 140ms);  // the hold happened, and moved no instant
  EXPECT_FALSE(seen[flagged + 1].captured);
  ASSERT_TRUE(seen[flagged + 2].captured);
  // From the last good packet before the flagged pair to this one is three packets, 30 ms, and the
  // scripted offset adds 150 ms.
  EXPECT_EQ(*seen[flagged + 2].captured - *seen[flagged - 1].captured, 30ms + 150ms);
  ASSERT_TRUE(seen[flagged + 3].captured);
  // Four packets on and exactly 40 ms: the offset belonged to one packet, and neither it nor the
  // flagged pair shifts what follows.
  EXPECT_EQ(*seen[flagged + 3].captured - *seen[flagged - 1].captured, 40ms);
}

}  // namespace
}  // namespace vornu::testing
