#pragma once
// The answers to a meeting prompt, from the page and from the prompt window.
#include <string>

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

}  // namespace vornu::bridge
