#pragma once
// The answers to a meeting prompt, from the page and from the prompt window.
#include <string>

#include "app/bridge/command.hpp"
#include "platform/shell/shell.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::bridge {

// Records the user's action for meeting detection.
void mark_app_opened(const shell::App& app);
// Closes every window whose label begins with "prompt-".
void close_prompt_windows(const shell::App& app);
// Takes the pending question `id` and starts its recording.
rt::Task<void> prompt_accept_task(shell::App app, std::string id);
// Takes the pending prompt `id`, a question or a notice; a question's meeting is marked seen.
void dismiss_prompt(const shell::App& app, const std::string& id);
// Takes the auto-start notice `id` and stops its recording with "auto-notice".
rt::Task<void> prompt_stop_task(shell::App app, std::string id);

// The answers the page and the prompt window send alike, over {"id"}: the accept starts the
// question's recording in the background, the dismissal takes the prompt now.
rt::Task<Reply> accept_prompt_command(Call& call, const Args& args);
rt::Task<Reply> dismiss_prompt_command(Call& call, const Args& args);

}  // namespace vornu::bridge
