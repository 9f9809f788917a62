#include <gtest/gtest.h>

#include "app/shell/app_context.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/embedded.hpp"

#include <regex>
#include <string>
#include <vector>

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

// The pages as built: ten pages with a script each, the shared runtime, the stylesheet and
// eight images; every page's policy names all eleven scripts; every script and stylesheet is
// linked by relative address only, so nothing is fetched from outside the local origin.
TEST(BuiltInPages, TheTableHoldsEveryPageScriptAndImage) {
  const auto& t = shell::builtin_assets();
  std::vector<std::string> keys;
  for (const auto& e : t.assets) keys.emplace_back(e.path);
  const std::vector<std::string> want = {
      "/app.css", "/app.js", "/assets/chevron.svg", "/assets/close.svg", "/assets/meet.svg",
      "/assets/record-menu.svg", "/assets/record.svg", "/assets/vornu-icon.png", "/assets/waveform.svg",
      "/assets/zoom.svg", "/consent.html", "/consent.js", "/index.html", "/index.js", "/muted.html", "/muted.js",
      "/offline.html", "/offline.js", "/presence.html", "/presence.js", "/prompt.html", "/prompt.js",
      "/recordings.html", "/recordings.js", "/settings.html", "/settings.js", "/signin.html", "/signin.js",
      "/update.html", "/update.js"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(t.script_hashes.size(), 11u);
  for (const auto& key : want) {
    auto bytes = shell::load_asset(t, key);
    ASSERT_TRUE(bytes) << key;
    if (key.ends_with(".html")) {
      EXPECT_EQ(shell::policy_hashes(t, key).size(), 11u) << key;
      std::string page = key.substr(1, key.size() - 6);
      EXPECT_NE(bytes->find("<script type=\"module\" src=\"" + page + ".js\"></script>"), std::string::npos) << key;
      EXPECT_NE(bytes->find("<link rel=\"stylesheet\" href=\"app.css\">"), std::string::npos) << key;
      // No outside address, inline handler, style attribute or inline script.
      static const std::regex banned(R"((src|href)="(https?:|//)|\son[a-z]+=|\sstyle=|<script>)");
      EXPECT_FALSE(std::regex_search(*bytes, banned)) << key;
    }
  }
  auto png = shell::load_asset(t, "/assets/vornu-icon.png");
  ASSERT_TRUE(png && png->size() > 33);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_NE(png->find("iCCP"), std::string::npos);
}

TEST(AppContext, UpdateFeedStaysOnTheBuiltInServer) {
  auto p = plugin_settings("https://app.vornu.example/", "KEY");
  EXPECT_EQ(json::write(*p.find_last("updater")->find_last("endpoints"), json::Layout::Compact),
            R"(["https://app.vornu.example/api/app/updates/windows/latest.json"])");
}

}  // namespace
}  // namespace vornu::app
