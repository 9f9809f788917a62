#pragma once
// Tracing microphone holders up the process tree to the call application that owns them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vornu {

// One row of the process table: the executable as the system reports it, the process and its parent.
struct ProcessEntry {
  std::string exe_name;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// The process whose sound the computer-audio track should capture: the topmost of the first
// unbroken run of call-application processes above a holder; else the first holder that is not
// the program or below it; else none. Walks visit at most 16 processes.
std::optional<std::uint32_t> find_call_app_process(std::span<const std::uint32_t> holders,
                                                   std::span<const ProcessEntry> processes,
                                                   std::uint32_t own_pid);

}  // namespace vornu
