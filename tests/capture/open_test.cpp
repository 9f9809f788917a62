// Which stream each track opens, every fallback, and the capture error texts.
#include "capture/windows/audio_platform.hpp"
#include "capture/windows/open.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using capture::AudioFailure;

// Each test arranges the simulated system, runs one start and then checks the returned source, the
// log and the calls that the system recorded.
class OpenTest : public SimFixture {
 protected:
  // The device and target are set before the start, which chooses the stream from them. The source
  // is stopped before returning, even after a failed start, so tests see recorded calls but should
  // find no running stream. Each call makes its own platform, so a loopback probe result is not
  // carried from one start to the next.
  StartResult start(Track track, bool endpoint_only, DeviceChoice device = {}, SystemAudioTarget target = {}) {
    auto platform = capture::make_audio_platform(sys);
    auto source = platform->open_source(track, endpoint_only);
    source->set_device(std::move(device));
    source->set_target(std::move(target));
    auto r = source->start_capture(sink, events);
    source->stop_capture();
    return r;
  }
};

TEST_F(OpenTest, MicrophoneOpensTheDefaultOrTheChosenDevice) {
  sys->add_endpoint(mic("mic-2", "USB Mic", 2));
  auto r = start(Track::Ours, false);
  ASSERT_TRUE(r) << r.error().text();
  // The last field is the fallback reason; nullopt means that the requested source was captured.
  EXPECT_EQ(*r, (SourceInfo{"48000 Hz / 1 ch", "microphone", false, std::nullopt}));
  EXPECT_TRUE(logs.contains("ours: microphone: default device", "vornu_capture::windows"));

  r = start(Track::Ours, false, DeviceChoice::endpoint("mic-2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "48000 Hz / 2 ch");
  EXPECT_TRUE(logs.contains("ours: microphone: chosen device"));
}

TEST_F(OpenTest, UnusableChosenMicrophoneFallsBackToTheDefault) {
  auto disabled = mic("mic-off");
  disabled.state = pa::device_state::disabled;
  sys->add_endpoint(disabled);
  // A disabled microphone, an output and an unknown id are all treated alike: the start succeeds
  // on the default device, and the log tells of the change.
  for (std::string id : {"mic-off", "out-1", "no-such-device"}) {
    logs.clear();
    auto r = start(Track::Ours, false, DeviceChoice::endpoint(id));
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(logs.contains("microphone: the chosen device is not active; using the default")) << id;
    EXPECT_TRUE(logs.contains("ours: microphone: default device")) << id;
  }
}

// Only the rate and channel count of the device's mix format are kept; its 24-bit PCM samples are
// requested as 32-bit float.
TEST_F(OpenTest, StreamsAreAlways32BitFloatAtTheMixRateAndChannels) {
  auto m = mic("mic-24", "24-bit", 1);
  m.mix_format.tag = pa::format_tag::extensible;
  m.mix_format.sub_format = pa::SubFormat::Pcm;
  m.mix_format.bits_per_sample = 24;
  m.mix_format.channels = 4;
  m.mix_format.sample_rate = 44100;
  sys->add_endpoint(m, true);
  auto r = start(Track::Ours, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "44100 Hz / 4 ch");
  auto init = sys->initializations().back();
  EXPECT_EQ(init.endpoint, "mic-24");
  // Four channels of 4 bytes make a 16-byte frame, and 44100 frames a second make 705600 bytes.
  // The mask 0xF has one bit for each of the four channels.
  EXPECT_EQ(init.format, (pa::WaveFormat{pa::format_tag::extensible, 4, 44100, 705600, 16, 32, 22, 32, 0xF,
                                         pa::SubFormat::IeeeFloat}));
  using namespace pa::stream_flags;
  // The two conversion flags let the audio engine convert from the device's mix format to the
  // requested one. Comparing the whole value also shows that a microphone stream has no loopback
  // flag.
  EXPECT_EQ(init.stream_flags, event_callback | auto_convert_pcm | src_default_quality);
}

TEST_F(OpenTest, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    // The system is passed in because the loop replaces it for each case; a captured one would be
    // easy to get wrong.
    std::function<void(sim::SimAudioSystem&)> arrange;
    std::string text;
  } cases[] = {
      {"privacy", [](auto& s) { s.set_privacy_block(true); },
       "access to the microphone is blocked by the privacy settings"},
      {"no default", [](auto& s) { s.set_default(pa::DataFlow::Capture, std::nullopt); }, "HRESULT 0x80070490"},
      {"null object", [](auto& s) { s.set_fault(sim::Call::GetService, {sim::Fault::Kind::NullObject}); },
       "HRESULT 0x00000000"},
      {"start", [](auto& s) { s.set_fault(sim::Call::Start, {sim::Fault::Kind::Fail, pa::hr::out_of_memory}); },
       "HRESULT 0x8007000E"},
      {"com", [](auto& s) { s.set_fault(sim::Call::ThreadInitialize, {sim::Fault::Kind::Fail, pa::hr::changed_mode}); },
       "COM: HRESULT 0x80010106"},
      {"format",
       [](auto& s) {
         // This device becomes the default with a format tag that the opener does not accept, so
         // the start fails before any stream runs.
         auto m = mic("mic-adpcm");
         m.mix_format.tag = 0x0002;
         s.add_endpoint(m, true);
       },
       "Could not find a compatible format"},
      {"utf-16",
       [](auto& s) {
         // 0xD800 is the first half of a surrogate pair with no second half after it, so the
         // device id cannot be converted from UTF-16.
         auto m = mic("mic-bad-id");
         m.raw_id = std::u16string(u"{0.0.1}.") + char16_t(0xD800);
         s.add_endpoint(m, true);
       },
       "String conversion error: invalid utf-16: lone surrogate found"},
      {"thread", [](auto&) { capture::fail_next_thread_start("vornu-capture-ours", "Resource temporarily unavailable"); },
       "Resource temporarily unavailable"},
      {"thread throws", [](auto& s) { s.set_fault(sim::Call::CreateEnumerator, {sim::Fault::Kind::Throw}); },
       "capture thread ended before it started"},
  };
  for (auto& c : cases) {
    // These faults carry no call count, so a new system for each case keeps one case's fault out
    // of the next.
    sys = std::make_shared<sim::SimAudioSystem>(test_speed);
    sys->add_endpoint(mic("mic-1"), true);
    // This must follow the adding of mic-1, because some cases replace or clear the default
    // device.
    c.arrange(*sys);
    auto r = start(Track::Ours, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // Where another device is the default, this also shows that a failure does not quietly switch
    // to mic-1.
    EXPECT_EQ(sys->started_streams("mic-1"), 0) << c.name;
  }
}

TEST_F(OpenTest, EveryAppsSoundIsProcessLoopbackOfAllButOurOwnTree) {
  auto r = start(Track::Theirs, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SourceInfo{"48000 Hz / 2 ch", "process-loopback", true, std::nullopt}));
  ASSERT_EQ(sys->activations().size(), 1u);
  // 1000 is the process id that the simulation uses for Vornu itself. Leaving out its whole tree
  // keeps sound played by its child processes out of the recording too.
  EXPECT_EQ(sys->activations()[0], (pa::ProcessLoopbackParams{1000, pa::LoopbackMode::ExcludeTargetProcessTree}));
  auto init = sys->initializations().back();
  EXPECT_TRUE(init.stream_flags & pa::stream_flags::loopback);
  EXPECT_EQ(init.format, pa::WaveFormat{});  // 48 kHz stereo float, front left and right
}

// No fallback reason is reported, because the default output still stands for the sound of every
// app, which is what was asked for.
TEST_F(OpenTest, WithoutProcessLoopbackEveryAppsSoundIsTheDefaultOutput) {
  sys->set_process_loopback(false, pa::hr::not_found);
  sys->add_endpoint(output("out-1", "Headphones", pa::FormFactor::Headphones), true);
  auto r = start(Track::Theirs, false);
  ASSERT_TRUE(r);
  // The third field follows the form of the default output: false for these headphones, true for
  // the fixture's own output in the chosen-output test.
  EXPECT_EQ(*r, (SourceInfo{"48000 Hz / 2 ch", "endpoint-loopback", false, std::nullopt}));
  EXPECT_TRUE(logs.contains("process loopback is not available (HRESULT 0x80070490); falling back to endpoint loopback"));
}

// Both a microphone id and a meeting app are given, and neither affects the result: the stream is
// endpoint loopback, with no fallback reported and no process loopback even tried.
TEST_F(OpenTest, EndpointOnlyIgnoresTheTarget) {
  auto r = start(Track::Theirs, true, DeviceChoice::endpoint("mic-1"), SystemAudioMeetingApp{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "endpoint-loopback");
  EXPECT_EQ(r->fallback, std::nullopt);
  EXPECT_TRUE(sys->activations().empty());
}

TEST_F(OpenTest, MeetingAppCapturesTheCallAppsProcessTree) {
  // Each entry is a name, a process id and its parent's id. The microphone is held by 21, whose
  // parent 20 is the app's main process; the climb stops there, below explorer.exe. Capturing the
  // tree of 20 includes 21 as well.
  sys->set_processes({{u"explorer.exe", 10, 1}, {u"Zoom.exe", 20, 10}, {u"zoom_audio.exe", 21, 20}});
  sys->set_sessions("mic-1", {{21, pa::SessionState::Active}});
  auto r = start(Track::Theirs, false, {}, SystemAudioMeetingApp{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "process-loopback");
  EXPECT_EQ(r->fallback, std::nullopt);
  EXPECT_EQ(sys->activations().at(0), (pa::ProcessLoopbackParams{20, pa::LoopbackMode::IncludeTargetProcessTree}));
}

// The session belongs to 1001, a child of Vornu's own process 1000. It has to count as Vornu, or
// the app would take its own helper for the meeting app.
TEST_F(OpenTest, MeetingAppFallsBackWhenNothingButUsHoldsTheMicrophone) {
  sys->set_processes({{u"vornu.exe", 1000, 1}, {u"helper.exe", 1001, 1000}});
  sys->set_sessions("mic-1", {{1001, pa::SessionState::Active}});
  auto r = start(Track::Theirs, false, {}, SystemAudioMeetingApp{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "process-loopback");
  EXPECT_EQ(r->fallback, FallbackReason::NoMeetingApp);
  EXPECT_TRUE(logs.contains("computer audio: no app but Vornu holds the microphone; every app's sound"));
  EXPECT_EQ(sys->activations().at(0).mode, pa::LoopbackMode::ExcludeTargetProcessTree);
}

TEST_F(OpenTest, MeetingAppWhoseSoundCannotBeTakenAloneFallsBack) {
  sys->set_processes({{u"ms-teams.exe", 30, 1}});
  sys->set_sessions("mic-1", {{30, pa::SessionState::Active}});
  // The fault applies once: it stops the activation for the meeting app and lets the following
  // one, for every app's sound, succeed.
  sys->set_fault(sim::Call::ProcessLoopbackActivation, {sim::Fault::Kind::Fail, pa::hr::access_denied, 1});
  auto r = start(Track::Theirs, false, {}, SystemAudioMeetingApp{});
  ASSERT_TRUE(r);
  // The reason is the same as when no meeting app is found; only the log tells the two apart.
  EXPECT_EQ(r->fallback, FallbackReason::NoMeetingApp);
  EXPECT_TRUE(logs.contains("computer audio: the meeting app's sound cannot be taken alone (access to the microphone is "
                            "blocked by the privacy settings); every app's sound"));
  // The failed activation is counted along with the one that replaced it.
  EXPECT_EQ(sys->activations().size(), 2u);
}

TEST_F(OpenTest, ChosenOutputIsCapturedOrGivenUpAsMissing) {
  sys->add_endpoint(output("out-2", "Monitor", pa::FormFactor::DigitalAudioDisplayDevice));
  auto r = start(Track::Theirs, false, {}, SystemAudioOutput{"out-2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SourceInfo{"48000 Hz / 2 ch", "endpoint-loopback", true, std::nullopt}));  // default output's form

  sys->set_endpoint_state("out-2", pa::device_state::unplugged);
  // With process loopback off as well, the start passes through two fallbacks. The opener replaces
  // out-2 with the default output, that stream is given up because it is not the chosen one, and
  // every app's sound then ends at endpoint loopback too.
  sys->set_process_loopback(false);
  r = start(Track::Theirs, false, {}, SystemAudioOutput{"out-2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "endpoint-loopback");
  // The reason still names the first loss, the chosen output, and not the later lack of process
  // loopback.
  EXPECT_EQ(r->fallback, FallbackReason::Missing);
  EXPECT_TRUE(logs.contains("endpoint-loopback: the chosen device is not active; using the default"));
  EXPECT_TRUE(logs.contains("computer audio: the chosen output is not active; every app's sound"));
  EXPECT_TRUE(logs.contains("process loopback is not available"));
  EXPECT_EQ(sys->started_streams("out-1"), 0);  // the default stream opened inside was closed
}

TEST_F(OpenTest, ChosenOutputThatCannotBeOpenedFallsBack) {
  sys->add_endpoint(output("out-2"));
  // The fault names out-2, so other devices can still be opened.
  sys->set_fault(sim::Call::ActivateAudioClient, {sim::Fault::Kind::Fail, pa::hr::device_invalidated, -1, "out-2"});
  auto r = start(Track::Theirs, false, {}, SystemAudioOutput{"out-2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "process-loopback");
  // An active output that fails to open gives the same reason as an inactive one. Both log lines
  // appear, and the first holds the HRESULT.
  EXPECT_EQ(r->fallback, FallbackReason::Missing);
  EXPECT_TRUE(logs.contains("computer audio: the chosen output cannot be opened (HRESULT 0x88890004)"));
  EXPECT_TRUE(logs.contains("computer audio: the chosen output is not active; every app's sound"));
}

TEST(CaptureErrorTest, FailuresMapToTheirErrors) {
  using capture::capture_error_from;
  // Access denied has an error of its own with a readable text; an invalidated device keeps its
  // bare HRESULT.
  EXPECT_EQ(capture_error_from(AudioFailure::from(pa::hr::access_denied)), CaptureError::privacy_blocked());
  EXPECT_EQ(capture_error_from(AudioFailure::from(pa::hr::device_invalidated)).text(), "HRESULT 0x88890004");
  // The arguments are the length received, then the length expected.
  EXPECT_EQ(capture_error_from(AudioFailure::wrong_length(480, 960)).text(),
            "Wrong length of data, got 480, expected at least 960");
  EXPECT_EQ(CaptureError::no_device().text(), "no audio device");
}

}  // namespace
}  // namespace vornu::testing
