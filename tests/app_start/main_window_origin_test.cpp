// The main window shows only the service's own pages, and only the main window's service page
// may call the page bridge.
#include <gtest/gtest.h>

#include "app/windows/main_window.hpp"
#include "started_app.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::StandInServer;
using testing::StartedApp;

std::string main_url(StartedApp& s) {
  auto w = s.control().window_state("main");
  return w ? w->url : "<none>";
}

bool wait_main_url(StartedApp& s, std::string_view url, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (main_url(s) == url) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "main window at " << main_url(s) << ", not " << url;
  return false;
}

struct Started {
  StandInServer server;
  StartedApp s;
  Started() {
    server.route("GET", "/api/app/config", testing::Reply::json(200, R"({"minVersion":{}})"));
    s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
    EXPECT_EQ(s.start(), std::nullopt);
    // The start-up's own routing lands first (signed out: the onboarding page).
    EXPECT_TRUE(wait_main_url(s, server.url("/app/onboarding?lang=en")));
  }
};

TEST(MainWindowOrigin, AnotherOriginIsNeverOpenedInTheMainWindow) {
  Started app;
  auto& server = app.server;
  struct Case {
    std::string address, shown;
  } cases[] = {
      {server.url("/meetings/7"), server.url("/meetings/7")},
      {"https://evil.example/meetings/7", server.url("/")},
      {"http://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : server.port() - 1) + "/", server.url("/")},
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/meetings/8", server.url("/")},  // another scheme
      {server.url("/meetings/9"), server.url("/meetings/9")},
      {"http://localhost:" + std::to_string(server.port()) + "/meetings/10", server.url("/")},  // another host name
  };
  for (const auto& c : cases) {
    window::open_server_page(app.s.app(), url::Url::parse(c.address).value());
    EXPECT_TRUE(wait_main_url(app.s, c.shown)) << c.address;
  }
}

// The service's page may call the bridge commands in the main window; the same page in any
// other window may not.
TEST(MainWindowOrigin, OnlyTheMainWindowGetsTheServerBridge) {
  Started app;
  auto page = url::Url::parse(app.server.url("/")).value();
  auto handle = app.s.app();
  EXPECT_EQ(handle->acl_decide("bridge_state", "main", page), shell::AclDecision::Allowed);
  for (const char* label : {"tour", "prompt", "prompt-1", "presence", "muted-hint", "settings", "other"})
    EXPECT_NE(handle->acl_decide("bridge_state", label, page), shell::AclDecision::Allowed) << label;
  auto refused = app.s.control().invoke("main", "bridge_state", json::Value(json::Object{}), "https://evil.example/");
  EXPECT_EQ(refused.rejection, "Command bridge_state not allowed by ACL");
}

}  // namespace
}  // namespace vornu
