// Level meters: the level scale, starting, reuse, the read watchdog and failures.
#include <cmath>
#include <limits>
#include <numbers>

#include "capture/windows/mic_meter.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using NameResult = std::expected<std::string, std::string>;

using capture::level_scale;
using capture::MeterComputerAudio;
using capture::MeterDefaultMicrophone;
using capture::MeterMicrophone;
using capture::packet_level_db;

// Levels map linearly from -60..0 dB to 0..1, as (dB + 60) / 60 with the ends clamped. -90 dB is
// the floor that a packet without sound gives, whether its samples are zero, missing or flagged.
TEST(MeterLevelTest, ScaleRunsFromMinus60dBToFullScale) {
  // 4800 samples at 48 kHz hold exactly 44 cycles of 440 Hz, so the sine's RMS is 1/sqrt(2), or
  // -3.01 dB, and its level (60 - 3.01) / 60 = 0.95.
  std::vector<float> zeros(480, 0.0f), sine(4800), square(480);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = float(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  EXPECT_EQ(packet_level_db(zeros, false), -90.0f);
  EXPECT_EQ(packet_level_db({}, false), -90.0f);
  // The flag wins over the samples: this square wave would otherwise measure 0 dB.
  EXPECT_EQ(packet_level_db(square, true), -90.0f);
  EXPECT_EQ(level_scale(-90.0f), 0.0f);
  EXPECT_EQ(level_scale(-60.0f), 0.0f);
  // Without the clamp this would be -15 / 60 = -0.25.
  EXPECT_EQ(level_scale(-75.0f), 0.0f);
  EXPECT_NEAR(level_scale(packet_level_db(sine, false)), 0.95f, 0.002f);
  EXPECT_EQ(level_scale(packet_level_db(square, false)), 1.0f);
  EXPECT_EQ(level_scale(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  // Non-finite samples add nothing to the sum but still count in the length, so 478 of 480 samples
  // remain at full scale, about -0.018 dB. Leaving them out of the length too would give 0 dB and
  // miss the tolerance.
  square[0] = std::numeric_limits<float>::quiet_NaN();
  square[1] = std::numeric_limits<float>::infinity();
  float db = packet_level_db(square, false);
  EXPECT_FALSE(std::isnan(db));
  EXPECT_NEAR(db, 20 * std::log10(std::sqrt(478.0 / 480.0)), 1e-4);
}

class MeterTest : public SimFixture {
 protected:
  // Shared ownership is needed by the asynchronous start, which takes the pointer itself; the
  // other calls take a reference.
  std::shared_ptr<capture::MeterSlot> slot = std::make_shared<capture::MeterSlot>(sys);
  // This runs even when a failed ASSERT leaves the test early, so the meter is stopped in either
  // case. Stopping a slot that was already stopped must therefore work.
  void TearDown() override { capture::stop_meter(*slot); }
};

// A read takes the highest level since the read before it, so each wait below also consumes what
// it sees.
TEST_F(MeterTest, MicrophoneMeterReadsTheLoudestPacketSinceTheLastRead) {
  auto r = capture::start_meter(*slot, MeterDefaultMicrophone{}, false);
  ASSERT_TRUE(r) << r.error();
  // A microphone meter reports no name; a computer audio meter returns the output's name here.
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(logs.contains("mic meter: started (48000 Hz / 1 ch, default device)", "vornu_capture::windows::mic_meter"));
  // A -6 dB tone has an RMS of about -9 dB: (60 - 9) / 60.
  float level = 0;
  // The level can still be 0 just after the start. The value that ends the wait is kept, because a
  // second read would no longer find it.
  ASSERT_TRUE(eventually([&] { return (level = capture::meter_level(*slot)) > 0; }));
  EXPECT_NEAR(level, 0.85f, 0.01f);
  sys->set_signal("mic-1", sim::Signal::silence());
  std::this_thread::sleep_for(20ms);
  // This read throws away the peak of tone packets that arrived before the switch to silence.
  capture::meter_level(*slot);
  ASSERT_TRUE(eventually([&] { return capture::meter_level(*slot) == 0.0f; }));
  capture::stop_meter(*slot);
  EXPECT_TRUE(logs.contains("mic meter: stopped after "));
  EXPECT_EQ(capture::meter_level(*slot), 0.0f);
}

// Pausing the microphone stops its packets without ending the meter, which makes a level that is
// counted twice or held over visible as a non-zero read.
TEST_F(MeterTest, EveryPacketLevelCountsInExactlyOneRead) {
  ASSERT_TRUE(capture::start_meter(*slot, MeterDefaultMicrophone{}, false));
  ASSERT_TRUE(eventually([&] { return sys->started_streams("mic-1") == 1; }));
  ASSERT_TRUE(eventually([&] { return capture::meter_level(*slot) > 0.8f; }));
  sys->set_paused("mic-1", true);
  // Once a drain in progress has ended, reads without packets between them give 0.
  ASSERT_TRUE(eventually([&] { return capture::meter_level(*slot) == 0.0f; }));
  // Had a read left the old peak in place, one of these would return about 0.85 again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(capture::meter_level(*slot), 0.0f);
  sys->set_paused("mic-1", false);
  ASSERT_TRUE(eventually([&] { return capture::meter_level(*slot) > 0.8f; }));
}

TEST_F(MeterTest, ComputerAudioMeterIsReusedAndMicrophoneMeterReopened) {
  auto r = capture::start_meter(*slot, MeterComputerAudio{}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Speakers (Realtek)");
  // Later counts are compared with this one, so streams opened earlier do not matter.
  auto opened = sys->initializations().size();
  EXPECT_TRUE(sys->initializations().back().stream_flags & pa::stream_flags::loopback);
  // Asking again for the running computer audio meter gives the same name and opens no stream.
  EXPECT_EQ(capture::start_meter(*slot, MeterComputerAudio{}, true), r);
  EXPECT_EQ(sys->initializations().size(), opened);

  // The slot holds one meter, so starting another source stops the computer audio meter first.
  ASSERT_TRUE(capture::start_meter(*slot, MeterDefaultMicrophone{}, false));
  EXPECT_TRUE(logs.contains("system audio meter: stopped after "));
  ASSERT_TRUE(capture::start_meter(*slot, MeterDefaultMicrophone{}, false));
  // Both microphone starts open a stream, the second one despite the unchanged source: opened + 2.
  EXPECT_EQ(sys->initializations().size(), opened + 2);
  // The first microphone stream must be closed by now, or this would be 2.
  EXPECT_EQ(sys->started_streams("mic-1"), 1);
}

TEST_F(MeterTest, ARequestedMicrophoneThatIsNotAnActiveCaptureDeviceFallsBack) {
  sys->add_endpoint(mic("mic-2", "Headset", 2));
  ASSERT_TRUE(capture::start_meter(*slot, MeterMicrophone{"mic-2"}, false));
  EXPECT_TRUE(logs.contains("mic meter: started (48000 Hz / 2 ch, chosen device)"));
  sys->set_endpoint_state("mic-2", pa::device_state::disabled);
  // The three ids are a disabled microphone, an output and an unknown device. The channel count
  // shows which device was opened: 2 for mic-2, 1 for the default.
  for (std::string id : {"mic-2", "out-1", "nothing"}) {
    logs.clear();
    ASSERT_TRUE(capture::start_meter(*slot, MeterMicrophone{id}, false));
    EXPECT_TRUE(logs.contains("mic meter: the requested device is not an active capture device; using the default")) << id;
    EXPECT_TRUE(logs.contains("mic meter: started (48000 Hz / 1 ch, default device)")) << id;
  }
}

TEST_F(MeterTest, AnUnreadMeterEndsAfterThreeSecondsAndReuseStartsANewOne) {
  ASSERT_TRUE(capture::start_meter(*slot, MeterComputerAudio{}, true));
  // Nothing may call meter_level before this message appears, since a read would restart the three
  // seconds.
  ASSERT_TRUE(eventually([&] { return logs.contains("system audio meter: no level read for 3 s after "); }));
  ASSERT_TRUE(eventually([&] { return sys->started_streams("out-1") == 0; }));
  ASSERT_TRUE(eventually([&] { return capture::meter_level(*slot) == 0.0f; }));
  auto opened = sys->initializations().size();
  ASSERT_TRUE(capture::start_meter(*slot, MeterComputerAudio{}, true));
  // A meter that has ended is not reused, though the source is the same, so one more stream is
  // opened.
  EXPECT_EQ(sys->initializations().size(), opened + 1);
}

// The start has already succeeded, so this failure reaches the caller only as a level of 0, and
// the log gives its HRESULT.
TEST_F(MeterTest, CaptureFailureWhileMeasuringEndsTheMeter) {
  ASSERT_TRUE(capture::start_meter(*slot, MeterDefaultMicrophone{}, false));
  sys->invalidate_streams("mic-1");
  ASSERT_TRUE(eventually([&] { return logs.contains("mic meter: capture ended (HRESULT 0x88890004) after "); }));
  ASSERT_TRUE(eventually([&] { return sys->started_streams("mic-1") == 0 && capture::meter_level(*slot) == 0.0f; }));
}

TEST_F(MeterTest, OpeningFailuresAreReturnedAndLoggedOnce) {
  // The flag tells whether the "cannot open the device" line is expected. The two thread failures
  // are returned without it, because they are not errors reported by opening the device.
  struct Case {
    std::function<void()> arrange;
    std::string text;
    bool logged;
  } cases[] = {
      {[&] { sys->set_privacy_block(true); }, "access to the microphone is blocked by the privacy settings", true},
      {[&] { sys->set_fault(sim::Call::ThreadInitialize, {sim::Fault::Kind::Fail, pa::hr::changed_mode, 1}); },
       "COM: HRESULT 0x80010106", true},
      {[&] { sys->set_fault(sim::Call::Initialize, {sim::Fault::Kind::Fail, pa::hr::unsupported_format, 1}); },
       "HRESULT 0x88890008", true},
      {[&] { sys->set_fault(sim::Call::CreateEnumerator, {sim::Fault::Kind::Throw, pa::hr::fail, 1}); },
       "meter thread ended before it started", false},
      {[&] { capture::fail_next_thread_start("vornu-mic-meter", "Resource temporarily unavailable"); },
       "Resource temporarily unavailable", false},
  };
  for (auto& c : cases) {
    // The privacy block is a switch that stays on, so it is lifted before the next case is
    // arranged.
    sys->set_privacy_block(false);
    logs.clear();
    c.arrange();
    auto r = capture::start_meter(*slot, MeterDefaultMicrophone{}, false);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(logs.count("mic meter: cannot open the device (" + c.text + ")"), c.logged ? 1u : 0u) << c.text;
    EXPECT_EQ(capture::meter_level(*slot), 0.0f);
    EXPECT_EQ(sys->started_streams("mic-1"), 0);
  }
}

TEST_F(MeterTest, AsyncStartHandsTheResultOver) {
  // The wait is bounded, so a start that never finishes fails the test before get() is reached.
  auto pending = capture::start_meter_async(slot, MeterComputerAudio{}, true);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), NameResult("Speakers (Realtek)"));
}

}  // namespace
}  // namespace vornu::testing
