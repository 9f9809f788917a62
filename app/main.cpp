// The program's entry. This build has no window shell: it runs the start-up steps that need
// no window, reports what it found, and exits as the program does at quit.
#include <fmt/format.h>

#include "app/app_setup.hpp"
#include "config/build.hpp"
#include "core/store/session_store.hpp"

int main() {
  using namespace vornu;
  app::SetupInputs inputs{platform::system_environment(), platform::system_registry(),
                          platform::system_ui_language(), std::make_shared<SystemClock>(),
                          platform::local_folder_links()};
  auto setup = app::setup_local(inputs);
  if (!setup) {
    fmt::print(stderr, "error while building {}: {}\n", config::product_name, setup.error());
    return 1;
  }
  auto sessions = store_list_sessions(*setup->sessions);
  fmt::print("{} {}\n", config::product_name, config::version);
  fmt::print("  server      {}{}\n", setup->server.url, setup->server.overridden ? " (override)" : "");
  fmt::print("  language    {} ({})\n", language::language_code(setup->language.language),
             setup->language.source());
  fmt::print("  settings    {}\n", (setup->folders.roaming / "settings.json").string());
  fmt::print("  log         {}{}\n", (setup->folders.local / "logs" / "app.log").string(),
             setup->logger ? "" : " (not writable)");
  fmt::print("  recordings  {} ({} not yet sent)\n", setup->recordings.string(), sessions.size());
  fmt::print("The window shell, tray and Windows audio are not part of this build.\n");
  app::on_exit(*setup);
  return 0;
}
