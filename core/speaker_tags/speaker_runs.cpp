/*
 * Turns timed samples of the speaking person into runs and publishes them under one lock. Each
 * sample is moved back by the lag and then opens, extends or closes the single open run; a closing
 * run joins the list only if it is long enough. Each publication shows the open run with a
 * provisional end, until the flush closes it for good and replaces the published list with the
 * final one.
 */
#include "core/speaker_tags/speaker_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {

namespace {

double hundredths(double v) { return std::round(v * 100.0) / 100.0; }

// The smaller of the two; `a` when they cannot be compared.
double min_or_first(double a, double b) { return b < a ? b : a; }

}  // namespace

SpeakerRunBuilder SpeakerRunBuilder::with_lag(double lag) {
  SpeakerRunBuilder b;
  // An infinite lag becomes 0, not 5, because only finite values reach the clamp.
  b.lag = std::isfinite(lag) ? std::clamp(lag, 0.0, 5.0) : 0.0;
  return b;
}

namespace {

// The run as it is kept when closed at `end`; none when too short.
std::optional<SpeakerEvent> closed_run(const SpeakerRunBuilder& b, const OpenSpeakerRun& run, double end) {
  const double start = hundredths(run.start);
  const double stop = hundredths(end);
  // The small tolerance absorbs floating-point error: 4.6 - 4.0 comes out just below 0.6 and would
  // otherwise be dropped.
  if (b.min_len - 0.0001 > stop - start) return std::nullopt;
  return SpeakerEvent{start, stop, run.name};
}

}  // namespace

void push_speaker_run(SpeakerRunBuilder& b, const OpenSpeakerRun& run, double end) {
  auto closed = closed_run(b, run, end);
  if (!closed) {
    ++b.dropped_short;
    return;
  }
  if (b.full()) return;
  b.runs.push_back(std::move(*closed));
}

void record_sample(SpeakerRunBuilder& b, double t, std::optional<std::string_view> name) {
  const double s = t - b.lag;
  if (!std::isfinite(s) || s < 0 || b.full()) return;
  // Samples that go back in time are ignored, so `last_seen` never moves backwards; one at the
  // same time is still taken.
  if (b.last_sample && *b.last_sample > s) return;
  b.last_sample = s;
  ++b.samples;
  std::optional<std::string> cleaned;
  if (name) {
    std::string c = clean_speaker_name(*name);
    if (!c.empty()) {
      cleaned = std::move(c);
      ++b.named;
    }
  }
  // With the default gap of 1.25, a run last seen at 10.0 is closed by a sample at 11.5, ending at
  // 10.5. Even the same name then starts a new run at 11.5.
  if (b.open && s - b.open->last_seen > b.gap) {
    push_speaker_run(b, *b.open, b.open->last_seen + b.tick);
    b.open.reset();
    if (cleaned) b.open = OpenSpeakerRun{std::move(*cleaned), s, s};
    return;
  }
  if (b.open) {
    // A nameless sample within the gap leaves `last_seen` alone, so the silence keeps counting
    // towards the gap.
    if (!cleaned) return;
    if (*cleaned == b.open->name) {
      b.open->last_seen = s;
      return;
    }
    // The old run ends where the new one starts at the latest: last seen at 10.0, with another
    // name at 10.3, it ends at 10.3 and not 10.5, so the two do not overlap.
    push_speaker_run(b, *b.open, min_or_first(b.open->last_seen + b.tick, s));
    b.open = OpenSpeakerRun{std::move(*cleaned), s, s};
    return;
  }
  if (cleaned) b.open = OpenSpeakerRun{std::move(*cleaned), s, s};
}

void publish_reader_state(SpeakerReaderShared& shared, const SpeakerRunBuilder& b, const ReaderCounters& counters,
                          const std::vector<SpeakerEvent>* final_runs) {
  // Closed runs are only ever appended, so each tick adds the new ones and replaces the open
  // run's provisional end rather than copying the whole list again.
  std::optional<SpeakerEvent> provisional;
  if (!final_runs && b.open && !b.full()) provisional = closed_run(b, *b.open, b.open->last_seen + b.tick);
  std::lock_guard lk(shared.mutex);
  const std::uint64_t published_runs = shared.stats.runs;
  if (final_runs) {
    shared.runs = *final_runs;
    shared.closed_runs = final_runs->size();
  } else {
    // With three closed runs and a provisional one published, and four now closed, three are kept;
    // the resize drops the provisional entry and the fourth closed run is appended.
    std::size_t keep = std::min({shared.closed_runs, b.runs.size(), shared.runs.size()});
    if (keep > 0 && !(shared.runs[keep - 1] == b.runs[keep - 1])) keep = 0;  // not the list published before
    shared.runs.resize(keep);
    shared.runs.insert(shared.runs.end(), b.runs.begin() + static_cast<std::ptrdiff_t>(keep), b.runs.end());
    shared.closed_runs = b.runs.size();
    if (provisional) shared.runs.push_back(std::move(*provisional));
  }
  shared.stats.counters = counters;
  shared.stats.named = b.named;
  shared.stats.dropped_short = b.dropped_short;
  // The run count changes only with the final runs; an ordinary tick writes back the count it
  // found.
  shared.stats.runs = final_runs ? final_runs->size() : published_runs;
}

std::vector<SpeakerEvent> flush_speaker_runs(SpeakerReaderShared& shared, SpeakerRunBuilder& b,
                                             const ReaderCounters& counters, std::optional<double> stop_time) {
  if (b.open) {
    double end = b.open->last_seen + b.tick;
    // The stop time is moved back by the lag like the samples: last seen at 20.0 with a stop at
    // 20.8 and a lag of 0.5, the run ends at 20.3 rather than 20.5.
    if (stop_time) end = min_or_first(end, *stop_time - b.lag);
    push_speaker_run(b, *b.open, end);
    b.open.reset();
  }
  std::vector<SpeakerEvent> final_runs = b.runs;
  publish_reader_state(shared, b, counters, &final_runs);
  return final_runs;
}

SpeakerTagsStats speaker_reader_snapshot(SpeakerReaderShared& shared) {
  std::lock_guard lk(shared.mutex);
  return shared.stats;
}

std::vector<SpeakerEvent> session_state_snapshot(SpeakerReaderShared& shared) {
  std::lock_guard lk(shared.mutex);
  return shared.runs;
}

std::string speaker_stats_line(const SpeakerTagsStats& s) {
  const auto& c = s.counters;
  const double avg = c.read == 0 ? 0.0 : c.read_ms / static_cast<double>(c.read);
  std::string apps;
  for (const auto& a : c.apps) {  // std::set keeps ascending byte order
    if (!apps.empty()) apps += ',';
    apps += a;
  }
  return fmt::format(
      "ticks={} read={} named={} runs={} droppedShort={} overBudget={} truncated={} rested={} focused={} avg={:.1f}ms "
      "apps={}",
      c.ticks, c.read, s.named, s.runs, s.dropped_short, c.over_budget, c.truncated, c.rested, c.focused, avg, apps);
}

}  // namespace vornu::speaker_tags
