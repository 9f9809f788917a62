#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "app/strings/strings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/updater/self_update.hpp"
#include "signin/test_clock.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::self_update;

namespace {

struct FakeFacility final : UpdaterFacility {
  struct Header {
    std::string name, value;
    url::Origin origin;
  };
  std::vector<Header> headers;
  int builders = 0, checks = 0, downloads = 0, installs = 0;
  std::optional<Update> offer;
  std::expected<std::string, std::string> package = std::string("PKG-BYTES");
  std::expected<void, std::string> install_result = std::unexpected(std::string("installer did not start"));
  std::function<void()> on_install;

  struct B final : UpdaterBuilder {
    FakeFacility* f;
    std::expected<void, std::string> credential_header(std::string n, std::string v, url::Origin o) override {
      f->headers.push_back({std::move(n), std::move(v), std::move(o)});
      return {};
    }
    std::expected<std::unique_ptr<Updater>, std::string> build() override;
  };
  struct U final : Updater {
    FakeFacility* f;
    boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check() override {
      ++f->checks;
      co_return f->offer;
    }
    boost::asio::awaitable<std::expected<std::string, std::string>> download(const Update&) override {
      ++f->downloads;
      co_return f->package;
    }
    std::expected<void, std::string> install(const Update&, const std::string&) override {
      ++f->installs;
      if (f->on_install) f->on_install();
      return f->install_result;
    }
  };
  std::expected<std::unique_ptr<UpdaterBuilder>, std::string> builder() override {
    ++builders;
    auto b = std::make_unique<B>();
    b->f = this;
    return b;
  }
};

std::expected<std::unique_ptr<Updater>, std::string> FakeFacility::B::build() {
  auto u = std::make_unique<U>();
  u->f = f;
  return u;
}

struct Update_ : ::testing::Test {
  vt::LogCapture logs;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::shared_ptr<vt::ScriptedCookieReader> reader;
  std::shared_ptr<Downloaded> downloaded = std::make_shared<Downloaded>();
  std::uint32_t busy = 0;
  std::optional<bool> visible = true;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornu-update-" + std::to_string(::getpid()));
  std::vector<std::string> notices;
  int restarts = 0;

  void TearDown() override { std::filesystem::remove_all(dir); }

