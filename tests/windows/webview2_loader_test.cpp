// Finding the WebView2 runtime over a registry and a folder tree the test lays out, and the
// loader's errors for engines that are missing or are not engines.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/text.hpp"
#include "core/system/utf8_path.hpp"
#include "platform/registry.hpp"
#include "platform/shell/webview2/engine.hpp"
#include "platform/shell/webview2/loader.hpp"
#include "platform/windows/registry.hpp"
#include "support/log_capture.hpp"
#include "webview2_fakes.hpp"
#include "wine_skip.hpp"

namespace vornu {
namespace {

using platform::Hive;
using shell::webview2::LoaderError;
namespace wv = shell::webview2;

// The channel's key name, used under both ClientState and Clients. The cases below tie this one to
// the channel name "stable" and kBeta to "beta".
constexpr const char* kStable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBeta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
const std::string kMachine32 = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
const std::string kMachine = "SOFTWARE\\Microsoft\\EdgeUpdate";
const std::string kUser = "Software\\Microsoft\\EdgeUpdate";

// A profile folder with letters beyond ASCII, as a user's may have.
struct Layout {
  testing::WideTempDir dir{L"Jos\u00e9 \u5c71\u7530"};
  platform::MemoryRegistry reg;

  // A version folder with (or without) its engine; returns the folder.
  std::filesystem::path runtime(const std::string& version, bool with_engine = true) {
    // The last folder name is the version text itself. A case that records no pv still expects a
    // version, so it has to come from this name: ...\Application\121.0.2277.83 gives
    // "121.0.2277.83".
    auto folder = dir.path / "EdgeWebView" / "Application" / system::path_from_utf8(version);
    // Made even when the engine is left out, so that with_engine = false leaves just the DLL
    // missing and the case differs from one whose version folder does not exist.
    std::filesystem::create_directories(folder / "EBWebView" / "x64");
    // Two bytes are enough for a file that is looked for but not loaded. The temporary stream
    // closes at the end of the statement, so the file is complete before discovery runs.
    if (with_engine) std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "MZ";
    return folder;
  }
  // Registers an install in up to two places: its folder under ClientState, and its version under
  // Clients only when pv is given. Cases that need a version without a folder write the Clients
  // value themselves.
  void record(Hive hive, const std::string& base, const char* channel, const std::filesystem::path& folder,
              std::optional<std::string> pv = {}) {
    reg.set_sz(hive, base + "\\ClientState\\" + channel, "EBWebView", text::utf8_to_utf16(system::path_to_utf8(folder)));
    if (pv) reg.set_sz(hive, base + "\\Clients\\" + channel, "pv", text::utf8_to_utf16(*pv));
  }
};

// Each row lays out its own registry and folders, runs the same lookup for x64, and states either
// the error or the install expected. A new row needs no code outside the table.
TEST(WebView2Discovery, FindsTheInstallOrSaysPreciselyWhyNot) {
  struct Case {
    const char* what;
    std::function<void(Layout&)> lay;
    // Decides how expect is read: with a kind set it is a part of the error text, otherwise it is
    // the exact version. per_user and channel are compared only for an install that is found.
    std::optional<LoaderError::Kind> error;  // none: found
    std::string expect;                      // in the error text, or the version found
    bool per_user = false;
    std::string channel = "stable";
  };
  const Case cases[] = {
      {"per machine on 64-bit Windows",
       [](Layout& l) { l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("120.0.2210.91"), "120.0.2210.91"); },
       {}, "120.0.2210.91"},
      {"per machine on 32-bit Windows",
       [](Layout& l) { l.record(Hive::LocalMachine, kMachine, kStable, l.runtime("121.0.2277.83")); }, {}, "121.0.2277.83"},
      {"only per user", [](Layout& l) { l.record(Hive::CurrentUser, kUser, kStable, l.runtime("119.0.2151.97")); }, {},
       "119.0.2151.97", true},
      {"per machine before per user",
       [](Layout& l) {
         // Both installs are complete and the per-user one is recorded first, so the expected
         // 120.0.2210.91 shows that the order of recording does not decide.
         l.record(Hive::CurrentUser, kUser, kStable, l.runtime("119.0.2151.97"));
         l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("120.0.2210.91"));
       },
       {}, "120.0.2210.91"},
      {"a beta channel only", [](Layout& l) { l.record(Hive::CurrentUser, kUser, kBeta, l.runtime("122.0.2365.8")); }, {},
       "122.0.2365.8", true, "beta"},
      {"a broken stable install passed over for a beta one",
       [](Layout& l) {
         // Alone, this record gives Broken, as the case "the engine missing" shows. With a usable
         // beta beside it the lookup must succeed and report the beta's version, channel and
         // per-user place.
         l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("120.0.2210.91", false));
         l.record(Hive::CurrentUser, kUser, kBeta, l.runtime("122.0.2365.8"));
       },
       {}, "122.0.2365.8", true, "beta"},
      {"nothing registered", [](Layout&) {}, LoaderError::Kind::NotInstalled, "WebView2: no runtime is installed"},
      {"a version of 0.0.0.0 only",
       [](Layout& l) { l.reg.set_sz(Hive::LocalMachine, kMachine32 + "\\Clients\\" + kStable, "pv", u"0.0.0.0"); },
       LoaderError::Kind::NotInstalled, "no runtime is installed"},
      {"the version folder missing",
       [](Layout& l) { l.record(Hive::LocalMachine, kMachine32, kStable, l.dir.path / "gone" / "120.0.2210.91"); },
       LoaderError::Kind::Broken, "stable (per machine) runtime's folder"},
      {"the engine missing",
       [](Layout& l) { l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("120.0.2210.91", false)); },
       LoaderError::Kind::Broken, "has no engine at"},
      {"older than the declarations",
       [](Layout& l) { l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("95.0.1020.53")); },
       LoaderError::Kind::TooOld, "runtime 95.0.1020.53 is older than build 1150"},
      {"a folder not named by a version",
       [](Layout& l) { l.record(Hive::CurrentUser, kUser, kStable, l.runtime("current")); }, LoaderError::Kind::Broken,
       "is not named by a version"},
      {"registered without its folder",
       [](Layout& l) { l.reg.set_sz(Hive::CurrentUser, kUser + "\\Clients\\" + kStable, "pv", u"120.0.2210.91"); },
       LoaderError::Kind::Broken, "stable (per user) 120.0.2210.91 runtime is registered but its folder is not"},
  };
  for (const auto& k : cases) {
    // Built anew for each case, so no key or folder of an earlier one can satisfy a later lookup.
    Layout l;
    k.lay(l);
    auto r = wv::find_runtime(l.reg, "x64");
    if (k.error) {
      // A failed ASSERT leaves the whole test, not just this case, which keeps error() from being
      // read on a result that holds an install.
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().kind, *k.error) << k.what;
      EXPECT_NE(r.error().text.find(k.expect), std::string::npos) << k.what << ": " << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << k.what << ": " << r.error().text;
    EXPECT_EQ(r->version, k.expect) << k.what;
    EXPECT_EQ(r->per_user, k.per_user) << k.what;
    EXPECT_EQ(r->channel, k.channel) << k.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(r->engine_dll)) << k.what;
    EXPECT_EQ(r->engine_dll, r->folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << k.what;
    // The path went through the registry's UTF-16 and back intact.
    EXPECT_NE(r->folder.wstring().find(L"Jos\u00e9 \u5c71\u7530"), std::wstring::npos) << k.what;
  }
}

