// What a start decides before any audio: the order of its refusals, what a failed start
// leaves behind for the page, and the capture the service asks a registration for.
#include "core/api/server.hpp"
#include "core/recorder/session_start.hpp"
#include "fixture.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

constexpr const char* meeting = "0b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

class StartRules : public RecorderFixture {
 protected:
  void SetUp() override {
    server.set_model(model.hook());
    make_recorder(server.base_url());
    // The same recorder with the service's configuration cache, which holds the minimum version.
    app_config = std::make_shared<api::AppConfigCache>(api::Version{0, 4, 8});
    RecorderServices s;
    s.runtime = &runtime;
    s.api = recorder->api;
    s.store = recorder->store;
    s.platform = recorder->platform;
    s.prefs = recorder->prefs;
    s.app_config = app_config;
    s.clock = recorder->clock;
    recorder = Recorder::create(std::move(s), recorder->config);
  }
  void require_version(const char* version) {
    api::AppConfig c;
    c.minVersion["windows"] = version;
    app_config->replace(c);
  }
  StartOutcome start(std::optional<std::string> m = std::nullopt) {
    return run(start_session(recorder, std::move(m), StartTrigger::Manual, false));
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
  std::shared_ptr<api::AppConfigCache> app_config;
};

// An outdated program is told to update before anything else, signed in or not: signing in
// could not make it record.
TEST_F(StartRules, TheMinimumVersionIsCheckedFirst) {
  struct Case {
    const char* name;
    const char* min_version;  // none: no minimum
    bool signed_in, consent;
    StartRefusal refusal;
  } cases[] = {
      {"outdated, signed out, no consent", "9.0.0", false, false, StartRefusal::UpdateRequired},
      {"outdated, signed out", "9.0.0", false, true, StartRefusal::UpdateRequired},
      {"outdated", "0.4.9", true, true, StartRefusal::UpdateRequired},
      {"current, signed out, no consent", "0.4.8", false, false, StartRefusal::SignedOut},
      {"current, no consent", nullptr, true, false, StartRefusal::ConsentNeeded},
  };
  for (const auto& c : cases) {
    if (c.min_version) require_version(c.min_version);
    else app_config->replace(api::AppConfig{});
    credentials->replace_api_key(c.signed_in ? std::optional<std::string>(test_api_key) : std::nullopt);
    prefs->consent = c.consent;
    StartOutcome o = start();
    EXPECT_EQ(o.kind, StartOutcome::Kind::NotAllowed) << c.name;
    EXPECT_EQ(o.refusal, c.refusal) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(recorder_status(*recorder).last_start_failure);  // a refusal is not a failure
}

TEST_F(StartRules, AFailedStartIsKeptForThePageUntilAStartGoesBetter) {
  model.script_faults(Endpoint::Register, {Fault::http(400, R"({"error":"no such meeting"})")});
  auto sub = recorder->subscribe_status();
  StartOutcome o = start(meeting);
  ASSERT_EQ(o.kind, StartOutcome::Kind::Failed);
  ASSERT_TRUE(o.failure);
  EXPECT_EQ(o.failure->kind, SessionFailure::Kind::Refused);
  EXPECT_TRUE(sub.has_changed());
  RecorderStatus st = recorder_status(*recorder);
  EXPECT_EQ(st.last_start_failure, o.failure);
  EXPECT_FALSE(st.recording);
  // A refused start afterwards leaves it as it is.
  prefs->consent = false;
  EXPECT_EQ(start(meeting).refusal, StartRefusal::ConsentNeeded);
  EXPECT_EQ(recorder_status(*recorder).last_start_failure, o.failure);
}

// The service may ask a joining recording for the microphone only; the product tour records
// both tracks whatever it asks.
TEST_F(StartRules, TheTourKeepsBothTracksWhenTheServiceAsksForTheMicrophoneOnly) {
  struct Case {
    const char* extra;
    bool tour, mic_only;
  } cases[] = {
      {R"("capture":"mic")", false, true},
      {R"("capture":"mic")", true, false},
      {R"("capture":"mic","joining":{})", true, false},
      {R"("capture":"both")", false, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    model.set_registration_extra(c.extra);
    auto reg = run(register_recording(recorder, std::string(meeting), StartTrigger::Manual, c.tour));
    ASSERT_TRUE(reg) << c.extra;
    EXPECT_EQ(reg->mic_only, c.mic_only) << c.extra << (c.tour ? " (tour)" : "");
  }
}

}  // namespace
}  // namespace vornu::testing
