#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/shell/acl.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::shell {
namespace {

url::Url U(std::string_view s) { return url::Url::parse(s).value(); }

Acl builtin() {
  Acl acl;
  builtin_acl(acl);
  return acl;
}

Capability server_bridge(std::string pattern) {
  return Capability{"server-bridge", "", false, {std::move(pattern)}, {"main"}, {}, {"allow-bridge-start", "allow-bridge-state"}};
}

TEST(RemotePattern, MatchesByParsedOriginNotByText) {
  auto p = parse_remote_pattern("https://app.vornu.example/*").value();
  struct Case {
    const char* url;
    bool match;
  } cases[] = {
      {"https://app.vornu.example/", true},
      {"https://APP.vornu.example:443/app/home?x=1#y", true},
      {"https://app.vornu.example@evil.example/", false},
      {"https://app.vornu.example:443@evil.example/x", false},
      {"https://app.vornu.example.evil.example/", false},
      {"https://evil.example/https://app.vornu.example/", false},
      {"http://app.vornu.example/", false},
      {"https://app.vornu.example:8443/", false},
      {"https://user@app.vornu.example/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(p, U(c.url)), c.match) << c.url;

  auto port = parse_remote_pattern("https://127.0.0.1:8443/*").value();
  EXPECT_TRUE(matches(port, U("https://127.0.0.1:8443/app")));
  EXPECT_FALSE(matches(port, U("https://127.0.0.1/app")));
  auto path = parse_remote_pattern("https://h.example/tour/*").value();
  EXPECT_TRUE(matches(path, U("https://h.example/tour/play")));
  EXPECT_FALSE(matches(path, U("https://h.example/app")));

  for (const char* bad : {"app.vornu.example/*", "https://*.vornu.example/*", "https://a@b.example/*",
                          "https:///*", "https://h.example/*?x", "https://h:99999/*"})
    EXPECT_FALSE(parse_remote_pattern(bad).has_value()) << bad;
}

TEST(WindowLabels, StarIsAnyRun) {
  EXPECT_TRUE(label_matches("prompt-*", "prompt-"));
  EXPECT_TRUE(label_matches("prompt-*", "prompt-12"));
  EXPECT_FALSE(label_matches("prompt-*", "prompt"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_TRUE(label_matches("*", ""));
}

TEST(BuiltinAcl, GrantsEachWindowOnlyItsOwnLocalCommands) {
  Acl acl = builtin();
  EXPECT_EQ(acl.allowed().size(), 31u);
  EXPECT_TRUE(acl.denied().empty());
  auto local = U("http://vornu.localhost/settings.html");
  auto remote = U("https://app.vornu.example/app");
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"local_status", "main", true, true},
      {"local_strings", "main", true, true},
      {"local_status", "main", false, false},  // the service's page in the main window
      {"bridge_state", "main", true, false},   // nothing remote is built in
      {"local_prompt", "prompt-3", true, true},
      {"local_prompt", "prompt-", true, true},
      {"local_strings", "prompt-3", true, false},
      {"local_presence_open", "prompt-3", true, false},
      {"local_presence_open", "presence", true, true},
      {"local_muted_open", "presence", true, false},
      {"local_muted_open", "muted-hint", true, true},
      {"local_status", "tour", true, false},
      {"Local_status", "main", true, false},
      {"local_status ", "main", true, false},
  };
  for (const auto& c : cases) {
    auto d = acl.decide(c.command, c.label, c.local ? local : remote, c.local);
    EXPECT_EQ(d == AclDecision::Allowed, c.allowed) << c.command << " in " << c.label;
  }
}

TEST(RuntimeCapabilities, ServerPagesOfTheServerOriginOnly) {
  Acl acl = builtin();
  ASSERT_TRUE(acl.add_capability(server_bridge("https://127.0.0.1:8443/*")).has_value());
  ASSERT_TRUE(acl.add_capability(Capability{"tour-window", "", false, {"https://127.0.0.1:8443/*"}, {"tour"}, {},
                                            {"allow-bridge-tour-ended", "allow-bridge-tour-close"}})
                  .has_value());
  auto yes = [&](const char* cmd, const char* label, const char* url) {
    return acl.decide(cmd, label, U(url), false) == AclDecision::Allowed;
  };
  EXPECT_TRUE(yes("bridge_state", "main", "https://127.0.0.1:8443/app/x"));
  EXPECT_FALSE(yes("bridge_state", "main", "https://127.0.0.1/app/x"));
  EXPECT_FALSE(yes("bridge_state", "main", "https://127.0.0.1:8443@evil.example/app"));
  EXPECT_FALSE(yes("bridge_state", "tour", "https://127.0.0.1:8443/tour/play"));
  EXPECT_TRUE(yes("bridge_tour_close", "tour", "https://127.0.0.1:8443/tour/play"));
  EXPECT_FALSE(yes("bridge_tour_close", "main", "https://127.0.0.1:8443/tour/play"));
  // A local page of the main window reaches no bridge command.
  EXPECT_EQ(acl.decide("bridge_state", "main", U("http://vornu.localhost/index.html"), true), AclDecision::NotAllowed);
}

TEST(RuntimeCapabilities, UnknownPermissionOrBadPatternChangesNothing) {
  Acl acl = builtin();
  auto before = acl.allowed().size();
  auto r = acl.add_capability(Capability{"x", "", false, {"https://h.example/*"}, {"main"}, {},
                                         {"allow-bridge-start", "allow-bridge-nothing"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("allow-bridge-nothing"), std::string::npos);
  EXPECT_FALSE(acl.add_capability(server_bridge("https://h@evil.example/*")).has_value());
  EXPECT_EQ(acl.allowed().size(), before);
}

TEST(RuntimeCapabilities, DenyWins) {
  Acl acl = builtin();
  ASSERT_TRUE(acl.add_capability(Capability{"d", "", true, {}, {"main"}, {}, {"deny-local-status"}}).has_value());
  EXPECT_EQ(acl.decide("local_status", "main", U("http://vornu.localhost/"), true), AclDecision::NotAllowed);
  EXPECT_EQ(acl.decide("local_strings", "main", U("http://vornu.localhost/"), true), AclDecision::Allowed);
}

TEST(Generator, AnUnknownPermissionFailsTheBuild) {
  namespace fs = std::filesystem;
  auto out = fs::temp_directory_path() / ("vornu_acl_gen_test_" + std::to_string(::getpid()) + ".cpp");
  std::string src = VORNU_SOURCE_DIR;
  std::string good = std::string(VORNU_SHELL_GEN) + " acl " + src + "/config/commands.json " + out.string() +
                     " t " + src + "/config/capabilities/presence-window.json 2>/dev/null";
  EXPECT_EQ(std::system(good.c_str()), 0);
  std::string bad = std::string(VORNU_SHELL_GEN) + " acl " + src + "/config/commands.json " + out.string() + " t " +
                    src + "/tests/shell/bad_capability/bad.json 2>/dev/null";
  EXPECT_NE(std::system(bad.c_str()), 0);
  fs::remove(out);
}

TEST(Manifest, AllowAndDenyOfEachCommand) {
  auto m = app_manifest({"local_prompt_open_vornu", "bridge_state"});
  EXPECT_EQ(m.key, "__app-acl__");
  EXPECT_EQ(m.permissions.size(), 4u);
  EXPECT_EQ(m.permissions.at("allow-local-prompt-open-vornu").allow, std::vector<std::string>{"local_prompt_open_vornu"});
  EXPECT_EQ(m.permissions.at("deny-bridge-state").deny, std::vector<std::string>{"bridge_state"});
}

}  // namespace
}  // namespace vornu::shell
