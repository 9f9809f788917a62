// Device lists: active endpoints only, the 64-entry limit, defaults, names and failures.
#include "capture/windows/mic_meter.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

using NameResult = std::expected<std::string, std::string>;

using capture::DeviceEntry;

using DeviceListTest = SimFixture;

// The unplugged microphone is left out of the list and of both counts in the log line, so four
// added or existing microphones give "3 endpoints (3 listed)".
TEST_F(DeviceListTest, ListsActiveEndpointsWithTheirDefault) {
  auto unplugged = mic("mic-gone", "Unplugged");
  unplugged.state = pa::device_state::unplugged;
  sys->add_endpoint(unplugged);
  sys->add_endpoint(mic("mic-2", "USB"));
  auto nameless = mic("mic-3");
  // A device without a name stays in the list with an empty one, since its id is enough to choose
  // it by.
  nameless.name.reset();
  sys->add_endpoint(nameless);
  auto r = capture::list_mic_devices(sys);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<DeviceEntry>{{"mic-1", "Built-in Microphone", true}, {"mic-2", "USB", false}, {"mic-3", "", false}}));
  EXPECT_TRUE(logs.contains("devices: 3 Capture endpoints (3 listed, default present)", "vornu_capture::windows::mic_meter"));
  auto outs = capture::list_output_devices(sys);
  ASSERT_TRUE(outs);
  EXPECT_EQ(*outs, (std::vector<DeviceEntry>{{"out-1", "Speakers (Realtek)", true}}));
  EXPECT_EQ(capture::default_output_name(sys), NameResult("Speakers (Realtek)"));
}

TEST_F(DeviceListTest, KeepsTheFirst64InEnumerationOrder) {
  // With the fixture's mic-1 this makes 70 microphones. The list stops after mic-64, while the log
  // line still counts all 70.
  for (int i = 2; i <= 70; ++i) sys->add_endpoint(mic(fmt::format("mic-{}", i)));
  auto r = capture::list_mic_devices(sys);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 64u);
  EXPECT_EQ(r->back().id, "mic-64");
  EXPECT_TRUE(logs.contains("devices: 70 Capture endpoints (64 listed, default present)"));
}

TEST_F(DeviceListTest, EmptyFlowsAndUnreadableEntries) {
  sys->remove_endpoint("mic-1");
  sys->remove_endpoint("out-1");
  auto r = capture::list_mic_devices(sys);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(logs.contains("devices: 0 Capture endpoints (0 listed, default none)"));
  // Having no default output is an empty name and not an error, so callers have to tell the two
  // apart.
  EXPECT_EQ(capture::default_output_name(sys), NameResult(""));

  sys->add_endpoint(mic("mic-a"));
  sys->add_endpoint(mic("mic-b"));
  // The fault is tied to mic-a. An entry whose id cannot be read is skipped and the rest of the
  // list still succeeds; neither microphone was added as default, so mic-b is listed with false.
  sys->set_fault(sim::Call::EndpointId, {sim::Fault::Kind::Fail, pa::hr::fail, -1, "mic-a"});
  r = capture::list_mic_devices(sys);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<DeviceEntry>{{"mic-b", "Microphone", false}}));
}

// One failure for each stage of the work. A failed call gives its bare HRESULT, a failed thread
// initialization puts "COM: " before it, an exception becomes a fixed text, and a null object
// returned with a success code is an error showing 0x00000000.
TEST_F(DeviceListTest, FailuresGiveTheirTexts) {
  sys->set_fault(sim::Call::EnumEndpoints, {sim::Fault::Kind::Fail, pa::hr::service_not_running, 1});
  EXPECT_EQ(capture::list_mic_devices(sys), (capture::DeviceList(std::unexpected("HRESULT 0x88890010"))));
  sys->set_fault(sim::Call::ThreadInitialize, {sim::Fault::Kind::Fail, pa::hr::changed_mode, 1});
  EXPECT_EQ(capture::list_output_devices(sys), (capture::DeviceList(std::unexpected("COM: HRESULT 0x80010106"))));
  sys->set_fault(sim::Call::CreateEnumerator, {sim::Fault::Kind::Throw, pa::hr::fail, 1});
  EXPECT_EQ(capture::default_output_name(sys),
            (NameResult(std::unexpected("device thread panicked"))));
  sys->set_fault(sim::Call::CreateEnumerator, {sim::Fault::Kind::NullObject, pa::hr::ok, 1});
  EXPECT_EQ(capture::list_mic_devices(sys), (capture::DeviceList(std::unexpected("HRESULT 0x00000000"))));
  capture::fail_next_thread_start("vornu-mic-devices", "Resource temporarily unavailable");
  EXPECT_EQ(capture::list_mic_devices(sys), (capture::DeviceList(std::unexpected("Resource temporarily unavailable"))));
  // After all five failures the two counts must still agree: a path that left early without
  // uninitializing its thread would show here.
  EXPECT_EQ(sys->thread_initializations(), sys->thread_uninitializations());
}

}  // namespace
}  // namespace vornu::testing
