// Self-update through the shell's updater facility against the stand-in service over HTTPS,
// with packages signed at run time by the test's own key pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "app/shell/self_update_facility.hpp"
#include "app/strings/strings.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/updater_facility.hpp"
#include "signin/test_clock.hpp"
#include "support/auth_service.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_pki.hpp"
#include "updater/package_signer.hpp"

using namespace vornu;
namespace vt = vornu::testing;
namespace su = vornu::self_update;

namespace {

// Runs update checks and installs over real TLS connections to a local server, with the
// surroundings of the updater replaced by recorders and fixed answers. A test builds its
// dependencies with deps, publishes a feed with offer and calls check, then looks at the held
// package, the server's requests and the recorded installs. install_update works on what an
// earlier check left in the shared downloaded object, so the order of these calls matters. The
// callbacks in a SelfUpdate point back into the fixture and must not be called after it is gone.
const std::string package = std::string("MZ-installer-bytes-") + std::string(1000, 'x');

struct Flow : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  vt::LogCapture logs;
  vt::TestPki pki = vt::make_test_pki();
  // Members are initialised in the order of declaration, and the server is built from pki, so pki
  // has to stay above it.
  vt::StandInServer server{pki};
  vt::AuthService service;
  vt::PackageSigner signer;
  // The process id keeps test processes that run side by side out of each other's files. Tests
  // within one process get the same path, which is why TearDown removes the folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornu-updater-flow-" + std::to_string(::getpid()));
  // deps gives this same object to each SelfUpdate it builds, so a test can see here whether a
  // check left a package for install_update.
  std::shared_ptr<su::Downloaded> downloaded = std::make_shared<su::Downloaded>();
  std::vector<std::string> installed_modes;
  // Read through a callback at the time of the call, so a test can change it after deps has
  // returned.
  std::uint32_t busy = 0;
  int restarts = 0;

