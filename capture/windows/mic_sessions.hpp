#pragma once
// The watcher of processes that hold active audio sessions, and the two listings it runs.
#include <memory>
#include <string_view>
#include <vector>

#include "capture/windows/open.hpp"
#include "core/audio/mic_sessions.hpp"

namespace vornu::capture {

inline constexpr std::string_view sessions_log_target = "vornu_capture::windows::mic_sessions";

// The process ids holding an active session on the active endpoints of `flow`, each once.
Opened<std::vector<std::uint32_t>> audio_session_pids(pa::DeviceEnumerator& enumerator, pa::DataFlow flow);
// The whole process table; empty when it cannot be read.
std::vector<ProcessEntry> process_table(pa::AudioSystem& audio);

// Starts the "vornu-mic-sessions" thread; never fails (without a thread it answers empty lists).
std::shared_ptr<MicSessionsWatcher> start_mic_sessions_watcher(std::shared_ptr<pa::AudioSystem> audio);

}  // namespace vornu::capture
