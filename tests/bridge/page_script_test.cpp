// The page bridge script: rendered once for the main window, its values escaped.
#include <gtest/gtest.h>

#include "app/bridge/page_script.hpp"
#include "bridge_app.hpp"

namespace vornu {
namespace {

TEST(PageScript, EveryMarkIsFilledAndEachValueArrivesAsAnEscapedLiteral) {
  auto text = bridge::render_page_bridge_script(
      {.server_origin = "https://app.vornu.example:8443", .version = "0.4.8\"</script>__VORNU_PLATFORM__"});
  EXPECT_EQ(text.find("__VORNU_SERVER_ORIGIN__"), std::string::npos);
  EXPECT_EQ(text.find("__VORNU_CONNECT_SCHEME__"), std::string::npos);
  EXPECT_EQ(text.find("/*__VORNU_HISTORY__*/"), std::string::npos);
  EXPECT_NE(text.find(R"(var SERVER_ORIGIN = "https://app.vornu.example:8443";)"), std::string::npos);
  EXPECT_NE(text.find(R"(var PLATFORM = "windows";)"), std::string::npos);
  EXPECT_NE(text.find(R"(var CONNECT_SCHEME = "vornu";)"), std::string::npos);
  // A quote cannot end the literal, and a mark inside a value is left as text.
  EXPECT_NE(text.find(R"(var VERSION = "0.4.8\"</script>__VORNU_PLATFORM__";)"), std::string::npos);
  EXPECT_NE(text.find("BrowserBack"), std::string::npos);  // the history script is inside
}

TEST(PageScript, TheMainWindowHasItAsItsOnlyInitScriptForTheTopFrame) {
  testing::BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  auto w = b.app.control().window_state("main");
  ASSERT_TRUE(w && w->init_script);
  EXPECT_TRUE(w->init_script->top_frame_only);
  auto origin = api::origin_text(b.app.state()->origins.server);
  EXPECT_EQ(w->init_script->text, bridge::render_page_bridge_script({.server_origin = origin, .version = "0.4.8"}));
  EXPECT_NE(w->init_script->text.find("\"" + origin + "\""), std::string::npos);
}

}  // namespace
}  // namespace vornu
