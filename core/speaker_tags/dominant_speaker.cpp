/*
 * Adds up, per speaker name, how long the runs overlap a span, and picks the largest sum if it
 * reaches half the span. The lookup built at the end takes a new snapshot of the shared runs on
 * each call, so its answer for one span can change as runs arrive.
 */
#include "core/speaker_tags/dominant_speaker.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/speaker_tags/speaker_runs.hpp"
#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {

namespace {

// Slack in seconds, so that rounding in the sums decides neither a tie nor the half-span test.
constexpr double tolerance = 1e-9;

struct Tally {
  // Views the run's own name, so a tally must not outlive the runs.
  std::string_view name;
  double sum;
  double earliest;
};

}  // namespace

std::optional<std::string> dominant_speaker(double a, double b, std::span<const SpeakerEvent> runs) {
  if (!std::isfinite(a) || !std::isfinite(b) || !(b - a > 0)) return std::nullopt;
  std::vector<Tally> tallies;
  for (const auto& run : runs) {
    if (!std::isfinite(run.start) || !std::isfinite(run.end)) continue;
    const double overlap = std::min(b, run.end) - std::max(a, run.start);
    // For the span 10 to 14, a run from 12 to 20 gives 14 - 12 = 2; one that merely touches the
    // span gives 0 and is skipped.
    if (!(overlap > 0)) continue;
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& t) { return t.name == run.name; });
    if (it == tallies.end()) {
      tallies.push_back({run.name, overlap, run.start});
    } else {
      it->sum += overlap;
      it->earliest = std::min(it->earliest, run.start);
    }
  }
  if (tallies.empty()) return std::nullopt;
  const Tally* best = &tallies.front();
  for (const auto& t : tallies) {
    // Equal sums go to the speaker whose counted run started first.
    if (t.sum > best->sum + tolerance ||
        (std::fabs(t.sum - best->sum) <= tolerance && t.earliest < best->earliest)) {
      best = &t;
    }
  }
  // A span of 4 seconds needs 2: a sum of 2.0 passes, 1.9 gives none.
  if (0.5 * (b - a) > best->sum + tolerance) return std::nullopt;
  // Tallying compares raw names; if the winner's cleans to nothing, no runner-up takes its place.
  std::string name = clean_speaker_name(trim(best->name));
  if (name.empty()) return std::nullopt;
  return name;
}

SpeakerForSpan speaker_for_span(std::function<bool()> enabled, std::shared_ptr<SpeakerReaderShared> shared) {
  return [enabled = std::move(enabled), shared = std::move(shared)](double a, double b) -> std::optional<std::string> {
    if (!enabled || !enabled() || !shared) return std::nullopt;
    const auto runs = session_state_snapshot(*shared);
    return dominant_speaker(a, b, runs);
  };
}

}  // namespace vornu::speaker_tags
