// On Windows the caption socket trusts what the system trusts: the ROOT store, which OpenSSL's
// own default paths know nothing of, read once and shared with the API client.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include "core/net/transport.hpp"
#include "core/net/websocket.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/environment_variable.hpp"
#include "support/vendor_server.hpp"
#include "windows/run_self.hpp"

namespace {

using namespace std::chrono_literals;
using vornu::testing::VendorScript;
using vornu::testing::VendorServer;
using vornu::testing::VendorStep;

// This program again, running only the client's side: a fresh process, which has not read the
// system's certificates yet.
int run_client(const std::string& url) {
  return vornu::testing::run_self_test("WebSocketOnWindows.DISABLED_Client", {{L"VORNU_WSS_URL", url}});
}

TEST(WebSocketOnWindows, DISABLED_Client) {
  auto url = vornu::system::environment_variable("VORNU_WSS_URL").value();
  vornu::rt::Runtime rt;
  ASSERT_EQ(vornu::net::system_certificate_loads(), 0u);
  auto c = vornu::net::make_websocket_connector(rt, {});  // no certificate file of its own
  ASSERT_TRUE(c) << c.error();
  // The socket's trust is the system store (the ROOT store added to OpenSSL's defaults), read
  // here once and then shared by the API client.
  EXPECT_EQ(vornu::net::system_certificate_loads(), 1u);
  ASSERT_TRUE(vornu::net::make_beast_transport(rt));
  EXPECT_EQ(vornu::net::system_certificate_loads(), 1u);
  // A vendor whose authority the system does not trust is refused.
  auto u = vornu::url::Url::parse(url);
  ASSERT_TRUE(u);
  auto s = rt.block_on((*c)->connect(*u));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("certificate verify failed"), std::string::npos) << s.error();
}

// Wine's ROOT store shows the host's certificates and takes no root added to it, so the root a
// test would add cannot be trusted here: the test follows the route the trust takes instead.
TEST(WebSocketOnWindows, TrustsTheSystemsRootStoreAsTheApiClientDoes) {
  auto pki = vornu::testing::make_test_pki();
  VendorServer secure(pki);
  VendorScript script;
  script.steps = {VendorStep::text("hello"), VendorStep::sleep(5s)};
  secure.set_script(script);
  EXPECT_EQ(run_client(secure.url("/v", "localhost")), 0);
}

}  // namespace
#endif
