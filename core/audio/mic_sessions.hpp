#pragma once
// Which processes hold active audio sessions, as the meeting detection reads them.
#include <cstdint>
#include <vector>

#include "core/meeting_detect/call_app_process.hpp"

namespace vornu {

// Holders of one side and the process table taken in the same pass.
struct HolderSnapshot {
  std::vector<std::uint32_t> pids;
  std::vector<ProcessEntry> processes;
  bool operator==(const HolderSnapshot&) const = default;
};

class MicSessionsWatcher {
 public:
  virtual ~MicSessionsWatcher() = default;
  virtual HolderSnapshot capture_holders() = 0;
  // The same into `out`, whose storage the caller keeps from pass to pass: a table that has
  // not changed is copied without allocating.
  virtual void read_capture_holders(HolderSnapshot& out) { out = capture_holders(); }
  virtual void set_mic_watch(bool on) = 0;
  virtual HolderSnapshot playback_holders() = 0;
  virtual void set_playback_watch(bool on) = 0;
};

}  // namespace vornu
