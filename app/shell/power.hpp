#pragma once
// The system-suspend watch: a suspend while a recording runs stops it with the reason "sleep",
// holding the suspend back for at most 2 seconds.
#include <chrono>
#include <memory>

#include "app/shell/state.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::power {

inline constexpr std::chrono::seconds suspend_wait_limit{2};

// Registers once per application; a second call neither registers nor logs.
void watch_suspend(const shell::App& app);

// One power notification, on the system's thread: only a suspend while recording acts.
void on_suspend(state::AppState* app, shell::PowerEvent event,
                std::chrono::nanoseconds limit = suspend_wait_limit);

// Stops the running session with "sleep"; the task keeps running when the wait gives up.
rt::TaskHandle spawn_suspend_stop(rt::Runtime& runtime, std::shared_ptr<state::RecorderLink> recorder);
// True when the task ended before `limit`.
bool suspend_stop_wait(const rt::TaskHandle& task, std::chrono::nanoseconds limit = suspend_wait_limit);

}  // namespace vornu::power
