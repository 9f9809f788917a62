#pragma once
// What the speaker-tags core uses of the capture layer's meeting-window reader: the windows of
// meeting applications, their element trees read within limits, remembered elements, and the
// call-control probe. A reader is opened on the thread that uses it and never shared.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/speaker_tags/element.hpp"

namespace vornu::speaker_tags {

using ReaderClock = std::chrono::steady_clock;

struct TreeReadLimits {
  std::uint64_t max_depth = 48;       // levels read below and including a root
  std::uint64_t max_elements = 4000;  // elements read in one call
  std::uint64_t max_children = 200;   // children read under one element
  ReaderClock::time_point deadline{};
};

struct SpeakerTreeRead {
  std::vector<UiaElement> roots;
  std::vector<std::uint64_t> root_windows;  // the window of each root
  std::vector<bool> root_pinned;            // read from the window's remembered element
  std::uint64_t truncated = 0;              // walks cut short by depth, count or deadline
  bool failed = false;
};

enum class CallControl : std::uint8_t { Absent = 0, Present = 1, Unknown = 2 };

class MeetingAppReader {
 public:
  virtual ~MeetingAppReader() = default;
  virtual std::vector<WindowCandidate> find_meeting_window(ReaderClock::time_point deadline) = 0;
  // Into `out`, whose trees from an earlier read lend their storage: the reader ticks all through
  // a recording, and its trees take much the same shape every time.
  virtual void read_speaker_tree_into(MeetingAppKind kind, const std::vector<WindowCandidate>& windows,
                                      const TreeReadLimits& limits, bool skip_web_content, SpeakerTreeRead& out) = 0;
  SpeakerTreeRead read_speaker_tree(MeetingAppKind kind, const std::vector<WindowCandidate>& windows,
                                    const TreeReadLimits& limits, bool skip_web_content) {
    SpeakerTreeRead out;
    read_speaker_tree_into(kind, windows, limits, skip_web_content, out);
    return out;
  }
  virtual std::optional<std::string> cached_name(std::uint32_t pid) = 0;
  // Remembers element `index` (pre-order, root 0) of root `row` of the last live read.
  virtual bool window_at(std::size_t row, std::size_t index) = 0;
  virtual void clear_reader_cache() = 0;
  virtual CallControl call_control_state(std::uint64_t window, ReaderClock::time_point deadline) = 0;
};

class SpeakerTagsOpener {
 public:
  virtual ~SpeakerTagsOpener() = default;
  // Once, on the reading thread; none when UI Automation cannot be used (the reason is logged).
  virtual std::unique_ptr<MeetingAppReader> open_reader() = 0;
};

}  // namespace vornu::speaker_tags