// The layout holds an x64 engine only, so asking for arm64 must fail and name that architecture
// rather than settle for the engine that is there.
TEST(WebView2Discovery, TheEngineFolderIsTheProcesssArchitecture) {
  Layout l;
  l.record(Hive::LocalMachine, kMachine32, kStable, l.runtime("120.0.2210.91"));
  auto arm = wv::find_runtime(l.reg, "arm64");
  ASSERT_FALSE(arm);
  EXPECT_NE(arm.error().text.find("arm64"), std::string::npos) << arm.error().text;
  // Holds only in an x64 build of the tests.
  EXPECT_EQ(wv::native_arch(), "x64");
}

// Reads the real registry, so the outcome depends on the machine. Under wine no runtime may be
// found; on Windows both answers pass, but a reported install must have its engine on disk.
TEST(WebView2Discovery, TheSystemRegistryGivesAnAnswerEitherWay) {
  auto r = wv::find_runtime(platform::windows::system_registry());
  if (testing::under_wine()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LoaderError::Kind::NotInstalled) << r.error().text;
  } else if (r) {
    EXPECT_TRUE(std::filesystem::is_regular_file(r->engine_dll));
  }
}

TEST(WebView2Loader, TheDataFolderIsBesideTheLogs) {
  // The name is spelled as UTF-8 bytes, C3 A9 for the accented letter. The backslash after them
  // also ends the hex escape, which would otherwise take in any hex digits that followed.
  std::filesystem::path local = system::path_from_utf8("C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\com.kestranlabs.vornu");
  EXPECT_EQ(wv::user_data_folder(local), local / "EBWebView");
  EXPECT_EQ(wv::user_data_folder(local).parent_path(), local);
}

