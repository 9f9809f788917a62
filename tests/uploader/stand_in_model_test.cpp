// The stand-in service's scripted faults as the API client meets them.
#include <gtest/gtest.h>

#include "core/api/endpoints.hpp"
#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;
using StandInModel = UploaderTest;

TEST_F(StandInModel, EveryFaultKindReachesTheClientAsItShould) {
  const std::string id = session_id();
  model.add_recording(id);
  struct Case {
    Fault fault;
    api::ApiError::Kind kind;
    std::uint16_t status;
  } cases[] = {
      {Fault::http(503), api::ApiError::Kind::Http, 503},
      {Fault::http(429, R"({"error":"slow"})"), api::ApiError::Kind::Http, 429},
      {Fault::late(2s), api::ApiError::Kind::Network, 0},
      {Fault::reset(), api::ApiError::Kind::Network, 0},
      {Fault::cut_body(), api::ApiError::Kind::Network, 0},
  };
  for (const auto& c : cases) {
    model.script_faults(Endpoint::Status, {c.fault});
    // Only the late answer is meant to outlast its limit; the others get one a loaded machine's
    // TLS handshake cannot eat.
    const auto limit = c.fault.kind == Fault::late(2s).kind ? 500ms : 20000ms;
    auto r = runtime.block_on(api::api_recording_status(api, id, limit));
    ASSERT_FALSE(r) << static_cast<int>(c.fault.kind) << " " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << api::api_error_fmt(r.error());
    EXPECT_EQ(r.error().status, c.status);
  }
  auto ok = runtime.block_on(api::api_recording_status(api, id, 20000ms));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "recording");
  EXPECT_EQ(model.faults_served(), 5u);
  EXPECT_EQ(model.recording(id)->status_polls, 3u);  // the late and the cut answers were applied too
}

TEST_F(StandInModel, SeededPatternsRepeat) {
  auto run = [&](std::uint64_t seed) {
    testing::ServiceModel m;
    m.set_fault_pattern(Endpoint::Status, {seed, 0.5, {Fault::http(500), Fault::http(503)}});
    m.add_recording(session_id());
    testing::RecordedRequest r;
    r.method = "GET";
    r.path = "/api/recordings/" + session_id();
    r.headers = {{"Authorization", "Bearer k"}};
    std::vector<int> out;
    for (int i = 0; i < 40; ++i) out.push_back(m.handle(r)->status);
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
  auto a = run(7);
  EXPECT_GT(std::count(a.begin(), a.end(), 200), 5);
  EXPECT_GT(std::count(a.begin(), a.end(), 200), 0);
  EXPECT_LT(std::count(a.begin(), a.end(), 200), 35);
}

}  // namespace
}  // namespace vornu::uploader_test
