// A release's update end to end: the key pair and signatures come from scripts/release-key, the
// key enters the program's built-in configuration the way the build setting puts it there, and
// the program's own start-up finds the offer on the stand-in service's feed, verifies the
// package and hands the installer to the shell (the headless shell records the install it would
// start). A package altered after signing is refused and nothing is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/shell/app_context.hpp"
#include "app/shell/updater.hpp"
#include "app_start/started_app.hpp"
#include "core/base/fs.hpp"
#include "platform/shell/minisign.hpp"
#include "support/log_capture.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

using namespace std::chrono_literals;

namespace vornu {
namespace {

const std::string script = std::string(VORNU_SOURCE_DIR) + "/scripts/release-key";
const std::string feed_path = "/api/app/updates/windows/latest.json";

// The script's standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  if (::pclose(p.release()) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Release {
  testing::TempDir dir;
  std::filesystem::path keys = dir.path / "keys";
  std::string key_setting;  // what -DVORNU_UPDATER_PUBKEY_FILE compiles in: base64 of the file

  Release() {
    EXPECT_TRUE(run(script + " new " + keys.string()));
    auto pub = fs::read_file(keys / "vornu-release.pub");
    EXPECT_TRUE(pub);
    if (pub) key_setting = shell::base64_encode(*pub);
  }
  // The feed's signature text of `package` written as the release's installer of `version`.
  std::string sign(const std::string& package, const std::string& version) {
    const auto file = dir.path / fmt::format("vornu-{}-setup.exe", version);
    std::ofstream(file, std::ios::binary) << package;
    auto signature = run(script + " sign " + keys.string() + " " + file.string() + " " + version);
    EXPECT_TRUE(signature);
    return signature.value_or("");
  }
};

struct Served {
  testing::TestPki pki = testing::make_test_pki();
  testing::StandInServer server{pki};  // updates come over https only

  void offer(const std::string& version, const std::string& package, const std::string& signature) {
    const std::string path = fmt::format("/downloads/vornu-{}-setup.exe", version);
    server.route("GET", path, testing::Reply{200, {{"Content-Type", "application/octet-stream"}}, package});
    server.route("GET", feed_path,
                 testing::Reply::json(200, fmt::format(R"({{"version":"{}","platforms":{{"windows-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                                                       version, server.url(path), signature)));
  }
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// The program as a release build starts it: signed in, with the release's key in its built-in
// configuration and the service's feed address made from the service address.
void start_release(testing::StartedApp& s, Served& served, const std::string& key_setting) {
  net::TransportOptions o;
  o.proxy = net::ProxyEnv{};
  o.extra_ca_file = served.pki.ca_file.string();
  auto transport = net::make_beast_transport(s.runtime, o);
  ASSERT_TRUE(transport);
  s.update_transport = *transport;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", served.server.base_url());
  ASSERT_TRUE(s.secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_release_update"));
  const auto base = served.server.base_url();
  s.adjust_context = [key_setting, base](shell::AppContext& ctx) { ctx.plugins = app::plugin_settings(base, key_setting); };
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(updater::updates_configured(s.app()->context().plugins));
}

TEST(ReleaseUpdate, TheStartUpOffersVerifiesAndInstallsTheSignedPackage) {
  Release release;
  Served served;
  const std::string package = "MZ-release-installer-" + std::string(200000, 'p');
  served.offer("0.5.0", package, release.sign(package, "0.5.0"));
  testing::LogCapture logs;
  testing::StartedApp s;
  start_release(s, served, release.key_setting);

  ASSERT_TRUE(testing::eventually([&] { return !s.control().installed().empty(); }, 60s));
  EXPECT_TRUE(logs.contains("update 0.5.0 is available; downloading", "vornu::updater"));
  EXPECT_TRUE(logs.contains(fmt::format("update 0.5.0 downloaded ({} bytes)", package.size()), "vornu::updater"));
  EXPECT_TRUE(logs.contains("installing update 0.5.0", "vornu::updater"));
  const auto installed = s.control().installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].version, "0.5.0");
  EXPECT_EQ(installed[0].install_mode, "passive");
  // The installer started is the verified package, written in the program's own data folder.
  EXPECT_EQ(installed[0].installer.parent_path(), s.local() / "updates");
  EXPECT_EQ(fs::read_file(installed[0].installer).value_or(""), package);
  // The relaunch marker tells the next start how the window was.
  auto marker = fs::read_file(s.local() / "relaunch.json");
  ASSERT_TRUE(marker);
  auto parsed = updater::read_relaunch_marker_json(*marker);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, "0.5.0");
  EXPECT_TRUE(testing::eventually([&] { return s.control().restart_requested(); }, 30s));
  EXPECT_EQ(served.requests_to("/downloads/vornu-0.5.0-setup.exe"), 1u);
}

TEST(ReleaseUpdate, APackageAlteredAfterSigningOrSignedByAnotherKeyIsRefused) {
  const std::string package = "MZ-release-installer-" + std::string(200000, 'p');
  struct Case {
    std::string name, served;
    bool other_key;
  };
  std::string altered = package;
  altered[altered.size() / 2] ^= 0x01;
  for (const auto& c : {Case{"one byte changed", altered, false}, Case{"another key's signature", package, true}}) {
    SCOPED_TRACE(c.name);
    Release release, other;
    Served served;
    served.offer("0.5.0", c.served, (c.other_key ? other : release).sign(package, "0.5.0"));
    testing::LogCapture logs;
    testing::StartedApp s;
    start_release(s, served, release.key_setting);

    ASSERT_TRUE(testing::eventually([&] { return logs.contains("update check: the update signature is invalid", "vornu::updater"); }, 60s));
    EXPECT_EQ(served.requests_to("/downloads/vornu-0.5.0-setup.exe"), 1u);
    EXPECT_FALSE(logs.contains("installing update", "vornu::updater"));
    EXPECT_TRUE(s.control().installed().empty());
    EXPECT_FALSE(std::filesystem::exists(s.local() / "updates" / "vornu-0.5.0-setup.exe"));
    EXPECT_FALSE(std::filesystem::exists(s.local() / "relaunch.json"));
    EXPECT_FALSE(s.control().restart_requested());
  }
}

}  // namespace
}  // namespace vornu
