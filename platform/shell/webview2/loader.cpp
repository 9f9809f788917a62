/*
 * Finds an installed WebView2 runtime through the registry and starts its engine DLL directly to
 * obtain an environment. The search walks channels and registry places in a fixed order and yields
 * either the first install that passes all the checks or one error summing up what was seen. That
 * install then feeds the creation step, which loads the DLL, makes the data folder and calls the
 * engine's exported entry point. Its result arrives through a callback, which on an early failure
 * runs before the creation call returns.
 */
#include "platform/shell/webview2/loader.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::shell::webview2 {
namespace {

constexpr std::string_view kTarget = "vornu::webview";
// Bytes, not characters: room for 32768 UTF-16 units.
constexpr std::size_t kPathBufferBytes = 2 * 32768;

struct Channel {
  std::string_view name;
  std::string_view guid;
};
// Client ids of the runtime's channels, most stable first.
constexpr std::array<Channel, 4> kChannels = {{
    {"stable", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
}};

// One registry root to search; `per_user` does not steer the search, it goes into the messages and
// the result.
struct Place {
  platform::Hive hive;
  std::string_view base;  // the EdgeUpdate key
  bool per_user;
};
// The 32-bit view is where a per-machine install of 64-bit Windows registers; the native
// machine key is the one of 32-bit Windows.
constexpr std::array<Place, 3> kPlaces = {{
    {platform::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate", false},
    {platform::Hive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate", false},
    {platform::Hive::CurrentUser, "Software\\Microsoft\\EdgeUpdate", true},
}};

// A missing value, a failed read, text that does not convert and an empty string all become
// nullopt, so callers have a single case to test.
std::optional<std::string> read_text(const platform::Registry& reg, platform::Hive hive, const std::string& key,
                                     std::string_view value) {
  auto r = reg.read_sz(hive, key, value, kPathBufferBytes);
  if (!r) return std::nullopt;
  std::u16string s = *r;
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  auto utf8 = text::utf16_to_utf8(s);
  if (!utf8 || utf8->empty()) return std::nullopt;
  return utf8;
}

// "a.b.c.d" with four decimal numbers; the build is the third.
std::optional<int> build_of(std::string_view version) {
  std::array<int, 4> parts{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = version.find('.', at);
    // The first three pieces must end at a dot and the fourth must not. "120.0.2210.91" gives
    // 2210; "1.2.3" fails at i = 2 and "1.2.3.4.5" at i = 3.
    if ((end == std::string_view::npos) != (i == 3)) return std::nullopt;
    std::string_view piece = version.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Nine characters at most keep the value within an int: 999999999 is below 2147483647.
    if (piece.empty() || piece.size() > 9) return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[static_cast<std::size_t>(i)]);
    // from_chars stops at the first character it cannot use, so "12a" parses as 12 and is refused
    // here because the end was not reached.
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    at = end == std::string_view::npos ? version.size() : end + 1;
  }
  return parts[2];
}

std::string where(const Channel& c, const Place& p) {
  return fmt::format("{} ({})", c.name, p.per_user ? "per user" : "per machine");
}

}  // namespace

// The architecture this code was compiled for, not that of the machine: an engine DLL loaded into
// the process has to match the process.
std::string_view native_arch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "x64";
#else
  return "x86";
#endif
}

// The channel is the outer loop, so a per-user stable install wins over a per-machine beta. An
// unusable install does not end the search; the first problem of each kind is kept for the error.
std::expected<RuntimeInstall, LoaderError> find_runtime(const platform::Registry& registry, std::string_view arch) {
  // What was seen of installs that could not be used, for the one error text.
  std::optional<std::string> too_old, broken;
  std::optional<std::string> registered;  // a version registered without a folder
  for (const auto& channel : kChannels) {
    for (const auto& place : kPlaces) {
      std::string state_key = fmt::format("{}\\ClientState\\{}", place.base, channel.guid);
      std::string client_key = fmt::format("{}\\Clients\\{}", place.base, channel.guid);
      auto pv = read_text(registry, place.hive, client_key, "pv");
      // A version of all zeros counts as not registered.
      if (pv && *pv == "0.0.0.0") pv.reset();
      // The folder decides whether there is a candidate; `pv` serves just for the error text when
      // no folder is recorded.
      auto folder_text = read_text(registry, place.hive, state_key, "EBWebView");
      if (!folder_text) {
        if (pv && !registered) registered = fmt::format("{} {}", where(channel, place), *pv);
        continue;
      }
      // A trailing separator leaves a path without a filename, so it is stripped first:
      // "C:\W\120.0.2210.91\" must yield "120.0.2210.91" as the version.
      std::filesystem::path folder = system::path_from_utf8(*folder_text);
      while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
      std::string version = system::path_to_utf8(folder.filename());
      auto build = build_of(version);
      std::error_code ec;
      // With the error_code overload a folder that cannot be examined reads as false instead of
      // throwing, and is reported as missing.
      if (!std::filesystem::is_directory(folder, ec)) {
        if (!broken) broken = fmt::format("the {} runtime's folder {} is missing", where(channel, place), *folder_text);
        continue;
      }
      if (!build) {
        if (!broken)
          broken = fmt::format("the {} runtime's folder {} is not named by a version", where(channel, place), *folder_text);
        continue;
      }
      // The build number alone is compared; the other three parts of the version play no role.
      if (*build < kMinimumBuild) {
        if (!too_old) too_old = fmt::format("the {} runtime {} is older than build {}", where(channel, place), version, kMinimumBuild);
        continue;
      }
      auto dll = folder / "EBWebView" / system::path_from_utf8(arch) / "EmbeddedBrowserWebView.dll";
      if (!std::filesystem::is_regular_file(dll, ec)) {
        if (!broken)
          broken = fmt::format("the {} runtime {} has no engine at {}", where(channel, place), version,
                               system::path_to_utf8(dll));
        continue;
      }
      return RuntimeInstall{std::string(channel.name), place.per_user, version, folder, dll};
    }
  }
  // A broken install is reported ahead of one that is too old, and a registration without a folder
  // comes last, whatever order they were met in.
  if (broken) return std::unexpected(LoaderError{LoaderError::Kind::Broken, "WebView2: " + *broken});
  if (too_old) return std::unexpected(LoaderError{LoaderError::Kind::TooOld, "WebView2: " + *too_old});
  if (registered)
    return std::unexpected(
        LoaderError{LoaderError::Kind::Broken, fmt::format("WebView2: the {} runtime is registered but its folder is not", *registered)});
  return std::unexpected(LoaderError{LoaderError::Kind::NotInstalled, "WebView2: no runtime is installed"});
}

// Joins the path without touching the disk; create_environment makes the directory.
std::filesystem::path user_data_folder(const std::filesystem::path& local_data_folder) {
  return local_data_folder / "EBWebView";
}

// `done` is called at most once. Failures before the engine is called reach it synchronously, so
// the caller must be ready for it before this returns.
void create_environment(const RuntimeInstall& install, const std::filesystem::path& user_data, EnvironmentDone done) {
  // Captures `done` by reference, so it is usable just until `done` is moved into `shared_done`
  // below.
  auto fail = [&](LoaderError::Kind kind, std::string text) {
    log::error(kTarget, "{}", text);
    done(std::unexpected(LoaderError{kind, std::move(text)}));
  };
  std::string dll_text = system::path_to_utf8(install.engine_dll);
  // The altered search path makes Windows look for the engine's own dependencies beside the DLL
  // rather than beside the program; it needs an absolute path.
  HMODULE engine = LoadLibraryExW(install.engine_dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!engine)
    return fail(LoaderError::Kind::Broken, fmt::format("WebView2: cannot load the engine {}: {}", dll_text,
                                                       wv2::hr_text(HRESULT_FROM_WIN32(GetLastError()))));
  auto create = reinterpret_cast<wv2::CreateEnvironmentExport>(
      reinterpret_cast<void*>(GetProcAddress(engine, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (!create) {
    FreeLibrary(engine);
    return fail(LoaderError::Kind::Broken,
                fmt::format("WebView2: the engine {} has no environment entry point", dll_text));
  }
  std::error_code ec;
  std::filesystem::create_directories(user_data, ec);
  if (ec)
    return fail(LoaderError::Kind::Failed, fmt::format("WebView2: cannot make the data folder {}: {}",
                                                       system::path_to_utf8(user_data), ec.message()));
  // Shared by the completion handler and the synchronous failure path at the end; an empty
  // function means the result has been delivered.
  auto shared_done = std::make_shared<EnvironmentDone>(std::move(done));
  auto handler = wv2::make_handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [shared_done](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
        if (!*shared_done) return S_OK;
        // Emptied before the call, so a second completion, even one arriving while `finish` runs,
        // finds nothing to do.
        auto finish = std::exchange(*shared_done, nullptr);
        if (FAILED(hr) || !env) {
          // A success code with a null environment is still a failure and is reported as
          // E_POINTER.
          std::string text = fmt::format("WebView2: the environment was not created: {}", wv2::hr_text(FAILED(hr) ? hr : E_POINTER));
          log::error(kTarget, "{}", text);
          finish(std::unexpected(LoaderError{LoaderError::Kind::Failed, std::move(text)}));
          return S_OK;
        }
        // The object handed over may be a wrapper: ask it for the interface itself.
        HRESULT qhr = S_OK;
        auto environment = wv2::query<wv2::ICoreWebView2Environment>(env, &qhr);
        if (!environment) {
          std::string text = fmt::format("WebView2: the environment lacks its interface: {}", wv2::hr_text(qhr));
          log::error(kTarget, "{}", text);
          finish(std::unexpected(LoaderError{LoaderError::Kind::Failed, std::move(text)}));
          return S_OK;
        }
        // The version is for the log; failing to read it does not fail the start.
        wv2::CoString version;
        if (SUCCEEDED(environment->lpVtbl->get_BrowserVersionString(environment.get(), version.put())))
          log::info(kTarget, "WebView2 environment ready (runtime {})", version.utf8(256).value_or("?"));
        finish(std::move(environment));
        return S_OK;
      });
  std::wstring folder = user_data.wstring();
  // The first argument's meaning is undocumented; the public loaders all pass 1. Runtime type
  // 0 is an installed (Evergreen) runtime.
  HRESULT hr = create(TRUE, 0, folder.c_str(), nullptr, handler.get());
  // If the handler has already run during the call, its result stands: `done` is not called again
  // and the engine stays loaded, since a delivered environment runs code from that DLL.
  if (FAILED(hr) && *shared_done) {
    FreeLibrary(engine);
    auto finish = std::exchange(*shared_done, nullptr);
    std::string text = fmt::format("WebView2: the engine {} refused to start: {}", install.version, wv2::hr_text(hr));
    log::error(kTarget, "{}", text);
    finish(std::unexpected(LoaderError{LoaderError::Kind::Failed, std::move(text)}));
  }
}

}  // namespace vornu::shell::webview2
