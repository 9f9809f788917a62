/*
 * Polls meeting applications on a timer and records who is speaking at each look. A tick searches
 * for windows when due, groups them by process, reads one group after another until one qualifies,
 * scans it for the active speaker and adds a sample to the runs. Time spent is charged to a budget
 * that refills with session time, so slow reads are followed by rests. After a good read, a
 * smaller part of the tree may be remembered for later reads. The loop's own state has no lock, so
 * ticks and stop belong on one thread.
 */
#include "core/speaker_tags/reader.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/log.hpp"
#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/markers.hpp"
#include "core/speaker_tags/window_classifier.hpp"

namespace vornu::speaker_tags {

namespace {

// Seconds of session time, as is call_check_every; max_focus_misses counts reads in a row.
constexpr double remember_for = 45.0;
constexpr std::uint32_t max_focus_misses = 40;
constexpr double call_check_every = 5.0;

TreeReadLimits limits_for(MeetingAppKind kind, ReaderClock::time_point deadline) {
  return {kind == MeetingAppKind::Zoom ? 24u : 48u, 4000, 200, deadline};
}

double seconds_between(ReaderClock::time_point a, ReaderClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Groups keep the order and kind of each process's first window. Windows beyond n are dropped, so
// with n = 3 a fourth is not read.
std::vector<MeetingWindowGroup> group_windows_by_process(const std::vector<WindowCandidate>& candidates,
                                                         std::size_t n) {
  std::vector<MeetingWindowGroup> groups;
  for (const auto& c : candidates) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MeetingWindowGroup& g) { return g.pid == c.pid; });
    if (it == groups.end()) {
      groups.push_back({c.pid, c.kind, {c}});
    } else if (it->windows.size() < n) {
      it->windows.push_back(c);
    }
  }
  return groups;
}

UiaElement make_app_root(std::string_view app, std::vector<UiaElement> trees) {
  UiaElement root;
  root.controlType = "Application";
  root.name = std::string(app);
  root.children = std::move(trees);
  return root;
}

// found must be false on entry, or nothing is walked. A chat or caption element is skipped with
// its whole subtree, so hang-up wording inside it does not count as a call.
void walk_element_tree(const UiaElement& e, bool& found) {
  if (is_chat_or_caption_name(e) || found) return;
  found = is_hang_up_name(e);
  for (const auto& c : e.children) {
    if (found) return;
    walk_element_tree(c, found);
  }
}

// The result may be null; ticks then still count and publish, but work() returns at once.
std::unique_ptr<MeetingAppReader> open_speaker_reader(SpeakerTagsOpener& opener) {
  auto reader = opener.open_reader();
  if (!reader) log::warn(reader_log_target, "speaker tags: the meeting app cannot be read on this system; nothing is read");
  return reader;
}

// d_ must be declared before runs_ and budget_, since their initialisers read it. The budget
// starts full.
SpeakerReaderLoop::SpeakerReaderLoop(SpeakerReaderDeps deps)
    : d_(std::move(deps)), runs_(SpeakerRunBuilder::with_lag(d_.config.lag_sec)), budget_(d_.config.read_budget) {
  runs_.tick = d_.config.tick;
}

void SpeakerReaderLoop::forget_remembered() {
  if (remembering_ && d_.reader) d_.reader->clear_reader_cache();
  remembering_ = false;
  remembered_since_.reset();
  focus_misses_ = 0;
}

void SpeakerReaderLoop::tick() {
  ++counters_.ticks;
  work();
  publish_reader_state(*d_.shared, runs_, counters_);
}

std::vector<SpeakerEvent> SpeakerReaderLoop::stop(std::optional<double> at) {
  groups_.clear();
  in_call_.clear();
  check_due_.clear();
  return flush_speaker_runs(*d_.shared, runs_, counters_, at);
}

// Any wait result other than a stop request or a closed channel means the time is up and a tick is
// due.
template <class Instant, class Period, class Wait, class Now>
void SpeakerReaderLoop::run_loop(Instant first, Period period, const Wait& wait, const Now& now) {
  Instant next = first;
  for (;;) {
    auto got = wait(next);
    if (auto* request = std::get_if<SpeakerStopRequest>(&got)) {
      auto final_runs = stop(request->at);
      if (request->reply) request->reply(std::move(final_runs));
      return;
    }
    if (std::holds_alternative<StopChannelClosed>(got)) {
      stop(std::nullopt);
      return;
    }
    next += period;
    // Missed ticks are dropped, not made up in a burst: with period 1, next at 11 and now at 13.4,
    // the next tick is at 14.4.
    if (const Instant n = now(); !(next > n)) next = n + period;
    tick();
  }
}

void SpeakerReaderLoop::run(const StopWait& wait) {
  const auto period =
      std::chrono::duration_cast<ReaderClock::duration>(std::chrono::duration<double>(d_.config.tick));
  run_loop(d_.now() + period, period, wait, [this] { return d_.now(); });
}

