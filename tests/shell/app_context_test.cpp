#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::app {
namespace {

TEST(AppContext, BuiltInValues) {
  auto ctx = build_app_context(shell::builtin_assets());
  EXPECT_EQ(ctx.product_name, "Vornu");
  EXPECT_EQ(ctx.version, "0.4.8");
  EXPECT_EQ(ctx.identifier.size(), 21u);
  EXPECT_EQ(ctx.content_security_policy.size(), 170u);
  EXPECT_EQ(ctx.assets, &shell::builtin_assets());
  EXPECT_EQ(ctx.acl.allowed().size(), 31u);
  EXPECT_TRUE(shell::load_asset(*ctx.assets, "/index.html").has_value());
  auto text = json::write(ctx.plugins, json::Layout::Compact);
  EXPECT_TRUE(text.starts_with(R"({"deep-link":{"desktop":{"schemes":["vornu"]}},"updater":{"endpoints":["https://)"))
      << text;
  EXPECT_NE(text.find(R"(/api/app/updates/windows/latest.json"],"pubkey":)"), std::string::npos);
  EXPECT_NE(text.find(R"("windows":{"installMode":"passive"})"), std::string::npos);
}

TEST(AppContext, UpdateFeedStaysOnTheBuiltInServer) {
  auto p = plugin_settings("https://app.vornu.example/", "KEY");
  EXPECT_EQ(json::write(*p.find_last("updater")->find_last("endpoints"), json::Layout::Compact),
            R"(["https://app.vornu.example/api/app/updates/windows/latest.json"])");
}

}  // namespace
}  // namespace vornu::app
