#pragma once
// Speaker runs from the reader's samples: who spoke from when to when, in seconds from the
// recording's start less the lag, within fixed limits; and the state the reader publishes each
// tick for the recorder and the captions.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/session_record.hpp"

namespace vornu::speaker_tags {

inline constexpr std::size_t max_speaker_runs = 5000;

struct OpenSpeakerRun {
  std::string name;
  double start = 0;
  double last_seen = 0;
};

struct SpeakerRunBuilder {
  std::vector<SpeakerEvent> runs;
  std::optional<OpenSpeakerRun> open;
  std::optional<double> last_sample;
  double tick = 0.5;
  double gap = 1.25;
  double min_len = 0.6;
  double lag = 0.0;
  std::uint64_t samples = 0;
  std::uint64_t named = 0;
  std::uint64_t dropped_short = 0;

  // The lag clamped to [0, 5] s, 0 when not finite.
  static SpeakerRunBuilder with_lag(double lag);
  bool full() const { return runs.size() >= max_speaker_runs; }
};

void record_sample(SpeakerRunBuilder& b, double t, std::optional<std::string_view> name);
void push_speaker_run(SpeakerRunBuilder& b, const OpenSpeakerRun& run, double end);

// The reader's own counters (what each counts is the reader's business).
struct ReaderCounters {
  std::uint64_t ticks = 0;
  std::uint64_t read = 0;
  std::uint64_t over_budget = 0;
  std::uint64_t truncated = 0;
  std::uint64_t rested = 0;
  std::uint64_t focused = 0;
  double read_ms = 0;
  std::set<std::string> apps;
};

struct SpeakerTagsStats {
  ReaderCounters counters;
  std::uint64_t named = 0;
  std::uint64_t runs = 0;
  std::uint64_t dropped_short = 0;
};

// Written by the reader after every tick, read by the recorder and the captions; every access
// copies out under the lock.
struct SpeakerReaderShared {
  std::mutex mutex;
  std::vector<SpeakerEvent> runs;
  SpeakerTagsStats stats;
  // How many of `runs` the reader had closed when it published them; after them comes the open
  // run, closed provisionally.
  std::size_t closed_runs = 0;
};

void publish_reader_state(SpeakerReaderShared& shared, const SpeakerRunBuilder& b, const ReaderCounters& counters,
                          const std::vector<SpeakerEvent>* final_runs = nullptr);
// Closes the open run (at the stop time less the lag at the latest), publishes the final runs
// and returns them.
std::vector<SpeakerEvent> flush_speaker_runs(SpeakerReaderShared& shared, SpeakerRunBuilder& b,
                                             const ReaderCounters& counters, std::optional<double> stop_time);

SpeakerTagsStats speaker_reader_snapshot(SpeakerReaderShared& shared);
std::vector<SpeakerEvent> session_state_snapshot(SpeakerReaderShared& shared);
// "ticks=… read=… named=… runs=… droppedShort=… overBudget=… truncated=… rested=… focused=… avg=…ms apps=…"
std::string speaker_stats_line(const SpeakerTagsStats& stats);

}  // namespace vornu::speaker_tags
