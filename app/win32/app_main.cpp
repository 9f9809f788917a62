// The program's entry on Windows: the same setup as on this machine's stand-ins, over the Win32
// shell and the Windows backends (audio, registry, credentials, languages, folder links).
#include "app/app_main.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "app/shell/lifecycle.hpp"
#include "app/strings/strings.hpp"
#include "config/build.hpp"
#include "core/base/log.hpp"
#include "core/system/windows/wide_text.hpp"
#include "platform/audio/wasapi/wasapi_audio.hpp"
#include "platform/process_heap.hpp"
#include "platform/shell/win32/win32_shell.hpp"
#include "platform/uia/windows/windows_uia.hpp"
#include "platform/windows/credential_store.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/ui_language.hpp"

namespace vornu::app {

namespace {

// A program without a console: what it would print goes to standard error (when a caller
// redirected it) and to a debugger.
void report(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  OutputDebugStringW(system::widen(text + "\n").c_str());
}

}  // namespace

std::shared_ptr<api::SecretStore> program_secret_store() {
  return std::make_shared<platform::windows::CredentialManagerStore>();
}

int app_main(std::vector<std::string> args, ProgramHooks hooks) {
  platform::tune_process_heap();
  auto context = build_app_context_on_large_stack();
  if (!context) {
    report(context.error());
    return 101;
  }
  rt::Runtime runtime;
  const auto& env = platform::system_environment();
  auto audio = platform::audio::wasapi::make_wasapi_audio_system();
  auto inputs = program_setup_inputs(env, platform::windows::system_registry(),
                                     platform::windows::system_ui_language(), runtime, audio, hooks);
  // The meeting apps' windows through UI Automation; described windows only where a test asks.
  if (!inputs.uia) inputs.uia = platform::uia::windows::make_windows_uia();
  shell::win32::Options options;
  options.args = args;
  options.runtime = &runtime;
  // The notice comes before the settings are read: in the language Windows shows.
  const bool english = PRIMARYLANGID(platform::windows::system_ui_language().user_default_ui_language()) == LANG_ENGLISH;
  const auto& t = strings::table(english);
  options.webview_missing.message = std::string(t.webview_missing);
  options.webview_missing.download_label = std::string(t.webview_download);
  options.webview_missing.dismiss_label = std::string(t.webview_not_now);
  auto builder = make_builder([&inputs](shell::App app) { return setup_app(app, inputs); });
  auto application = shell::win32::build(std::move(builder), std::move(*context), std::move(options));
  return run_application(std::move(application), hooks, report);
}

}  // namespace vornu::app
