// The app configuration that the program's own refresh reads from the service: the minimum
// version refuses a recording's start, the organisation's captions switch reaches a running one.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/bridge/recording.hpp"
#include "app/shell/services.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "started_app.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

namespace vornu {
namespace {

using namespace std::chrono_literals;

// The service's configuration, which a test may change while the program runs.
struct ConfigRoute {
  std::mutex mutex;
  std::string body;
  void set(std::string b) {
    std::lock_guard lock(mutex);
    body = std::move(b);
  }
  void attach(testing::StandInServer& server) {
    server.route("GET", "/api/app/config", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex);
      return testing::Reply::json(200, body);
    });
  }
};

std::size_t count(const testing::StandInServer& server, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

TEST(AppConfig, AMinimumAboveThisBuildRefusesTheStartWithTheUpdatePage) {
  testing::StandInServer server;
  ConfigRoute config;
  config.set(R"({"minVersion":{"windows":"9.0.0","mac":"0.0.1"}})");
  config.attach(server);
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_app_start_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto st = s.state();
  ASSERT_TRUE(st->recorder);
  // The start-up's routing opens the main window's first page on its own time (the home page
  // when it reads the cache before the pass fills it): once it has, the update page the refusal
  // opens is not replaced by it.
  ASSERT_TRUE(eventually([&] {
    auto main = s.control().window_state("main");
    return main && main->history.size() > 1;
  }));
  // The program's own first pass, with the account's key, fills the cache.
  ASSERT_TRUE(eventually([&] { return api::is_below_minimum_version(st->app_config->snapshot()); }));
  bool keyed = false;
  for (const auto& r : server.requests())
    keyed |= r.path == "/api/app/config" && r.header("Authorization") == "Bearer vk_app_start_test";
  EXPECT_TRUE(keyed);

  auto outcome = s.runtime.block_on(bridge::start_recording(s.app(), std::nullopt, std::nullopt, false,
                                                            StartTrigger::Manual));
  EXPECT_EQ(outcome.kind, bridge::StartOutcome::Kind::Refused);
  EXPECT_EQ(outcome.refusal, StartRefusal::UpdateRequired);
  EXPECT_EQ(bridge::start_refusal_text(true, outcome.refusal),
            "This version cannot start a recording. Please update Vornu.");
  EXPECT_EQ(count(server, "POST", "/api/recordings"), 0u);
  EXPECT_FALSE(st->recorder_link->recording_session_id());
  auto main = s.app()->window(window::main_label);
  ASSERT_TRUE(main);
  ASSERT_TRUE(eventually([&] {
    auto at = main->url();
    return at && at->path().ends_with("update.html");
  }));
}

TEST(AppConfig, TheOrganisationsCaptionsSwitchReachesTheRunningRecording) {
  testing::LogCapture logs;
  testing::StandInServer server;
  ConfigRoute config;
  config.set(R"({"flags":{"liveCaptions":true}})");
  config.attach(server);
  server.route("POST", "/api/meetings", testing::Reply::json(201, R"({"id":"aa000000-0000-4000-8000-000000000001"})"));
  server.route("POST", "/api/recordings",
               testing::Reply::json(201, R"({"sessionId":"5e000000-0000-4000-8000-000000000001"})"));
  server.route("*", "/api/recordings/*", testing::Reply::json(202, "{}"));
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_app_start_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto st = s.state();
  ASSERT_TRUE(st->recorder);
  ASSERT_TRUE(eventually([&] { return st->app_config->snapshot().config.has_value(); }));

  auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
  const auto id = started.session_id;
  ASSERT_TRUE(eventually([&] { return logs.contains("session " + id + ": captions on"); }));
  EXPECT_FALSE(logs.contains("session " + id + ": captions off"));

  // The organisation turns captions off; the next refresh re-applies the flag.
  config.set(R"({"flags":{"liveCaptions":false}})");
  s.runtime.block_on(background::app_config_pass(app::app_config_refresh(s.app())));
  EXPECT_TRUE(logs.contains("session " + id + ": captions off"));
  auto flag = st->app_config->snapshot().config->flags.at("liveCaptions");
  EXPECT_EQ(flag, json::Value(false));
  s.runtime.block_on(stop_recording(st->recorder));
}

}  // namespace
}  // namespace vornu