// Paced by the clock that stamps the samples, whereas run() keeps to the steady clock.
void SpeakerReaderLoop::run_on_session_clock(const SessionStopWait& wait) {
  run_loop(d_.session_clock() + d_.config.tick, d_.config.tick, wait, [this] { return d_.session_clock(); });
}

// While there are groups but none is followed, every call asks for a search; once one is followed,
// a search comes only after follow_refresh seconds.
bool SpeakerReaderLoop::search_due(double t) {
  if (!last_search_) return true;
  if (groups_.empty()) return false;  // the idle case is decided by the caller
  return !following_ || t - *last_search_ >= d_.config.follow_refresh;
}

void SpeakerReaderLoop::work() {
  if (!d_.reader) return;
  // No sample is recorded in this state, and a remembered element is given up so that it is not
  // used after a pause.
  if (!d_.enabled() || runs_.full()) {
    groups_.clear();
    forget_remembered();
    return;
  }
  const auto& cfg = d_.config;
  const double t = d_.session_clock();
  // One tick of elapsed time refills one read_budget, capped at that amount. With 0.05 per tick, a
  // full budget that pays for a read of 0.15 falls to -0.10 and needs three ticks to be full
  // again.
  if (prev_time_ && t > *prev_time_) {
    const double refilled = std::min(cfg.read_budget, budget_ + cfg.read_budget * (t - *prev_time_) /
                                                                    std::max(cfg.tick, 0.001));
    budget_ = std::isnan(refilled) ? cfg.read_budget : refilled;
  }
  prev_time_ = t;

  bool search = true;
  if (last_search_) {
    if (groups_.empty()) {
      if (t - *last_search_ < cfg.idle_search) {
        record_sample(runs_, t, std::nullopt);
        return;
      }
    } else {
      search = search_due(t);
    }
  }
  // A resting tick records no sample, unlike an idle one, and leaves last_search_ alone so that a
  // due search stays due.
  if (budget_ < cfg.min_read_budget) {
    ++counters_.rested;
    return;
  }
  const auto window = std::chrono::duration_cast<ReaderClock::duration>(std::chrono::duration<double>(std::max(budget_, 0.0)));
  if (search) last_search_ = t;
  const auto work_start = d_.now();
  const auto deadline = work_start + window;
  const bool guesses = d_.guesses ? d_.guesses() : false;
  const auto read_start = d_.now();

  // Dropping an old memory before the read makes this tick read the windows themselves, from which
  // a fresh element can be chosen.
  if (remembering_ && remembered_since_ && t - *remembered_since_ >= remember_for) forget_remembered();

  if (search) {
    auto meeting = classify_meeting_window(d_.reader->find_meeting_window(deadline));
    groups_ = group_windows_by_process(meeting, 3);
    next_group_ = 0;
    auto listed = [&](std::uint64_t h) {
      return std::any_of(groups_.begin(), groups_.end(), [&](const MeetingWindowGroup& g) {
        return std::any_of(g.windows.begin(), g.windows.end(), [&](const WindowCandidate& c) { return c.window == h; });
      });
    };
    // Call state lasts only while its window is listed; otherwise a later window with the same
    // handle would inherit it.
    std::erase_if(in_call_, [&](const auto& e) { return !listed(e.first); });
    std::erase_if(check_due_, [&](const auto& e) { return !listed(e.first); });
  }

  std::optional<MeetingAppKind> kind;
  SpeakerTreeRead& read = read_;
  std::vector<std::size_t>& retained = retained_;  // rows of the retained trees
  retained.clear();
  bool truncated = false;
  // Starts at the group followed last, until a search resets it to 0. That first group is tried
  // even past the deadline; later ones are not.
  for (std::size_t gi = next_group_; gi < groups_.size(); ++gi) {
    const auto& group = groups_[gi];
    if (gi != next_group_ && d_.now() > deadline) {
      truncated = true;
      break;
    }
    // A Teams window must show a call before it is used. The probe is asked only for windows that
    // a truncated read left undecided, and again 5 s later unless it answers Present.
    if (group.kind == MeetingAppKind::Teams) {
      for (const auto& w : group.windows) {
        auto due = check_due_.find(w.window);
        if (due == check_due_.end() || due->second > t || d_.now() > deadline) continue;
        if (d_.reader->call_control_state(w.window, deadline) == CallControl::Present) {
          in_call_[w.window] = true;
          check_due_.erase(due);
        } else {
          due->second = t + call_check_every;
        }
      }
    }
    d_.reader->read_speaker_tree_into(group.kind, group.windows, limits_for(group.kind, deadline), false, read);
    const bool read_truncated = read.truncated > 0;
    truncated = truncated || read_truncated;
    retained.clear();
    for (std::size_t row = 0; row < read.roots.size(); ++row) {
      if (group.kind != MeetingAppKind::Teams) {
        retained.push_back(row);
        continue;
      }
      const std::uint64_t w = row < read.root_windows.size() ? read.root_windows[row] : 0;
      const bool focused = row < read.root_pinned.size() && read.root_pinned[row];
      // A window confirmed once stays confirmed while listed. A false entry is only the last
      // finding, so the walk below tests it again.
      auto call = in_call_.find(w);
      if (call != in_call_.end() && call->second) {
        retained.push_back(row);
        continue;
      }
      // A remembered part without a hang-up control proves nothing about the rest of its window.
      if (focused) continue;
      bool found = false;
      walk_element_tree(read.roots[row], found);
      if (found) {
        in_call_[w] = true;
        check_due_.erase(w);
        retained.push_back(row);
      } else if (!read_truncated) {
        // Only a complete read can rule out a call. A truncated one may have stopped before the
        // control, so a probe is made due at once; try_emplace keeps a time already set.
        in_call_[w] = false;
        check_due_.erase(w);
      } else {
        check_due_.try_emplace(w, t);
      }
    }
    if (!retained.empty()) {
      kind = group.kind;
      next_group_ = gi;
      break;
    }
  }
  if (truncated) ++counters_.truncated;

  if (!kind) {
    // A fruitless search falls back to the idle pace by dropping the groups. If a probe is already
    // due they stay, so that the next tick searches again and can ask it.
    if (search && std::none_of(check_due_.begin(), check_due_.end(), [&](const auto& e) { return e.second <= t; })) {
      groups_.clear();
    }
    following_ = false;
    forget_remembered();
    record_sample(runs_, t, std::nullopt);
  } else {
    following_ = true;
    bool focused = false;
    // The root of make_app_root, its trees lent by the read and handed back below.
    UiaElement& root = app_root_;
    root.controlType = "Application";
    root.name = std::string(app_name(*kind));
    root.children.clear();
    // Moving leaves hollow entries in read.roots until the trees are handed back. Child i of root
    // belongs to row retained[i].
    for (std::size_t row : retained) {
      focused = focused || (row < read.root_pinned.size() && read.root_pinned[row]);
      root.children.push_back(std::move(read.roots[row]));
    }
    const SpeakerScan scan = scan_speaker_tree(*kind, root, guesses);
    // Only a read from the windows themselves may choose what to remember, as window_at takes
    // numbers from the last live read. A remembered part is dropped after 40 reads in a row with
    // nobody speaking.
    if (focused) {
      ++counters_.focused;
      focus_misses_ = scan.speaking.empty() ? focus_misses_ + 1 : 0;
      if (focus_misses_ >= max_focus_misses) forget_remembered();
    } else if (scan.active) {
      std::vector<std::pair<std::size_t, const UiaElement*>> rows;
      for (std::size_t i = 0; i < retained.size(); ++i) rows.emplace_back(retained[i], &root.children[i]);
      remember(*kind, guesses, rows, t);
    }
    // Must come after remember(), which follows pointers into root.children.
    for (std::size_t i = 0; i < retained.size(); ++i) read.roots[retained[i]] = std::move(root.children[i]);
    record_sample(runs_, t, scan.active ? std::optional<std::string_view>(*scan.active) : std::nullopt);
    ++counters_.read;
    const double took = seconds_between(read_start, d_.now());
    counters_.read_ms += took * 1000.0;
    if (took > cfg.read_budget) ++counters_.over_budget;
    counters_.apps.insert(std::string(app_name(*kind)));
  }
  // Covers the search as well as the reads, and is charged on ticks without a call too. The budget
  // may go below zero.
  const double spent = seconds_between(work_start, d_.now());
  if (std::isfinite(spent) && spent >= 0) budget_ -= spent;
}