  void SetUp() override { service.attach(server); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  su::SelfUpdate deps(std::string pubkey_setting) {
    net::TransportOptions o;
    o.proxy = net::ProxyEnv{};
    // The server's certificate comes from the test's own authority, which the client must be told
    // of to accept the connection.
    o.extra_ca_file = pki.ca_file.string();
    auto transport = net::make_beast_transport(runtime, o);
    EXPECT_TRUE(transport);
    shell::UpdaterParts parts;
    json::Object settings;
    settings.push_back({"endpoints", json::Value(json::Array{json::Value(server.url("/api/app/updates/windows/latest.json"))})});
    // An empty argument leaves the entry out, so the settings then have no pubkey at all rather
    // than a blank one.
    if (!pubkey_setting.empty()) settings.push_back({"pubkey", json::Value(pubkey_setting)});
    parts.settings = json::Value(std::move(settings));
    // The offers are measured against this version: 0.4.9 and 0.5.0 are newer, 0.4.8 is the same,
    // and 0.4.7 and 0.3.99 are older.
    parts.running_version = "0.4.8";
    parts.feed = *transport;
    parts.download = *transport;
    parts.installer_dir = dir / "installer";
    // Records the mode and starts nothing, so an install in these tests ends here.
    parts.on_install = [this](const shell::Update&, const std::filesystem::path&, const std::string& mode) {
      installed_modes.push_back(mode);
    };
    std::shared_ptr<shell::UpdaterFacility> facility = shell::make_updater_facility(std::move(parts));
    su::SelfUpdate d;
    d.facility = su::shell_updater_facility(facility);
    auto reader = std::make_shared<vt::ScriptedCookieReader>(
        std::vector<api::CookieRead>{api::CookieRead{std::string("better-auth.session_token=tok"), std::nullopt}});
    d.credentials = std::make_shared<api::CredentialSource>(reader, std::nullopt);
    // Requests to this origin carry the cookie. The tests below see it on a download from the same
    // origin and miss it on one from another host name.
    d.credential_origin_url = server.base_url();
    d.downloaded = downloaded;
    d.clock = std::make_shared<vt::TestClock>();
    d.recorder_busy = [this] { return busy; };
    d.english = [] { return true; };
    d.installing_text = [](bool en) { return std::string(strings::table(en).installing_update); };
    d.notify = [](const std::string&, const std::string&) {};
    // The window counts as hidden, which is what the relaunch marker later reports.
    d.main_window_visible = [] { return std::optional<bool>(false); };
    d.data_dir = [this] { return std::optional<std::filesystem::path>(dir); };
    d.restart = [this] { ++restarts; };
    return d;
  }

  // Publishes a feed with a single platform entry. A further call replaces the earlier offer,
  // which the loops over several versions or signatures rely on.
  void offer(const std::string& version, const std::string& address, const std::string& signature) {
    json::Object platform;
    platform.push_back({"url", json::Value(address)});
    platform.push_back({"signature", json::Value(signature)});
    json::Object platforms;
    platforms.push_back({"windows-x86_64", json::Value(std::move(platform))});
    json::Object feed;
    feed.push_back({"version", json::Value(version)});
    feed.push_back({"platforms", json::Value(std::move(platforms))});
    service.set_feed(json::write(json::Value(std::move(feed)), json::Layout::Compact));
  }

  // Blocks the test until the check has ended, so the requests and the held package can be
  // examined right after it returns.
  std::expected<void, std::string> check(const su::SelfUpdate& d) {
    return runtime.block_on(su::check_and_download_update(d));
  }
  std::vector<vt::RecordedRequest> requests_to(std::string_view path) {
    std::vector<vt::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

}  // namespace

TEST_F(Flow, ASignedNewerPackageIsHeldAndInstalledOnlyWhileIdle) {
  auto d = deps(signer.public_key_setting());
  service.set_package("/dl/vornu-0.5.0.exe", package);
  // The package lies on another host name of the same server: it must get no credential.
  offer("0.5.0", server.url("/dl/vornu-0.5.0.exe", "localhost"), signer.signature(package, "0.5.0"));
  // The streamed text is evaluated only when the assertion fails, so a passing run makes one
  // check.
  ASSERT_TRUE(check(d)) << check(d).error();
  ASSERT_TRUE(downloaded->holds());
  auto feed = requests_to("/api/app/updates/windows/latest.json");
  ASSERT_FALSE(feed.empty());
  EXPECT_EQ(feed[0].header("Cookie"), "better-auth.session_token=tok");
  auto dl = requests_to("/dl/vornu-0.5.0.exe");
  ASSERT_FALSE(dl.empty());
  EXPECT_FALSE(dl[0].has_header("Cookie"));
  EXPECT_FALSE(dl[0].has_header("Authorization"));
  EXPECT_TRUE(logs.contains("update 0.5.0 downloaded (" + std::to_string(package.size()) + " bytes)"));

  busy = 0x00010000;  // uploading
  // A busy recorder makes this call return without installing, and it does not use up the package:
  // the next call, with busy back at 0, installs it without another check.
  su::install_update(d);
  EXPECT_TRUE(installed_modes.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "relaunch.json"));

  busy = 0;
  su::install_update(d);
  EXPECT_EQ(installed_modes, std::vector<std::string>{"passive"});
  EXPECT_EQ(restarts, 1);
  std::ifstream in(dir / "relaunch.json");
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is compared as a whole, so the order of the fields and the lack of spaces count too.
  // hidden is the reverse of the window's visibility, which deps answers with false.
  EXPECT_EQ(marker, R"({"hidden":true,"at":1797325200,"version":"0.5.0"})");
}

TEST_F(Flow, SameOriginDownloadCarriesTheCredential) {
  auto d = deps(signer.public_key_setting());
  service.set_package("/dl/p.exe", package);
  // 0.4.9 is just above the running 0.4.8, so the package is fetched, this time from the
  // credential's own origin.
  offer("0.4.9", server.url("/dl/p.exe"), signer.signature(package, "0.4.9"));
  ASSERT_TRUE(check(d));
  auto dl = requests_to("/dl/p.exe");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].header("Cookie"), "better-auth.session_token=tok");
}

