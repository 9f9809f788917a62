/*
 * Keeps the list of seen meetings in a DetectionState and writes it to the store, if there is one.
 * Loading the list and adding to it both prune by age and count before any save; pruning alone
 * saves nothing.
 */
#include <algorithm>

#include "core/api/server.hpp"
#include "core/meeting_detect/detection.hpp"

namespace vornu {
namespace {

constexpr std::int64_t seen_keep_sec = 172'800;  // 48 hours
constexpr std::size_t seen_keep_max = 500;

std::int64_t unix_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

void save(DetectionState& state) {
  if (state.seen_store) state.seen_store->save_seen_meetings(state.seen);
}

}  // namespace

DetectionState detection_state_new(std::shared_ptr<const Clock> clock, std::shared_ptr<SeenMeetingStore> seen_store) {
  DetectionState s;
  s.clock = std::move(clock);
  s.seen_store = std::move(seen_store);
  if (s.seen_store) s.seen = s.seen_store->load_seen_meetings();
  const auto loaded = s.seen.size();
  prune_seen_meetings(s);
  // Pruning only removes entries, so an equal size means nothing changed.
  if (s.seen.size() != loaded) save(s);
  return s;
}

void prune_seen_meetings(DetectionState& state) {
  // Without a clock, now is 1970 and the cutoff -172800, so no later entry expires.
  const UtcTime now = state.clock ? state.clock->utc_now() : UtcTime{};
  const std::int64_t cutoff = unix_seconds(now - std::chrono::seconds(seen_keep_sec));
  std::erase_if(state.seen, [&](const SeenMeeting& m) { return m.at < cutoff || !api::is_uuid_text(m.id); });
  if (state.seen.size() > seen_keep_max) {
    // Oldest first: of 503 entries, the erase drops the 3 oldest.
    std::ranges::stable_sort(state.seen, {}, &SeenMeeting::at);
    state.seen.erase(state.seen.begin(), state.seen.end() - seen_keep_max);
  }
}

bool mark_meeting_seen(DetectionState& state, const std::string& id, UtcTime when, bool spent) {
  auto it = std::ranges::find(state.seen, id, &SeenMeeting::id);
  if (it != state.seen.end()) {
    // Spent is never undone, and the entry keeps its first time, so marking again does not extend
    // its 48 hours.
    if (!spent || it->spent) return false;
    it->spent = true;
    save(state);
    return true;
  }
  state.seen.push_back({id, unix_seconds(when), spent});
  prune_seen_meetings(state);
  save(state);
  return true;
}

}  // namespace vornu