void SpeakerReaderLoop::remember(MeetingAppKind kind, bool guesses,
                                 const std::vector<std::pair<std::size_t, const UiaElement*>>& trees, double t) {
  for (const auto& [row, tree] : trees) {
    std::size_t counter = 0;
    MarkerPath path;
    std::vector<MarkerPath> paths;
    collect_marker_paths(kind, guesses, *tree, counter, path, false, paths);
    if (paths.empty()) continue;
    std::size_t common = paths.front().size();
    // Shortens common to the part that all paths share: 0-1-4-9-12 and 0-1-4-9-15 share four
    // steps. A lone marker keeps its whole path.
    for (const auto& p : paths) {
      std::size_t k = 0;
      while (k < common && k < p.size() && p[k].first == paths.front()[k].first) ++k;
      common = k;
    }
    std::optional<std::size_t> at;
    // Climbs from the deepest shared element to the first that holds two names or more, so one
    // person's tile is not enough. Index 0, the root, is never tried.
    for (std::size_t i = common; i-- > 1;) {
      if (collect_names_under(*paths.front()[i].second).size() >= 2) {
        at = i;
        break;
      }
    }
    // The element remembered lies two levels higher, so index 3 is the least that keeps it below
    // the root. In the paths above, 9 at index 3 leads to element 1.
    if (!at || *at + 1 < 4) continue;
    if (d_.reader->window_at(row, paths.front()[*at - 2].first)) {
      remembering_ = true;
      remembered_since_ = t;
      focus_misses_ = 0;
    }
  }
}

}  // namespace vornu::speaker_tags