TEST_F(Flow, UnsignedWronglySignedAndDowngradedPackagesAreRefused) {
  auto d = deps(signer.public_key_setting());
  vt::PackageSigner stranger;
  service.set_package("/dl/p.exe", package);
  // No signature, a text that no signer made, a signature by another key, and one by the right key
  // over other bytes.
  struct Case {
    std::string version, signature, error_part;
  } refused[] = {
      {"0.5.0", "", "signature"},
      {"0.5.0", "bm90IGEgc2lnbmF0dXJl", "signature"},
      {"0.5.0", stranger.signature(package, "0.5.0"), "signature"},
      {"0.5.0", signer.signature(package + "tampered", "0.5.0"), "signature"},
  };
  for (const auto& c : refused) {
    offer(c.version, server.url("/dl/p.exe"), c.signature);
    auto r = check(d);
    ASSERT_FALSE(r) << c.signature;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_FALSE(downloaded->holds());
  }
  // The refused offers may have fetched the package, so the list is emptied for the check after
  // the loop to cover the older versions alone.
  server.clear_requests();
  // Nothing newer is a success, not an error, and an equal version is not newer. 0.3.99 is older
  // than 0.4.8 because the middle part decides before the last one.
  for (std::string older : {"0.4.8", "0.4.7", "0.3.99"}) {
    offer(older, server.url("/dl/p.exe"), signer.signature(package, older));
    EXPECT_TRUE(check(d));
    EXPECT_FALSE(downloaded->holds()) << older;
  }
  EXPECT_TRUE(requests_to("/dl/p.exe").empty());

  // Version and signature are good here, so the refusal comes from the address alone.
  offer("0.5.0", "http://127.0.0.1:" + std::to_string(server.port()) + "/dl/p.exe", signer.signature(package, "0.5.0"));
  EXPECT_EQ(check(d).error(), "the update download address is not https");
  EXPECT_TRUE(requests_to("/dl/p.exe").empty());
}

TEST_F(Flow, WithoutAKeyNothingIsFetched) {
  auto d = deps("");
  auto r = check(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the updater has no public key");
  // The missing key is noticed before the first request, so not even the feed is asked for.
  EXPECT_EQ(server.request_count(), 0u);
}

// The replay: a package signed for 0.4.7, offered by the feed as 0.5.0, is never held, so it
// is never installed as newer; the same bytes signed for what they are offered as are.
TEST_F(Flow, AnOlderSignedPackageOfferedAsNewerIsRefused) {
  auto d = deps(signer.public_key_setting());
  service.set_package("/dl/p.exe", package);
  offer("0.5.0", server.url("/dl/p.exe"), signer.signature(package, "0.4.7"));
  auto r = check(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update signature is for version 0.4.7, not the one offered");
  EXPECT_FALSE(downloaded->holds());
  su::install_update(d);
  EXPECT_TRUE(installed_modes.empty());

  offer("0.5.0", server.url("/dl/p.exe"), signer.signature(package, "0.5.0"));
  ASSERT_TRUE(check(d));
  ASSERT_TRUE(downloaded->holds());
  su::install_update(d);
  EXPECT_EQ(installed_modes, std::vector<std::string>{"passive"});
  // The file is named after the offered version, not after p.exe in the address.
  EXPECT_TRUE(std::filesystem::exists(dir / "installer" / "vornu-0.5.0-setup.exe"));
}

// The version becomes part of the installer's file name. Put in unchecked, this one would give
// installer/vornu-0.5.0-x/../../../evil-setup.exe, which climbs past both the installer folder and
// the folder above it. The signature is made for the same odd version, so a mismatch between the
// two cannot be the reason for the refusal.
TEST_F(Flow, AVersionThatIsNotPlainIsRefusedBeforeTheDownload) {
  auto d = deps(signer.public_key_setting());
  service.set_package("/dl/p.exe", package);
  const std::string version = "0.5.0-x/../../../evil";
  offer(version, server.url("/dl/p.exe"), signer.signature(package, version));
  auto r = check(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update feed's version is not a plain version");
  EXPECT_TRUE(requests_to("/dl/p.exe").empty());
  EXPECT_FALSE(downloaded->holds());
}
