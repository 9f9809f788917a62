#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/runtime/runtime.hpp"
#include "platform/shell/headless/updater.hpp"
#include "platform/shell/minisign.hpp"
#include "support/minisign_signer.hpp"
#include "support/shell_control.hpp"

namespace vornu::shell {
namespace {

using testing::MinisignSigner;

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  MinisignSigner signer;
  auto key = parse_minisign_key(signer.public_key_file()).value();
  std::string data = "installer bytes \x01\x02";
  for (bool prehashed : {true, false}) {
    auto sig = signer.sign(data, prehashed, "timestamp:1\tfile:x.exe");
    auto ok = verify_minisign(key, sig, data);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1\tfile:x.exe");
    EXPECT_FALSE(verify_minisign(key, sig, data + "x").has_value());
    // The trusted comment is covered by the global signature.
    auto forged = sig;
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify_minisign(key, forged, data).has_value());
  }
  MinisignSigner other;
  auto other_key = parse_minisign_key(other.public_key_file()).value();
  auto r = verify_minisign(other_key, signer.sign(data), data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the signature was made with another key");
  // Another key that claims the same id still fails on the signature itself.
  other_key.key_id = key.key_id;
  EXPECT_FALSE(verify_minisign(other_key, signer.sign(data), data).has_value());
  for (const char* bad : {"", "untrusted comment: x\nAAAA\n", "garbage"})
    EXPECT_FALSE(verify_minisign(key, bad, data).has_value());
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nRWQ=\n").has_value());
}

struct FakeTransport final : api::HttpTransport {
  std::mutex m;
  std::map<std::string, api::HttpResponse> answers;
  std::vector<api::ApiRequest> seen;
  rt::Task<std::expected<api::HttpResponse, std::string>> http_transport_send(api::ApiRequest r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    auto it = answers.find(r.url);
    if (it == answers.end()) co_return std::unexpected("connection refused");
    co_return it->second;
  }
  std::optional<std::string> header(std::size_t i, std::string_view name) {
    std::lock_guard lock(m);
    for (const auto& [k, v] : seen.at(i).headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

struct UpdaterFixture : ::testing::Test {
  rt::Runtime runtime;
  MinisignSigner signer;
  std::shared_ptr<FakeTransport> feed = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeTransport> download = std::make_shared<FakeTransport>();
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornu_updater_" + std::to_string(::getpid()));
  std::vector<std::string> installed;
  const std::string endpoint = "https://app.vornu.example/api/app/updates/windows/latest.json";

  void TearDown() override { std::filesystem::remove_all(dir); }

  json::Value settings(std::string pubkey) {
    return json::parse(R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + pubkey +
                       R"(","windows":{"installMode":"passive"}})")
        .value();
  }
  std::unique_ptr<UpdaterFacility> facility() {
    headless::UpdaterParts p;
    p.settings = settings(signer.public_key_config());
    p.running_version = "0.4.8";
    p.feed = feed;
    p.download = download;
    p.installer_dir = dir;
    p.on_install = [this](const Update& u, const std::filesystem::path&, const std::string& mode) {
      installed.push_back(u.version + " " + mode);
    };
    return headless::make_updater_facility(std::move(p));
  }
  void offer(std::string version, std::string url, const std::string& package) {
    feed->answers[endpoint] = api::HttpResponse{
        200, {}, R"({"version":")" + version + R"(","platforms":{"windows-x86_64":{"url":")" + url +
                     R"(","signature":")" + signer.sign_base64(package) + R"("}}})"};
    download->answers[url] = api::HttpResponse{200, {}, package};
  }
};

TEST_F(UpdaterFixture, ChecksDownloadsVerifiesAndInstalls) {
  offer("0.5.0", "https://cdn.example/vornu-0.5.0.exe", "PACKAGE");
  auto b = facility()->builder().value();
  ASSERT_TRUE(b->credential_header("Cookie", "session=abc", url::Url::parse("https://app.vornu.example").value().origin()));
  auto up = b->build().value();
  auto u = runtime.block_on(up->check());
  ASSERT_TRUE(u.has_value()) << u.error();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->version, "0.5.0");
  auto bytes = runtime.block_on(up->download(**u));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, "PACKAGE");
  // The credential went to its own server's feed, not to the download host.
  EXPECT_EQ(feed->header(0, "Cookie"), "session=abc");
  EXPECT_EQ(download->header(0, "Cookie"), std::nullopt);
  ASSERT_TRUE(up->install(**u, *bytes).has_value());
  EXPECT_EQ(installed, std::vector<std::string>{"0.5.0 passive"});
  // A package changed after the download is refused at install.
  EXPECT_FALSE(up->install(**u, "PACKAGF").has_value());
}

TEST_F(UpdaterFixture, CredentialOnlyOverHttpsToItsOrigin) {
  struct Case {
    const char* credential_origin;
    bool sent;
  } cases[] = {
      {"https://app.vornu.example", true},
      {"https://127.0.0.1:8443", false},  // an override's credential never goes to the built-in feed
      {"http://app.vornu.example", false},
  };
  offer("0.4.8", "https://cdn.example/x.exe", "P");
  for (const auto& c : cases) {
    feed->seen.clear();
    auto b = facility()->builder().value();
    ASSERT_TRUE(b->credential_header("Authorization", "Bearer vk_1", url::Url::parse(c.credential_origin)->origin()));
    auto up = b->build().value();
    auto r = runtime.block_on(up->check());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->has_value());  // same version: nothing to do
    EXPECT_EQ(feed->header(0, "Authorization").has_value(), c.sent) << c.credential_origin;
  }
}

TEST_F(UpdaterFixture, RefusesBadSignaturesOldVersionsAndBadFeeds) {
  offer("0.5.0", "https://cdn.example/v.exe", "GOOD");
  download->answers["https://cdn.example/v.exe"].body = "EVIL";
  auto up = facility()->builder().value()->build().value();
  auto u = runtime.block_on(up->check()).value();
  auto d = runtime.block_on(up->download(*u));
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().find("signature"), std::string::npos);

  struct Case {
    const char* version;
    bool offered;
  } versions[] = {{"0.4.7", false}, {"0.4.8", false}, {"0.4.9-beta", true}, {"0.4.8-rc1", false}, {"1.0.0", true}};
  for (const auto& c : versions) {
    offer(c.version, "https://cdn.example/v.exe", "GOOD");
    auto r = runtime.block_on(up->check());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
  }
  feed->answers[endpoint] = api::HttpResponse{500, {}, ""};
  EXPECT_FALSE(runtime.block_on(up->check()).has_value());
  feed->answers[endpoint] = api::HttpResponse{200, {}, "{"};
  EXPECT_FALSE(runtime.block_on(up->check()).has_value());
  feed->answers[endpoint] = api::HttpResponse{204, {}, ""};
  EXPECT_FALSE(runtime.block_on(up->check()).value().has_value());
}

TEST_F(UpdaterFixture, BuilderRefusesBadHeadersAndMissingSettings) {
  auto b = facility()->builder().value();
  EXPECT_FALSE(b->header("Cookie", "a\r\nX: y").has_value());
  EXPECT_FALSE(b->header("Bad Name", "v").has_value());
  headless::UpdaterParts p;
  p.settings = settings("");
  p.feed = feed;
  p.download = download;
  EXPECT_FALSE(headless::make_updater_facility(std::move(p))->builder().value()->build().has_value());
  headless::UpdaterParts none;
  EXPECT_FALSE(headless::make_updater_facility(std::move(none))->builder().value()->build().has_value());
}

}  // namespace
}  // namespace vornu::shell
