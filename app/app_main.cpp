#include "app/app_main.hpp"

#include <fmt/format.h>

#include "config/build.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/process_heap.hpp"
#include "platform/shell/headless/headless.hpp"

namespace vornu::app {
namespace {

// The stand-in audio system: described by the JSON file that VORNU_SIM_AUDIO names, else a
// system without devices.
std::shared_ptr<platform::audio::AudioSystem> audio_system(const platform::Environment& env) {
  if (auto file = env.get("VORNU_SIM_AUDIO"); file && !file->empty()) {
    auto sim = platform::audio::sim::SimAudioSystem::from_json_file(*file);
    if (sim) return *sim;
    fmt::print(stderr, "cannot read the audio description {}: {}\n", *file, sim.error());
  }
  return std::make_shared<platform::audio::sim::SimAudioSystem>();
}

}  // namespace

std::shared_ptr<api::SecretStore> program_secret_store() {
  // Beside the single-instance lock; without a private runtime folder the store refuses all.
  auto dir = shell::headless::runtime_folder();
  return std::make_shared<platform::FileSecretStore>(dir ? *dir : std::filesystem::path(),
                                                     std::string(config::identifier) + ".credentials");
}

int app_main(std::vector<std::string> args, ProgramHooks hooks) {
  platform::tune_process_heap();
  auto context = build_app_context_on_large_stack();
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    return 101;
  }
  rt::Runtime runtime;
  const auto& env = platform::system_environment();
  auto audio = audio_system(env);
  auto inputs = program_setup_inputs(env, platform::system_registry(), platform::system_ui_language(), runtime,
                                     audio, hooks);
  shell::headless::Options options;
  options.args = args;
  options.runtime = &runtime;
  // A browser as the main window's page (the demo and the browser tests drive one).
  if (auto file = env.get("VORNU_PAGE_CHANNEL_FILE"); file && !file->empty()) options.page_channel_file = *file;
  auto builder = make_builder([&inputs](shell::App app) { return setup_app(app, inputs); });
  auto application = shell::headless::build(std::move(builder), std::move(*context), std::move(options));
  return run_application(std::move(application), hooks,
                         [](const std::string& text) { fmt::print(stderr, "{}\n", text); });
}

}  // namespace vornu::app
