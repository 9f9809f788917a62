/*
 * Builds one map from command name to command on first use and routes the shell's invocations
 * through it. Commands come from the families first; a name that only the permission manifest
 * knows gets an entry that answers with an error. For a known name the invocation's payload moves
 * into a Call, the app state is looked up, and the command's task is spawned on the runtime with
 * the reply in its hands.
 */
#include "app/bridge/dispatch.hpp"

#include <fmt/format.h>

#include "app/app_main.hpp"
#include "app/bridge/families.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::bridge {
namespace {

// Names outside these lengths are no command (the shortest is "bridge_stop", the longest
// "bridge_system_audio_set_source").
constexpr std::size_t shortest_name = 11;
constexpr std::size_t longest_name = 30;

// Used only for names that no family supplies, as family commands carry their own gate. The longer
// prefix must be tested first: "local_prompt_x" also starts with "local_" and would otherwise get
// LocalPage.
Gate gate_of(std::string_view name) {
  if (name == "bridge_tour_close" || name == "bridge_tour_ended") return Gate::TourWindow;
  if (name.starts_with("local_prompt")) return Gate::PromptWindow;
  if (name.starts_with("local_")) return Gate::LocalPage;
  return Gate::ServerPage;
}

// The handler captures nothing and takes the name from the call, so its coroutine does not depend
// on a closure staying alive.
Command not_available(std::string_view name) {
  return {name, gate_of(name), {}, [](Call& call, const Args&) -> rt::Task<Reply> {
            co_return std::unexpected(fmt::format("{} is not available yet", call.name));
          }};
}

std::map<std::string_view, Command, std::less<>> build_table() {
  std::map<std::string_view, Command, std::less<>> table;
  for (auto family : {recording_commands, state_commands, caption_commands, meter_commands, device_commands,
                      mic_choice_commands, audio_source_commands, mute_commands, prompt_commands,
                      permission_commands, page_setting_commands, language_commands, local_update_commands,
                      local_page_commands, local_string_commands, local_consent_commands, local_sign_in_commands,
                      local_settings_commands, local_recording_commands, local_prompt_commands,
                      local_presence_commands}) {
    // emplace keeps an entry that is already there, so for a name given twice the family earlier
    // in the list wins.
    for (auto& c : family()) table.emplace(c.name, std::move(c));
  }
  // The manifest names every command a page can be granted; each is answered.
  for (const auto& name : shell::builtin_acl_commands()) {
    if (!table.contains(name)) {
      auto c = not_available(name);
      // The table's keys view the manifest's own strings, which live for the process.
      c.name = name;
      table.emplace(c.name, std::move(c));
    }
  }
  return table;
}

}  // namespace

const std::map<std::string_view, Command, std::less<>>& command_table() {
  // Built once, on the first call, and not changed afterwards, so references to its entries stay
  // good for tasks that run later.
  static const auto table = build_table();
  return table;
}

bool dispatch_command(shell::Invoke& invoke) {
  const auto& name = invoke.command;
  // Cheap refusal before the lookup: 10 or 31 characters fail here, 11 and 30 go on. Both false
  // returns come before anything is moved out of the invocation.
  if (name.size() < shortest_name || name.size() > longest_name) return false;
  const auto& table = command_table();
  auto it = table.find(std::string_view(name));
  if (it == table.end()) return false;
  Call call;
  call.app = invoke.window ? invoke.window->app() : nullptr;
  call.window = invoke.window;
  call.name = name;
  call.args = std::move(invoke.args);
  call.bytes = std::move(invoke.bytes);
  call.channel = std::move(invoke.channel);
  call.state = call.app ? call.app->try_state<state::AppState>() : nullptr;
  // Without a window, app, state or runtime the call is rejected here and still returns true,
  // because it has now been answered.
  if (!call.state || !call.state->runtime) {
    invoke.reply->reject(fmt::format("{} is not available yet", name));
    return true;
  }
  // Taken out first, because call is moved into the task on the next line.
  auto* runtime = call.state->runtime;
  runtime->spawn(name, run_command(it->second, std::move(call), std::move(invoke.reply)));
  return true;
}

void install_dispatcher() {
  auto& slot = app::command_dispatcher();
  if (!slot) slot = dispatch_command;
}

}  // namespace vornu::bridge
