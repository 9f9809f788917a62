#pragma once
// The program's entry on the shell: the facilities in their order, the entry points, the
// application context built on a thread with a large stack, the application, and its loop.
#include <fmt/format.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_setup.hpp"
#include "app/shell/lifecycle.hpp"
#include "config/build.hpp"
#include "core/recorder/recorder.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/shell/shell.hpp"
#include "platform/uia/sim/sim_uia.hpp"

namespace vornu::app {

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A failure
// (the thread cannot start, or the build throws) is a text for standard error.
std::expected<shell::AppContext, std::string> build_app_context_on_large_stack();

// The stand-in meeting windows that VORNU_SIM_UIA describes (JSON, see platform/uia/sim), still
// on their own clock; none without the variable or when the file cannot be read (said on stderr).
std::shared_ptr<platform::uia::sim::SimUia> sim_uia_from_env(const platform::Environment& env);

// The page commands by name; a subsystem that has commands installs its dispatcher here.
std::function<bool(shell::Invoke&)>& command_dispatcher();

// The builder of this program: single instance, link scheme, opener, notifications, dialogs,
// self-update, then the command dispatcher, window events, setup and the system's quit.
shell::Builder make_builder(std::function<shell::Result<>(shell::App)> setup);

// The second start's hand-over in the running instance: the main window comes forward (the
// link-scheme facility has delivered a lone link argument already).
void on_second_instance(shell::App app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The credential store of this machine's program: the stand-in's file in the runtime folder.
std::shared_ptr<api::SecretStore> program_secret_store();

// What a driver of the whole program (the crash test's child) changes of it: the recorder's
// settings, and a call with the application once it is built, before its loop turns.
struct ProgramHooks {
  std::optional<RecorderConfig> recorder;
  std::function<void(shell::App)> built;
};

// The setup's inputs both builds share, over the platform's registry, UI language and audio:
// the system clock, the folder links, the HTTP client, the credential store, the recorder as
// `hooks` set it, and the described meeting windows when VORNU_SIM_UIA names them (started on
// the program's clock).
AppSetupInputs program_setup_inputs(const platform::Environment& env, platform::Registry& registry,
                                    const platform::UiLanguageSource& ui_language, rt::Runtime& runtime,
                                    std::shared_ptr<platform::audio::AudioSystem> audio, const ProgramHooks& hooks);

// The built application of either shell run to its exit code: 0 when this start handed over to
// the running instance, 1 (said through `report`) when it could not be built.
template <class Built, class Report>
int run_application(Built application, const ProgramHooks& hooks, Report report) {
  if (!application) {
    if (application.error().handed_over) return 0;
    report(fmt::format("error while building {}: {}", config::product_name, application.error().text));
    return 1;
  }
  if (hooks.built) hooks.built((*application)->handle());
  int code = (*application)->run([](shell::App app, const shell::RunEvent& e) { lifecycle::on_run_event(app, e); });
  application->reset();
  return code;
}

// The whole program: returns the exit code.
int app_main(std::vector<std::string> args, ProgramHooks hooks = {});

}  // namespace vornu::app
