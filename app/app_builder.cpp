/*
 * Prepares the pieces `app_main` joins into a running application: the application context, the
 * setup inputs and the shell builder. The context is built first, on a large stack, and handed
 * back by move. The inputs then collect platform services, and the builder ties shell events to
 * the tray, the lifecycle code and the command dispatcher. The inputs hold a lambda that refers to
 * the runtime, so the runtime must outlive them.
 */
#include "app/app_main.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/shell/app_context.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/login_item.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/tray.hpp"
#include "core/base/clock.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/thread.hpp"
#include "platform/folder_links.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::app {
namespace {

// 8 * 1024 * 1024 bytes; the thread error text below says 8MiB, so the two change together.
constexpr std::size_t context_stack_bytes = 8'388'608;

}  // namespace

std::shared_ptr<platform::uia::sim::SimUia> sim_uia_from_env(const platform::Environment& env) {
  auto file = env.get("VORNU_SIM_UIA");
  if (!file || file->empty()) return nullptr;
  auto sim = platform::uia::sim::SimUia::from_json_file(*file);
  if (!sim) {
    fmt::print(stderr, "cannot read the UI Automation description {}: {}\n", *file, sim.error());
    return nullptr;
  }
  return *sim;
}

AppSetupInputs program_setup_inputs(const platform::Environment& env, platform::Registry& registry,
                                    const platform::UiLanguageSource& ui_language, rt::Runtime& runtime,
                                    std::shared_ptr<platform::audio::AudioSystem> audio, const ProgramHooks& hooks) {
  std::function<void(state::AppState&)> start_recorder;
  // The lambda copies the recorder settings and shares the audio system, so it stays valid after
  // `hooks` is gone. Without settings the function stays empty.
  if (hooks.recorder)
    start_recorder = [audio, config = *hooks.recorder](state::AppState& st) { start_core_recorder(st, audio, config); };
  AppSetupInputs inputs{env,
                        registry,
                        registry,
                        ui_language,
                        std::make_shared<SystemClock>(),
                        platform::local_folder_links(),
                        runtime,
                        program_secret_store(),
                        audio,
                        [&runtime] { return net::make_beast_transport(runtime); },
                        std::move(start_recorder),
                        login_item::executable_path()};
  // The simulation's clock is started before the move, because `sim` is empty afterwards.
  if (auto sim = sim_uia_from_env(env)) {
    sim->run_in_real_time();
    inputs.uia = std::move(sim);
  }
  return inputs;
}

std::expected<shell::AppContext, std::string> build_app_context_on_large_stack() {
  std::optional<shell::AppContext> context;
  // The thread writes into this frame's `context` by reference, which works because the call waits
  // for the thread to end.
  auto run = rt::run_with_stack("vornu-context", context_stack_bytes,
                                [&context] { context = build_app_context(shell::builtin_assets()); });
  if (!run.started) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", run.error));
  // The thread ran but left no context, so the build threw and `run.error` carries its text.
  if (!context) return std::unexpected(fmt::format("cannot build the application context: {}", run.error));
  return std::move(*context);
}

void on_second_instance(shell::App app, const std::vector<std::string>&, const std::filesystem::path&) {
  window::show_main_window(app);
}

shell::Builder make_builder(std::function<shell::Result<>(shell::App)> setup) {
  shell::Builder b;
  b.single_instance = true;
  b.on_second_instance = on_second_instance;
  b.link_scheme = true;
  b.opener = true;
  b.notifications = true;
  b.dialogs = true;
  b.updater = true;
  // The dispatcher is looked up at call time, so one installed after this builder was made still
  // serves. While none is installed the call returns false.
  b.invoke_handler = [](shell::Invoke& call) {
    auto& dispatch = command_dispatcher();
    return dispatch && dispatch(call);
  };
  b.on_menu_event = [](shell::App app, std::string_view id) { tray::on_menu_event(app, id); };
  b.on_window_event = [](shell::Window& w, const shell::WindowEvent& e) { lifecycle::on_window_event(w, e); };
  b.setup = std::move(setup);
  b.on_quit_command = lifecycle::start_quit;
  return b;
}

}  // namespace vornu::app
