#pragma once
// Our own WebView2 loader: finds the installed Evergreen runtime through the registry, loads its
// engine DLL and creates the environment through the engine's export. A missing or broken
// runtime is one error value whose text says what was found (the shell shows its one notice).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"
#include "platform/shell/webview2/com.hpp"

namespace vornu::shell::webview2 {

struct LoaderError {
  enum class Kind : std::uint8_t {
    NotInstalled,  // no runtime registered
    TooOld,        // registered, but older than the interfaces declared here
    Broken,        // registered, but its folder or engine is missing or will not load
    Failed,        // the engine refused to create the environment
  };
  Kind kind = Kind::NotInstalled;
  std::string text;
};

struct RuntimeInstall {
  std::string channel;               // "stable", "beta", "dev", "canary"
  bool per_user = false;             // found under HKEY_CURRENT_USER
  std::string version;               // the version folder's name, "120.0.2210.91"
  std::filesystem::path folder;      // the version folder
  std::filesystem::path engine_dll;  // <folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll
};

// Builds below this are older than the declarations (SDK 1.0.1150).
inline constexpr int kMinimumBuild = 1150;

// "x64", "x86" or "arm64": the engine folder of this process's architecture.
std::string_view native_arch();

// The first usable install, channels from the most stable, each per machine (the 32-bit view,
// then the native one) before per user.
std::expected<RuntimeInstall, LoaderError> find_runtime(const platform::Registry& registry,
                                                        std::string_view arch = native_arch());

// The runtime's data beside "logs" in the program's local data folder.
std::filesystem::path user_data_folder(const std::filesystem::path& local_data_folder);

using EnvironmentDone = std::function<void(std::expected<wv2::Ref<wv2::ICoreWebView2Environment>, LoaderError>)>;

// Loads the engine and asks it for an environment; `done` runs once, on this thread, from the
// message loop (the engine calls back through it). The thread must be a single-threaded
// apartment. The engine DLL stays loaded for the process.
void create_environment(const RuntimeInstall& install, const std::filesystem::path& user_data, EnvironmentDone done);

}  // namespace vornu::shell::webview2
