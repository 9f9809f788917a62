#pragma once
// Tracing microphone holders up the process tree to the call application that owns them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/meeting_detect/call_app.hpp"

namespace vornu {

// One row of the process table: the executable as the system reports it, the process and its parent.
struct ProcessEntry {
  std::string exe_name;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// The call applications holding the microphone, each once, in value order: for every holder the
// first call application on its way up (the holder itself included). A walk visits at most 16
// processes and gives nothing once it reaches the program itself.
std::vector<CallApp> active_call_apps(std::span<const std::uint32_t> holders, std::span<const ProcessEntry> processes,
                                      std::uint32_t own_pid);
// The same, with the walk's index of the table kept in `index` from call to call, so that a
// pass over a table no longer than before allocates nothing.
std::vector<CallApp> active_call_apps(std::span<const std::uint32_t> holders, std::span<const ProcessEntry> processes,
                                      std::uint32_t own_pid, std::vector<const ProcessEntry*>& index);

// The process whose sound the computer-audio track should capture: the topmost of the first
// unbroken run of call-application processes above a holder; else the first holder that is not
// the program or below it; else none. Walks visit at most 16 processes.
std::optional<std::uint32_t> find_call_app_process(std::span<const std::uint32_t> holders,
                                                   std::span<const ProcessEntry> processes,
                                                   std::uint32_t own_pid);

}  // namespace vornu