  SelfUpdate deps(std::vector<api::CookieRead> reads, std::optional<std::string> key = std::nullopt) {
    reader = std::make_shared<vt::ScriptedCookieReader>(std::move(reads));
    SelfUpdate d;
    d.facility = facility;
    d.credentials = std::make_shared<api::CredentialSource>(reader, std::move(key));
    d.credential_origin_url = "https://app.vornu.example";
    d.downloaded = downloaded;
    d.clock = std::make_shared<vt::TestClock>();
    d.recorder_busy = [this] { return busy; };
    d.english = [] { return true; };
    d.installing_text = [](bool en) { return std::string(strings::table(en).installing_update); };
    d.notify = [this](const std::string&, const std::string& b) { notices.push_back(b); };
    d.main_window_visible = [this] { return visible; };
    d.data_dir = [this] { return std::optional<std::filesystem::path>(dir); };
    d.restart = [this] { ++restarts; };
    return d;
  }
  std::optional<std::string> marker() {
    std::ifstream in(dir / "relaunch.json");
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace

TEST_F(Update_, WithoutACredentialTheFeedIsNeverAsked) {
  auto d = deps({});
  auto r = vt::run_sync(check_and_download_update(d));
  EXPECT_EQ(r.error(), "not signed in; the update feed needs a session");
  EXPECT_EQ(facility->builders, 0);
  EXPECT_EQ(reader->count, 1);  // the cookie was read anew
}

TEST_F(Update_, TheCredentialIsBoundToTheServiceOrigin) {
  auto d = deps({api::CookieRead{std::string("better-auth.session_token=t; x=1"), std::nullopt}});
  ASSERT_TRUE(vt::run_sync(check_and_download_update(d)));
  ASSERT_EQ(facility->headers.size(), 1u);
  EXPECT_EQ(facility->headers[0].name, "Cookie");
  EXPECT_EQ(facility->headers[0].value, "better-auth.session_token=t; x=1");
  EXPECT_EQ(facility->headers[0].origin.serialize(), "https://app.vornu.example");
  EXPECT_FALSE(downloaded->holds());  // nothing offered

  facility->headers.clear();
  auto k = deps({}, std::string("vk_abc"));
  ASSERT_TRUE(vt::run_sync(check_and_download_update(k)));
  ASSERT_EQ(facility->headers.size(), 1u);
  EXPECT_EQ(facility->headers[0].name, "Authorization");
  EXPECT_EQ(facility->headers[0].value, "Bearer vk_abc");
}

TEST_F(Update_, APlainHttpDownloadIsRefusedAndAFailedOneHoldsNothing) {
  auto d = deps({}, std::string("vk_abc"));
  facility->offer = Update{"0.5.0", "http://cdn.example/Vornu.exe", "sig"};
  EXPECT_EQ(vt::run_sync(check_and_download_update(d)).error(), "the update download address is not https");
  EXPECT_EQ(facility->downloads, 0);
  facility->offer = Update{"0.5.0", "https://cdn.example/Vornu.exe", "sig"};
  facility->package = std::unexpected(std::string("signature mismatch"));
  EXPECT_EQ(vt::run_sync(check_and_download_update(d)).error(), "signature mismatch");
  EXPECT_FALSE(downloaded->holds());
}

TEST_F(Update_, AnUpdateIsHeldAndInstalledOnlyWhileIdle) {
  auto d = deps({}, std::string("vk_abc"));
  facility->offer = Update{"0.5.0", "https://app.vornu.example/dl/Vornu.exe", "sig"};
  ASSERT_TRUE(vt::run_sync(check_and_download_update(d)));
  EXPECT_TRUE(logs.contains("update 0.5.0 is available; downloading", "vornu::updater"));
  EXPECT_TRUE(logs.contains("update 0.5.0 downloaded (9 bytes)", "vornu::updater"));
  ASSERT_TRUE(downloaded->holds());

  busy = 0x01;  // recording
  install_update(d);
  EXPECT_EQ(facility->installs, 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(downloaded->holds());

  // The recorder turns busy between the notice and the install: the package is put back.
  busy = 0;
  int looks = 0;
  d.recorder_busy = [&] { return ++looks == 2 ? 0x0100u : 0u; };
  install_update(d);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(facility->installs, 0);
  EXPECT_TRUE(downloaded->holds());

  d.recorder_busy = [] { return 0u; };
  facility->install_result = {};
  facility->on_install = [&] { EXPECT_EQ(marker(), R"({"hidden":false,"at":1797325200,"version":"0.5.0"})"); };
  install_update(d);
  EXPECT_EQ(facility->installs, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(notices.back(), "Installing a new version. Vornu restarts by itself.");
  EXPECT_TRUE(logs.contains("installing update 0.5.0"));
  EXPECT_FALSE(downloaded->holds());
}

TEST_F(Update_, AFailedInstallLeavesNoMarkerAndDropsThePackage) {
  auto d = deps({}, std::string("vk_abc"));
  visible = std::nullopt;
  downloaded->put({Update{"0.5.0", "https://x", "s"}, "bytes"});
  facility->on_install = [&] { EXPECT_EQ(marker(), R"({"hidden":true,"at":1797325200,"version":"0.5.0"})"); };
  install_update(d);
  EXPECT_EQ(facility->installs, 1);
  EXPECT_TRUE(logs.contains("update failed: installer did not start", "vornu::updater"));
  EXPECT_FALSE(std::filesystem::exists(dir / "relaunch.json"));
  EXPECT_FALSE(downloaded->holds());
  EXPECT_EQ(restarts, 0);
}

TEST_F(Update_, AFolderThatCannotBeMadeStillInstalls) {
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  auto d = deps({}, std::string("vk_abc"));
  d.data_dir = [this] { return std::optional<std::filesystem::path>(dir / "file" / "sub"); };
  downloaded->put({Update{"0.5.0", "https://x", "s"}, "bytes"});
  install_update(d);
  EXPECT_EQ(logs.count("cannot remember the window state for the relaunch: "), 1u);
  EXPECT_EQ(facility->installs, 1);
}

TEST(RelaunchMarker, CompactInOrder) {
  EXPECT_EQ(relaunch_marker_json({true, -5, "0.5.0"}), R"({"hidden":true,"at":-5,"version":"0.5.0"})");
}

TEST_F(Update_, EachCycleChecksThenTriesToInstall) {
  auto d = std::make_shared<SelfUpdate>(deps({}));
  int sleeps = 0;
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  auto task = runtime.spawn("update", update_task(d, [&](std::chrono::nanoseconds n) -> boost::asio::awaitable<void> {
                              EXPECT_EQ(n, std::chrono::seconds(21600));
                              if (++sleeps == 2) co_await rt::sleep_for(std::chrono::hours(1));
                            }));
  for (int i = 0; i < 1000 && logs.count("update check: not signed in; the update feed needs a session") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(logs.count("update check: not signed in; the update feed needs a session"), 2u);
  EXPECT_EQ(facility->builders, 0);
}
