/*
 * Tests the updater from signature to written installer: minisign verification, the rules for
 * versions and file names, and the whole path of check, download and install. Two fake transports,
 * one for the feed and one for packages, answer from maps keyed by URL and record the requests
 * they get. The fixture's offer functions fill both maps; a test then builds an updater, runs its
 * tasks with block_on, and reads the recorded requests, the list kept by on_install and the files
 * on disk. An offer must be in place before the check that should see it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "core/runtime/runtime.hpp"
#include "platform/shell/updater_facility.hpp"
#include "platform/shell/minisign.hpp"
#include "platform/shell/update_package.hpp"
#include "support/minisign_signer.hpp"
#include "support/shell_control.hpp"

namespace vornu::shell {
namespace {

using testing::MinisignSigner;

// On success verify_minisign returns the trusted comment, so a caller can go on to judge what the
// signature was made for. Both signature forms go through the same checks.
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
    // The replacement has the same 11 characters but for one digit, so the signature file keeps
    // its layout and only the signature over the comment can fail.
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify_minisign(key, forged, data).has_value());
  }
  MinisignSigner other;
  auto other_key = parse_minisign_key(other.public_key_file()).value();
  auto r = verify_minisign(other_key, signer.sign(data), data);
  ASSERT_FALSE(r.has_value());
  // The exact text shows that a differing key id is reported as such, before the signature itself
  // is judged.
  EXPECT_EQ(r.error(), "the signature was made with another key");
  // Another key that claims the same id still fails on the signature itself.
  other_key.key_id = key.key_id;
  EXPECT_FALSE(verify_minisign(other_key, signer.sign(data), data).has_value());
  // Empty, half-formed and plainly foreign signature files must come back as errors, not as a
  // crash or a success.
  for (const char* bad : {"", "untrusted comment: x\nAAAA\n", "garbage"})
    EXPECT_FALSE(verify_minisign(key, bad, data).has_value());
  // Four base64 characters with one pad hold two bytes, far too few for a key, so the length has
  // to be checked when the key is parsed.
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\nRWQ=\n").has_value());
}

// Stands in for the network. A URL without an entry in answers fails like a refused connection, so
// a test that forgets an offer gets an error and not an empty reply.
struct FakeTransport final : api::HttpTransport {
  std::mutex m;
  std::map<std::string, api::HttpResponse> answers;
  std::vector<api::ApiRequest> seen;
  // The request is taken by value because a coroutine may run after its caller's argument is gone.
  // The body has no co_await, so the lock is not held across a suspension.
  rt::Task<std::expected<api::HttpResponse, std::string>> http_transport_send(api::ApiRequest r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    auto it = answers.find(r.url);
    if (it == answers.end()) co_return std::unexpected("connection refused");
    co_return it->second;
  }
  // Looks up a header of request i, counted from the last clear of seen. The name must match in
  // case too. at() throws when there was no such request, so a test cannot mistake a request that
  // was not made for one without the header.
  std::optional<std::string> header(std::size_t i, std::string_view name) {
    std::lock_guard lock(m);
    for (const auto& [k, v] : seen.at(i).headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// A fresh fixture is made for each test, with its own signing key, transports and install list.
// The updaters write to that list through a captured this, so they must not install after the
// fixture is gone.
struct UpdaterFixture : ::testing::Test {
  rt::Runtime runtime;
  MinisignSigner signer;
  std::shared_ptr<FakeTransport> feed = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeTransport> download = std::make_shared<FakeTransport>();
  // The process id keeps test processes that run side by side apart. The folder is only named
  // here; a test that puts files in it beforehand has to create it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornu_updater_" + std::to_string(::getpid()));
  std::vector<std::string> installed;
  const std::string endpoint = "https://app.vornu.example/api/app/updates/windows/latest.json";

  // remove_all accepts a folder that does not exist, so tests that write nothing need no special
  // case.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The key is pasted into the JSON text unescaped, so it must hold no quote, backslash or line
  // break. An empty key still gives valid JSON, which the builder test uses.
  json::Value settings(std::string pubkey) {
    return json::parse(R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + pubkey +
                       R"(","windows":{"installMode":"passive"}})")
        .value();
  }
  std::unique_ptr<UpdaterFacility> facility(std::filesystem::path installer_dir = {}) {
    UpdaterParts p;
    p.settings = settings(signer.public_key_config());
    // The version that offers are compared with: 0.5.0 counts as newer, 0.4.8 as nothing to do.
    p.running_version = "0.4.8";
    p.feed = feed;
    p.download = download;
    p.installer_dir = installer_dir.empty() ? dir : installer_dir;
    p.on_install = [this](const Update& u, const std::filesystem::path&, const std::string& mode) {
      installed.push_back(u.version + " " + mode);
    };
    return make_updater_facility(std::move(p));
  }
  void offer(std::string version, std::string url, const std::string& package) {
    // version is copied, not moved, because the signature argument reads it too and the order in
    // which arguments are evaluated is not fixed.
    offer_signed(version, url, package, signer.sign_update_base64(package, version));
  }
  // Takes the signature as given, so a test can serve one that does not fit the version or the
  // package. Each call replaces the feed's answer, so only the latest offer stands. The maps are
  // changed without the transport's lock: call this between block_on runs, not during one.
  void offer_signed(std::string version, std::string url, const std::string& package, const std::string& signature) {
    json::Object target;
    target.push_back({"url", json::Value(url)});
    target.push_back({"signature", json::Value(signature)});
    json::Object platforms;
    platforms.push_back({"windows-x86_64", json::Value(std::move(target))});
    json::Object body;
    body.push_back({"version", json::Value(std::move(version))});
    body.push_back({"platforms", json::Value(std::move(platforms))});
    feed->answers[endpoint] = api::HttpResponse{200, {}, json::write(json::Value(std::move(body)), json::Layout::Compact)};
    download->answers[url] = api::HttpResponse{200, {}, package};
  }
};

TEST_F(UpdaterFixture, ChecksDownloadsVerifiesAndInstalls) {
  offer("0.5.0", "https://cdn.example/vornu-0.5.0.exe", "PACKAGE");
  // The facility is a temporary that ends with this statement, so the builder and the updater must
  // keep for themselves whatever they need from it.
  auto b = facility()->builder().value();
  ASSERT_TRUE(b->credential_header("Cookie", "session=abc", url::Url::parse("https://app.vornu.example").value().origin()));
  auto up = b->build().value();
  // The result has two layers: the outer one is an error when the check failed, the inner one is
  // empty when the feed has nothing newer. Both are tested before the update is used.
  auto u = runtime.block_on(up->check());
  ASSERT_TRUE(u.has_value()) << u.error();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->version, "0.5.0");
  auto bytes = runtime.block_on(up->download(**u));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, "PACKAGE");
  // The credential went to its own server's feed, not to the download host.
  EXPECT_EQ(feed->header(0, "Cookie"), "session=abc");
  // Besides the missing cookie this proves that the download went through its own transport, since
  // header would throw had that one seen no request.
  EXPECT_EQ(download->header(0, "Cookie"), std::nullopt);
  // install takes the bytes again and verifies them itself. PACKAGF below has the same seven
  // characters but for the last, so comparing lengths would not be enough to refuse it.
  ASSERT_TRUE(up->install(**u, *bytes).has_value());
  // The mode "passive" comes from installMode in the settings.
  EXPECT_EQ(installed, std::vector<std::string>{"0.5.0 passive"});
  // A package changed after the download is refused at install.
  EXPECT_FALSE(up->install(**u, "PACKAGF").has_value());
}

// A link left under the installer's name (by another program of the user's, say) is replaced,
// not written through; a file left there is replaced as well.
TEST_F(UpdaterFixture, TheInstallerIsWrittenAnewNeverThroughALink) {
  const std::filesystem::path victim = dir / "victim.txt";
  std::filesystem::create_directories(dir);
  std::ofstream(victim) << "the user's own file";
  // The link has the very name the 0.5.0 installer gets. Opening that name for writing would
  // follow the link and put NEW into victim.txt.
  std::filesystem::create_symlink(victim, dir / "vornu-0.5.0-setup.exe");
  // The old file is longer than NEW, so overwriting it without truncating would leave its tail
  // behind and fail the comparison below.
  std::ofstream(dir / "vornu-0.6.0-setup.exe") << "an old, longer installer";
  auto up = facility()->builder().value()->build().value();
  for (std::string version : {"0.5.0", "0.6.0"}) {
    offer(version, "https://cdn.example/v.exe", "NEW");
    auto u = runtime.block_on(up->check()).value();
    ASSERT_TRUE(u) << version;
    // No download comes first: install is handed the bytes directly and depends on the signature
    // in the update alone.
    auto r = up->install(*u, "NEW");
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto path = dir / ("vornu-" + version + "-setup.exe");
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << version;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NEW") << version;
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
  EXPECT_EQ(installed, (std::vector<std::string>{"0.5.0 passive", "0.6.0 passive"}));
}

// An origin is scheme, host and port together. The second case differs from the feed in host and
// port, the third only in its scheme.
TEST_F(UpdaterFixture, CredentialOnlyOverHttpsToItsOrigin) {
  struct Case {
    const char* credential_origin;
    bool sent;
  } cases[] = {
      {"https://app.vornu.example", true},
      {"https://127.0.0.1:8443", false},  // an override's credential never goes to the built-in feed
      {"http://app.vornu.example", false},
  };
  // Offering the running version ends each round after the check, so the feed request is the only
  // one to look at.
  offer("0.4.8", "https://cdn.example/x.exe", "P");
  for (const auto& c : cases) {
    // Without this, header(0) would still read the first case's request in the later rounds.
    feed->seen.clear();
    auto b = facility()->builder().value();
    // The builder accepts the credential in all three cases; whether it is sent shows only in the
    // request.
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
  // The signature still covers GOOD while the server now delivers EVIL, so the download itself
  // must verify what it received.
  download->answers["https://cdn.example/v.exe"].body = "EVIL";
  auto up = facility()->builder().value()->build().value();
  auto u = runtime.block_on(up->check()).value();
  auto d = runtime.block_on(up->download(*u));
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().find("signature"), std::string::npos);

  // Ordering against 0.4.8: 0.4.9-beta is newer because its patch number is higher, pre-release or
  // not, while 0.4.8-rc1 comes before the 0.4.8 it leads up to and is not offered.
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
  // A 204 is a good answer that means no update, so the result is an empty value; the 500 and the
  // cut-off JSON above are errors.
  feed->answers[endpoint] = api::HttpResponse{204, {}, ""};
  EXPECT_FALSE(runtime.block_on(up->check()).value().has_value());
}

// A hostile feed with a validly signed package: a version whose pre-release or build part
// holds a path must write nothing, least of all outside the updates folder.
TEST_F(UpdaterFixture, VersionsThatAreNotPlainNeverNameAFile) {
  const std::string victim_text = "the user's own file";
  const std::filesystem::path updates = dir / "updates";
  // The folder a path would pass through, and two files of the user's above the updates folder.
  std::filesystem::create_directories(updates / "vornu-0.5.0-x");
  // The first version below leads here: updates/vornu-0.5.0-x/../../victim-setup.exe climbs from
  // the x folder to updates, then to dir.
  const std::filesystem::path near_victim = dir / "victim-setup.exe";
  const std::filesystem::path far_victim = dir.parent_path() / ("vornu_updater_victim_" + std::to_string(::getpid()));
  std::ofstream(near_victim) << victim_text;
  std::ofstream(far_victim) << victim_text;
  // far_victim lies outside dir, where TearDown does not reach. The destructor removes it even
  // when a failed ASSERT leaves the test early.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove_far{far_victim};
  // The string with a NUL inside is given its length, 9, because a plain literal would end at the
  // NUL and become the valid version 0.5.0-a.
  const std::string hostile[] = {
      "0.5.0-x/../../victim",
      "0.5.0-x/../../../" + far_victim.filename().string() + std::string(1, '\0'),  // the NUL cuts "-setup.exe" off
      "0.5.0+x/../../victim",
      std::string("0.5.0-a\0b", 9),
      "0.5.0-..",
      "0.5.0-a\\b",
      "0.5.0 ",
  };
  auto up = facility(updates)->builder().value()->build().value();
  for (const auto& version : hostile) {
    // The package is signed for exactly this version, so the form of the version is the only
    // ground for refusal.
    offer(version, "https://cdn.example/v.exe", "PACKAGE");
    auto offered = runtime.block_on(up->check());
    ASSERT_FALSE(offered.has_value()) << version;
    EXPECT_EQ(offered.error(), "the update feed's version is not a plain version");
    // Even handed the update directly, with bytes signed for exactly that version, it writes nothing.
    Update u{version, "https://cdn.example/v.exe", signer.sign_update_base64("PACKAGE", version), std::nullopt};
    auto r = up->install(u, "PACKAGE");
    ASSERT_FALSE(r.has_value()) << version;
    EXPECT_EQ(r.error(), "the update's version is not a plain version");
  }
  EXPECT_TRUE(installed.empty());
  for (const auto& victim : {near_victim, far_victim}) {
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), victim_text) << victim;
  }
  // The folder made at the start must be the only entry, which also rules out leftover partial
  // files.
  std::vector<std::filesystem::path> inside;
  for (const auto& e : std::filesystem::recursive_directory_iterator(updates)) inside.push_back(e.path());
  EXPECT_EQ(inside, std::vector<std::filesystem::path>{updates / "vornu-0.5.0-x"});
}

// An old signed package offered as a newer version: the trusted comment names another
// version, so the download and the install refuse it.
TEST_F(UpdaterFixture, ASignatureOnlyServesTheVersionAndFileItNames) {
  auto up = facility()->builder().value()->build().value();
  const std::string old_package = "OLD PACKAGE";
  // The feed offers 0.5.0 each time, so the check succeeds and the refusal comes from the comment
  // alone. The form is strict: a tab, a second space, or a space at either end is enough to refuse
  // it.
  struct Case {
    std::string comment, error;
  } cases[] = {
      {"version:0.4.7 file:vornu-0.4.7-setup.exe", "the update signature is for version 0.4.7, not the one offered"},
      {"timestamp:1797325200\tfile:vornu-0.4.7-setup.exe", "the update signature names no version"},
      {"version:0.5.0", "the update signature names no file"},
      {"version:0.5.0 file:vornu-0.4.7-setup.exe", "the update signature names another file"},
      {"version:0.5.0 file:vornu-0.5.0-setup.exe ", "the update signature names another file"},
      {"version:0.5.0  file:vornu-0.5.0-setup.exe", "the update signature names no plain version"},
      {"version:0.5.0\tfile:vornu-0.5.0-setup.exe", "the update signature names no file"},
      {" version:0.5.0 file:vornu-0.5.0-setup.exe", "the update signature names no version"},
  };
  for (const auto& c : cases) {
    // Signed with the raw comment and not through sign_update_base64, so the signature is valid
    // and only what it says is wrong.
    std::string signature = base64_encode(signer.sign(old_package, true, c.comment));
    offer_signed("0.5.0", "https://cdn.example/old.exe", old_package, signature);
    auto u = runtime.block_on(up->check());
    ASSERT_TRUE(u.has_value() && u->has_value()) << c.comment;
    auto d = runtime.block_on(up->download(**u));
    ASSERT_FALSE(d.has_value()) << c.comment;
    EXPECT_EQ(d.error(), c.error) << c.comment;
    // The download gave no bytes, so install gets the package directly and must reach the same
    // verdict on its own.
    auto i = up->install(**u, old_package);
    ASSERT_FALSE(i.has_value()) << c.comment;
    EXPECT_EQ(i.error(), c.error) << c.comment;
  }
  EXPECT_TRUE(installed.empty());

  // Signed for what it is offered as, it installs under the name its comment gives.
  offer_signed("0.5.0-rc.1+b.7", "https://cdn.example/new.exe", "NEW",
               base64_encode(signer.sign("NEW", true, "version:0.5.0-rc.1+b.7 file:vornu-0.5.0-rc.1+b.7-setup.exe")));
  auto u = runtime.block_on(up->check()).value();
  ASSERT_TRUE(u);
  auto bytes = runtime.block_on(up->download(*u));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  ASSERT_TRUE(up->install(*u, *bytes).has_value());
  EXPECT_EQ(installed, std::vector<std::string>{"0.5.0-rc.1+b.7 passive"});
  std::ifstream in(dir / "vornu-0.5.0-rc.1+b.7-setup.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NEW");
}

// is_plain_version and installer_path must agree on each version: a refused one yields no path at
// all, not a cleaned-up one.
TEST(UpdatePackage, PlainVersionsNameTheInstallerAndNothingElseDoes) {
  struct Case {
    std::string version;
    bool plain;
  } cases[] = {
      {"0.5.0", true}, {"v1.2.3", true}, {"10.20.30", true}, {"1.0.0-rc.1", true}, {"1.0.0-rc.1+build.7", true},
      {"1.0.0+exp-sha.5114f85", true}, {"1.0.0-x-y-z.--", true},
      {"", false}, {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.3-", false}, {"1.2.3+", false},
      {"1.2.3-a..b", false}, {"1.2.3-.a", false}, {"1.2.3-a.", false}, {"1.2.3-a b", false}, {" 1.2.3", false},
      {"1.2.3-a/b", false}, {"1.2.3+a\\b", false}, {"1.2.3-../x", false}, {"../1.2.3", false}, {"1.2.3-a:b", false},
      {std::string("1.2.3-a\0", 8), false}, {"1.2.3-\xc3\xa9", false}, {"vv1.2.3", false}, {"1.2.3+b+c", false},
  };
  const std::filesystem::path folder = "/data/updates";
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_version(c.version), c.plain) << c.version;
    auto path = installer_path(folder, c.version);
    EXPECT_EQ(path.has_value(), c.plain) << c.version;
    if (path) {
      EXPECT_EQ(*path, folder / ("vornu-" + c.version + "-setup.exe"));
    }
  }
  EXPECT_EQ(update_trusted_comment("0.5.0"), "version:0.5.0 file:vornu-0.5.0-setup.exe");
  EXPECT_EQ(check_trusted_comment(update_trusted_comment("0.5.0"), "0.5.0"), std::nullopt);
  // Versions are compared as text here: v0.5.0 is plain too, yet a comment for 0.5.0 does not
  // serve it.
  EXPECT_EQ(check_trusted_comment(update_trusted_comment("0.5.0"), "v0.5.0"),
            "the update signature is for version 0.5.0, not the one offered");
}

TEST_F(UpdaterFixture, BuilderRefusesBadHeadersAndMissingSettings) {
  auto b = facility()->builder().value();
  // A line break in the value would let it start a header of its own.
  EXPECT_FALSE(b->header("Cookie", "a\r\nX: y").has_value());
  EXPECT_FALSE(b->header("Bad Name", "v").has_value());
  UpdaterParts p;
  p.settings = settings("");
  p.feed = feed;
  p.download = download;
  // Getting a builder succeeds even with an empty key; the fault is reported by build. The same
  // holds below for parts with no settings or transports.
  EXPECT_FALSE(make_updater_facility(std::move(p))->builder().value()->build().has_value());
  UpdaterParts none;
  EXPECT_FALSE(make_updater_facility(std::move(none))->builder().value()->build().has_value());
}

}  // namespace
}  // namespace vornu::shell
