#pragma once
// The speaker reader: twice a second, within a time budget, it finds the meeting windows,
// reads the tree of the first that shows a meeting, scans it for the one speaking person and
// turns what it sees into samples for the run builder; it narrows later reads to a remembered
// element around the speakers' tiles.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/speaker_tags/element.hpp"
#include "core/speaker_tags/meeting_app_reader.hpp"
#include "core/speaker_tags/speaker_runs.hpp"

namespace vornu::speaker_tags {

inline constexpr std::string_view reader_log_target = "vornu_core::speaker_tags::reader";

struct SpeakerReaderConfig {
  double follow_refresh = 5.0;
  double idle_search = 5.0;
  double lag_sec = 0.0;
  double tick = 0.5;
  double read_budget = 0.1;
  double min_read_budget = 0.03;
};

struct MeetingWindowGroup {
  std::uint32_t pid = 0;
  MeetingAppKind kind = MeetingAppKind::Browser;
  std::vector<WindowCandidate> windows;
};

// Groups in the order their processes first appear, at most `n` windows each.
std::vector<MeetingWindowGroup> group_windows_by_process(const std::vector<WindowCandidate>& candidates,
                                                         std::size_t n);
UiaElement make_app_root(std::string_view app, std::vector<UiaElement> trees);
// Looks for a hang-up control outside chat and caption panes.
void walk_element_tree(const UiaElement& e, bool& found);

struct SpeakerReaderDeps {
  std::unique_ptr<MeetingAppReader> reader;  // none: UI Automation cannot be used here
  std::function<double()> session_clock;     // seconds since the recording's start
  std::function<ReaderClock::time_point()> now;
  std::function<bool()> enabled;
  std::function<bool()> guesses;
  std::shared_ptr<SpeakerReaderShared> shared;
  SpeakerReaderConfig config;
};

// The recorder's request to stop: the final runs go back through `reply`, when there is one.
struct SpeakerStopRequest {
  std::optional<double> at;
  std::function<void(std::vector<SpeakerEvent>)> reply;
};
struct StopChannelClosed {};
// What waiting on the stop channel until an instant gave: the instant (monostate), a request,
// or the channel closed because the recorder dropped its handle.
using StopWaitResult = std::variant<std::monostate, SpeakerStopRequest, StopChannelClosed>;
using StopWait = std::function<StopWaitResult(ReaderClock::time_point until)>;
// Waits until a session time (seconds since the recording's start, on the recording's clock).
using SessionStopWait = std::function<StopWaitResult(double session_until)>;

// Opens the reader on the calling thread; warns once when there is none.
std::unique_ptr<MeetingAppReader> open_speaker_reader(SpeakerTagsOpener& opener);

class SpeakerReaderLoop {
 public:
  explicit SpeakerReaderLoop(SpeakerReaderDeps deps);
  // One tick, once its time has come: reads within the budget, samples, publishes.
  void tick();
  // The final runs, with the open run closed at the stop time at the latest.
  std::vector<SpeakerEvent> stop(std::optional<double> at);
  // Ticks until a stop request (answered) or the channel's closing; missed ticks are not made up.
  void run(const StopWait& wait);
  // The same, with the ticks on the session clock: the recording's time decides when one is due.
  void run_on_session_clock(const SessionStopWait& wait);

  const SpeakerRunBuilder& runs() const { return runs_; }
  const ReaderCounters& counters() const { return counters_; }
  bool remembering() const { return remembering_; }
  bool following() const { return following_; }
  double budget() const { return budget_; }

 private:
  template <class Instant, class Period, class Wait, class Now>
  void run_loop(Instant first, Period period, const Wait& wait, const Now& now);
  void work();
  void forget_remembered();
  bool search_due(double t);
  void remember(MeetingAppKind kind, bool guesses, const std::vector<std::pair<std::size_t, const UiaElement*>>& trees,
                double t);

  SpeakerReaderDeps d_;
  SpeakerRunBuilder runs_;
  ReaderCounters counters_;
  std::optional<double> prev_time_;
  std::optional<double> last_search_;
  double budget_;
  std::optional<double> remembered_since_;
  std::vector<MeetingWindowGroup> groups_;
  std::size_t next_group_ = 0;
  std::map<std::uint64_t, bool> in_call_;
  std::map<std::uint64_t, double> check_due_;
  std::uint32_t focus_misses_ = 0;
  bool following_ = false;
  bool remembering_ = false;
  // Storage the ticks hand on to each other: the last read's trees, and the root that holds the
  // retained ones while they are scanned.
  SpeakerTreeRead read_;
  UiaElement app_root_;
  std::vector<std::size_t> retained_;
};

}  // namespace vornu::speaker_tags