TEST(WebView2Loader, AnEngineThatIsMissingOrNoEngineIsOneErrorWithItsPath) {
  testing::WideTempDir dir(L"\u00fcser");
  struct Case {
    const char* what;
    std::filesystem::path dll;
    LoaderError::Kind kind;
    std::string text;
  };
  wchar_t system_dir[MAX_PATH] = {};
  // Asks Windows for the folder, so the second case gets a real DLL wherever the system is
  // installed. That one loads and fails only at the missing export, while the first fails at
  // loading.
  GetSystemDirectoryW(system_dir, MAX_PATH);
  const Case cases[] = {
      {"no file", dir.path / "EmbeddedBrowserWebView.dll", LoaderError::Kind::Broken, "cannot load the engine"},
      {"a DLL without the export", std::filesystem::path(system_dir) / L"version.dll", LoaderError::Kind::Broken,
       "has no environment entry point"},
  };
  for (const auto& k : cases) {
    // Filled in by hand instead of by find_runtime, which lets a path that is no engine reach the
    // loader.
    wv::RuntimeInstall install{"stable", false, "120.0.2210.91", dir.path, k.dll};
    // The outer optional tells "not called yet" from "called with an error".
    std::optional<std::expected<wv2::Ref<wv2::ICoreWebView2Environment>, LoaderError>> got;
    wv::create_environment(install, dir.path / "data" / "EBWebView", [&](auto r) { got = std::move(r); });
    // No message loop runs in this test, so the callback must have been called before
    // create_environment returned.
    ASSERT_TRUE(got) << k.what << ": the answer must come at once";
    ASSERT_FALSE(*got) << k.what;
    EXPECT_EQ(got->error().kind, k.kind) << k.what;
    EXPECT_NE(got->error().text.find(k.text), std::string::npos) << k.what << ": " << got->error().text;
    EXPECT_NE(got->error().text.find(system::path_to_utf8(k.dll)), std::string::npos) << got->error().text;
  }
}

TEST(WebView2Loader, AStartWithoutARuntimeEndsInItsErrorFromTheLoopAndALogLine) {
  testing::LogCapture logs;
  testing::wv2fake::Loop loop;
  testing::WideTempDir dir;
  // Left empty, so the lookup inside start_engine ends in NotInstalled.
  platform::MemoryRegistry reg;
  wv::EngineHooks hooks;
  // Hands work to the fake loop, which holds it until run() is called below.
  hooks.post = [&](std::function<void()> f) { return loop.post(std::move(f)); };
  hooks.on_window_thread = [&] { return loop.on_thread(); };
  std::optional<std::expected<std::unique_ptr<shell::WebviewEngine>, LoaderError>> got;
  wv::start_engine(reg, dir.path, hooks, [&](auto r) { got = std::move(r); });
  // Must be checked before loop.run(), since afterwards an answer given inside the call would look
  // the same as a posted one.
  EXPECT_FALSE(got) << "the answer comes from the loop, not inside the call";
  loop.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, LoaderError::Kind::NotInstalled);
  EXPECT_TRUE(logs.contains("WebView2: no runtime is installed", "vornu::webview"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "EBWebView")) << "nothing made for a runtime that is not there";
}

}  // namespace
}  // namespace vornu
