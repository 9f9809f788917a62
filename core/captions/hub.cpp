/*
 * Runs live captions for recordings: a registry of entries by session id, the switching on and off
 * of their socket tasks, and the events they publish. Audio enters through CaptionAudioFeed, which
 * cuts it into frames for the entry's queues; states and partial texts leave through
 * captions_publish, which numbers, stores and broadcasts them. Closing or discarding first takes
 * the entry out of the registry, then hands its task handles to a spawned task that joins them.
 * Where entry->mu is held with other locks, it is taken first.
 */
#include "core/captions/hub.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/captions/socket_task.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";

}  // namespace

// Doubles from 1 second: n = 3 gives 8 seconds, and from n = 9 on it stays at 512.
rt::Duration pow2_backoff(std::uint32_t n) { return std::chrono::seconds(1LL << std::min<std::uint32_t>(n, 9)); }

// events is built from the member settings, so settings must be declared before it in the class. A
// missing timer is replaced by the steady one; a missing runtime is not allowed for, since it is
// dereferenced at once.
CaptionHub::CaptionHub(CaptionHubParts p)
    : runtime(*p.runtime),
      client(std::move(p.client)),
      app_config(std::move(p.app_config)),
      connector(std::move(p.connector)),
      timer(p.timer ? std::move(p.timer) : steady_caption_timer()),
      captions_off_here(p.captions_off_here),
      settings(std::move(p.settings)),
      events(settings.broadcast_room) {}

std::shared_ptr<CaptionHub> make_caption_hub(CaptionHubParts parts) {
  return std::make_shared<CaptionHub>(std::move(parts));
}

// ---- Events

std::uint64_t captions_publish(CaptionHub& hub, CaptionEvent event) {
  // The broadcast's send only queues and posts its wake-ups, so it may run under the lock.
  std::lock_guard lk(hub.history_mu);
  // Numbered under history_mu, so the history and the broadcast both carry events in rising order.
  event.seq = hub.seq.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t limit = std::max<std::size_t>(hub.settings.history_limit, 1);
  const std::size_t bytes = caption_event_bytes(event);
  // The newest event stays whatever its size.
  while (!hub.history.empty() &&
         (hub.history.size() >= limit || hub.history_bytes + bytes > hub.settings.history_bytes_limit)) {
    // With a byte limit of 1000, 900 held and a new event of 150, dropping a front event of 100
    // leaves 800 + 150 = 950, which fits. The size is worked out again here, so stored events must
    // not change.
    hub.history_bytes -= caption_event_bytes(hub.history.front());
    hub.history.pop_front();
  }
  hub.history.push_back(event);
  hub.history_bytes += bytes;
  const auto seq = event.seq;
  hub.events.send(std::move(event));
  return seq;
}

std::size_t caption_event_bytes(const CaptionEvent& e) {
  // The fixed part is bounded by the count; this bounds what a peer can make grow.
  return e.session_id.size() + e.text.size() + (e.language ? e.language->size() : 0) +
         (e.speaker ? e.speaker->size() : 0) + (e.message ? e.message->size() : 0);
}

// The bound is exclusive: with 5 to 9 kept, after = 7 gives 8 and 9. Events already pushed out of
// the history are not reported.
std::vector<CaptionEvent> captions_since(CaptionHub& hub, std::uint64_t after) {
  std::vector<CaptionEvent> out;
  out.reserve(4);
  std::lock_guard lk(hub.history_mu);
  // The whole history is walked: 200 events at most, and right whatever their order.
  for (const auto& e : hub.history)
    if (e.seq > after) out.push_back(e);
  return out;
}

CaptionSubscription captions_subscribe(CaptionHub& hub) {
  std::lock_guard lk(hub.history_mu);
  // Both are taken under the lock that captions_publish holds, so no event falls between them:
  // those up to the number came before the subscription, later ones arrive through it.
  return {hub.events.subscribe(), hub.seq.load(std::memory_order_relaxed)};
}

void emit_caption_state(CaptionHub& hub, CaptionEntry& entry, Track side, CaptionState state,
                        std::optional<std::string> message, bool announce) {
  if (entry.closed.load()) return;
  // captions_set_enabled clears active before it announces Off, so Off has to pass while every
  // other state is held back.
  if (!entry.active.load() && state != CaptionState::Off) return;
  {
    std::lock_guard lk(entry.state_mu);
    auto it = entry.states.find(side);
    // A repeated state is dropped unless it carries a message or the caller wants it announced
    // anyway.
    if (!announce && it != entry.states.end() && it->second == state && !message) return;
    entry.states[side] = state;
  }
  log::info(kTarget, "session {}: captions {}: {}", entry.session_id, track_word(side), caption_state_log(state));
  CaptionEvent e;
  e.kind = CaptionEvent::Kind::State;
  e.side = side;
  e.state = state;
  e.message = std::move(message);
  e.session_id = entry.session_id;
  captions_publish(hub, std::move(e));
}

namespace {

void publish_partial_now(CaptionHub& hub, CaptionEntry& entry, Track side, std::string text) {
  CaptionEvent e;
  e.kind = CaptionEvent::Kind::Partial;
  e.side = side;
  e.text = std::move(text);
  e.session_id = entry.session_id;
  captions_publish(hub, std::move(e));
}

// Publishes the newest partial text held back by publish_partial once the interval is over. The
// text may have been dropped or replaced during the sleep, so it is read only afterwards.
rt::Task<void> flush_pending_partial(std::shared_ptr<CaptionHub> hub, std::shared_ptr<CaptionEntry> entry, Track side,
                                     MonoTime deadline) {
  co_await hub->timer->sleep_until(deadline);
  std::optional<std::string> text;
  {
    std::lock_guard lk(entry->partial_mu);
    auto& p = entry->partials[side];
    p.armed = false;
    p.last_published = hub->timer->now();
    text = std::move(p.text);
    // Moving from the optional leaves it engaged, and publish_partial would take that for a
    // waiting text.
    p.text.reset();
  }
  if (text && entry->active.load()) publish_partial_now(*hub, *entry, side, std::move(*text));
}

}  // namespace

// Limits partial texts to one per partial_interval and side, keeping the newest. With an interval
// of 100 ms and texts at 0, 30 and 60 ms, the first goes out at once, the second arms a flush for
// 100 ms, and the third replaces the second and is what the flush publishes.
void publish_partial(const std::shared_ptr<CaptionHub>& hub, const std::shared_ptr<CaptionEntry>& entry, Track side,
                     std::string_view raw) {
  std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return;
  MonoTime now = hub->timer->now();
  std::optional<MonoTime> flush_at;
  {
    std::lock_guard lk(entry->partial_mu);
    auto& p = entry->partials[side];
    bool too_soon = false;
    if (p.last_published) {
      auto since = now - *p.last_published;
      // now was read before the lock, so another thread may have stored a later time.
      if (since < MonoTime::duration::zero()) since = MonoTime::duration::zero();
      too_soon = since < hub->settings.partial_interval;
    }
    // A text still waiting also sends the new one down the other branch, so an older text is not
    // flushed after a newer one.
    if (!too_soon && !p.text) {
      p.last_published = now;
    } else {
      p.text = std::string(trimmed);
      if (!p.armed) {
        p.armed = true;
        flush_at = p.last_published ? *p.last_published + hub->settings.partial_interval : now;
      }
      // Marks the text as kept, so the direct publish at the end is skipped even when a flush was
      // already armed.
      trimmed = {};
    }
  }
  if (flush_at) {
    hub->runtime.spawn("caption-partial-flush", flush_pending_partial(hub, entry, side, *flush_at));
    return;
  }
  if (!trimmed.empty()) publish_partial_now(*hub, *entry, side, std::string(trimmed));
}

void drop_pending_partial(CaptionEntry& entry, Track side) {
  std::lock_guard lk(entry.partial_mu);
  auto it = entry.partials.find(side);
  // armed stays set: the flush task is still sleeping, and it will clear the flag and find nothing
  // to publish.
  if (it != entry.partials.end()) it->second.text.reset();
}

// ---- Registry and switching

std::shared_ptr<CaptionEntry> caption_entry_get_or_create(CaptionHub& hub, const std::string& session_id,
                                                          std::span<const Track> requested, SpeakerLookup lookup) {
  std::lock_guard lk(hub.registry_mu);
  // An existing entry is returned as it is; the requested sides and the lookup are then ignored.
  if (auto it = hub.registry.find(session_id); it != hub.registry.end()) return it->second;
  // Built by membership, so the order is fixed and a side requested twice appears once.
  std::vector<Track> sides;
  if (std::ranges::find(requested, Track::Ours) != requested.end()) sides.push_back(Track::Ours);
  if (std::ranges::find(requested, Track::Theirs) != requested.end()) sides.push_back(Track::Theirs);
  auto client = hub.client;
  // Holds its own copies of the id and the client. Capturing the entry would make an ownership
  // cycle, since the entry holds the saver and the saver holds this function.
  caption_save::UploadFn upload = [session_id, client](std::vector<caption_save::TranscriptLine> lines) {
    return caption_save::upload_transcript(session_id, client, std::move(lines));
  };
  auto saver = std::make_shared<caption_save::TranscriptSaver>(session_id, hub.settings.saver, std::move(upload),
                                                               hub.timer);
  auto entry = std::make_shared<CaptionEntry>(session_id, std::move(sides), std::move(lookup),
                                              hub.settings.queue_limit, std::move(saver));
  hub.registry.emplace(session_id, entry);
  return entry;
}

// Whoever erases the registry entry gets it, and a second call for the same id gives nothing. The
// result carries the handles of running tasks and of those retired by earlier switch-offs, and the
// caller has to see that they are joined.
std::optional<RemovedEntry> caption_entry_remove(CaptionHub& hub, const std::string& session_id) {
  std::shared_ptr<CaptionEntry> entry;
  {
    std::lock_guard lk(hub.registry_mu);
    auto it = hub.registry.find(session_id);
    if (it == hub.registry.end()) return std::nullopt;
    entry = std::move(it->second);
    hub.registry.erase(it);
  }
  // From here emit_caption_state publishes nothing for this entry and the audio feed discards its
  // samples.
  entry->closed.store(true);
  entry->active.store(false);
  for (const auto& q : entry->queues) caption_frame_queue_close(*q);
  RemovedEntry out;
  std::optional<CaptionEntry::RunningSet> running;
  {
    std::lock_guard lk(entry->mu);
    running = std::move(entry->running);
    entry->running.reset();
    std::lock_guard rk(entry->retired_mu);
    out.handles = std::move(entry->retired);
    entry->retired.clear();
  }
  if (running) {
    running->stop.send(true);
    for (auto& h : running->handles) out.handles.push_back(std::move(h));
  }
  out.entry = std::move(entry);
  return out;
}

// Captions are on unless something says otherwise: only the local switch or a liveCaptions flag
// that is the boolean false turns them off. No configuration, no flag or a flag of another type
// counts as on.
bool live_captions_enabled(const CaptionHub& hub) {
  if (hub.captions_off_here) return false;
  if (!hub.app_config) return true;
  auto snap = hub.app_config->snapshot();
  if (!snap.config) return true;
  auto it = snap.config->flags.find("liveCaptions");
  if (it == snap.config->flags.end() || !it->second.is_bool()) return true;
  return it->second.as_bool();
}

// Brings the entry's tasks in line with the entry's own switch and live_captions_enabled. Holding
// entry->mu throughout keeps two callers from starting two sets of tasks. announce makes the Off
// states go out even when the sides were Off already.
void captions_set_enabled(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id, bool announce) {
  std::shared_ptr<CaptionEntry> entry;
  {
    std::lock_guard lk(hub->registry_mu);
    auto it = hub->registry.find(session_id);
    if (it == hub->registry.end()) return;
    entry = it->second;
  }
  if (entry->closed.load()) return;
  bool on = entry->enabled.load() && live_captions_enabled(*hub);
  std::lock_guard lk(entry->mu);
  std::optional<CaptionEntry::RunningSet> running = std::move(entry->running);
  entry->running.reset();
  if (on) {
    if (running) {
      // Already on: the running set is put back untouched and no state is published.
      entry->running = std::move(running);
      return;
    }
    // Frames left from an earlier run would reach the new sockets as stale audio.
    for (const auto& q : entry->queues) caption_frame_queue_clear(*q);
    CaptionEntry::RunningSet set{{}, rt::WatchSender<bool>(false)};
    // Set before the tasks start, because emit_caption_state drops their first states while active
    // is false.
    entry->active.store(true);
    for (Track side : entry->sides) {
      CaptionSideContext ctx(hub, entry, set.stop.subscribe(), entry->resume.subscribe(), hub->settings.resend_frames,
                             side);
      set.handles.push_back(hub->runtime.spawn(fmt::format("captions-{}", track_word(side)),
                                               caption_socket_task(std::move(ctx))));
    }
    entry->running = std::move(set);
    // A side that is not captured gets no task, so its Off is published here.
    for (Track side : all_tracks)
      if (std::ranges::find(entry->sides, side) == entry->sides.end())
        emit_caption_state(*hub, *entry, side, CaptionState::Off, std::nullopt, false);
    log::info(kTarget, "session {}: captions on{}", session_id, entry->sides.size() < 2 ? " (ours only)" : "");
    return;
  }
  // Cleared first, so that a task still winding down has its later states other than Off refused.
  entry->active.store(false);
  {
    std::lock_guard pk(entry->partial_mu);
    for (auto& [side, p] : entry->partials) p.text.reset();
  }
  for (Track side : all_tracks) emit_caption_state(*hub, *entry, side, CaptionState::Off, std::nullopt, announce);
  if (running) {
    running->stop.send(true);
    log::info(kTarget, "session {}: captions off", session_id);
    std::lock_guard rk(entry->retired_mu);
    // This function cannot await the stopped tasks, so their handles are kept until the entry is
    // removed and then joined.
    for (auto& h : running->handles) entry->retired.push_back(std::move(h));
  }
}

// Also works for an entry that exists already: the saver's task is not started twice, and a
// running set of sockets is kept. The saver starts even when captions are off, ready for a later
// switch-on.
void captions_open(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id) {
  auto entry = caption_entry_get_or_create(*hub, session_id, all_tracks, {});
  if (hub->captions_off_here)
    log::info(kTarget, "session {}: captions off for this recording (turned off on this PC earlier)", session_id);
  caption_save::caption_saver_start(entry->saver, hub->runtime);
  captions_set_enabled(hub, session_id, true);
}

namespace {

rt::Task<void> caption_discard_task(std::vector<rt::TaskHandle> handles, std::shared_ptr<CaptionEntry> entry) {
  for (auto& h : handles) co_await h.join();
  log::info(kTarget, "session {}: captions discarded", entry->session_id);
}

}  // namespace

void captions_discard(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id) {
  auto removed = caption_entry_remove(*hub, session_id);
  if (!removed) return;
  // Closed before the tasks are joined, so lines they still push are refused and nothing more is
  // uploaded.
  caption_save::caption_saver_close(*removed->entry->saver, "discarded");
  hub->runtime.spawn("captions-discard", caption_discard_task(std::move(removed->handles), removed->entry));
}

// Returns without waiting; the receiver in the result gets its value when the closing task is
// done. For an unknown session the result is the default one.
CloseResult captions_close(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id) {
  auto removed = caption_entry_remove(*hub, session_id);
  if (!removed) return {};
  // Only the periodic task stops here; the kept lines wait for the closing task's final save.
  caption_save::caption_saver_finish(*removed->entry->saver);
  auto [tx, rx] = rt::make_oneshot<bool>();
  auto handle = hub->runtime.spawn("captions-close",
                                   captions_close_task(std::move(removed->handles), removed->entry, hub, std::move(tx)));
  {
    std::lock_guard lk(hub->closing_mu);
    // Finished closings are swept out here, so the list does not grow with each recording.
    std::erase_if(hub->closing, [](const CaptionHub::Closing& c) { return c.handle.finished(); });
    hub->closing.push_back({session_id, std::move(handle)});
  }
  return {true, std::move(rx)};
}

// Goes round until the list is found empty, since another recording may start closing during the
// joins. The list is moved out first so that closing_mu is not held while waiting.
rt::Task<void> captions_close_for_quit(std::shared_ptr<CaptionHub> hub) {
  for (;;) {
    std::vector<CaptionHub::Closing> taken;
    {
      std::lock_guard lk(hub->closing_mu);
      taken = std::move(hub->closing);
      hub->closing.clear();
    }
    if (taken.empty()) co_return;
    for (auto& c : taken) co_await c.handle.join();
  }
}

rt::Task<bool> captions_close_for_quit_within(std::shared_ptr<CaptionHub> hub, rt::Duration limit) {
  // Snapshot what is closing now and what gets added, so the late ones can be named.
  std::vector<CaptionHub::Closing> seen;
  auto track = [&] {
    std::lock_guard lk(hub->closing_mu);
    for (const auto& c : hub->closing) {
      bool known = std::ranges::any_of(seen, [&](const CaptionHub::Closing& s) { return s.session_id == c.session_id; });
      if (!known) seen.push_back(c);
    }
  };
  track();
  // The hub comes in as a parameter, which the coroutine's own frame keeps; a capture would live
  // only as long as the lambda.
  auto wait_all = [](std::shared_ptr<CaptionHub> h) -> rt::Task<void> { co_await captions_close_for_quit(std::move(h)); };
  // Copies of the handles stay with `seen`; captions_close_for_quit empties the list itself.
  bool in_time = co_await within_void(*hub->timer, limit, wait_all(hub));
  if (in_time) co_return true;
  // Picks up closings added during the wait that are still on the list.
  track();
  for (const auto& c : seen)
    if (!c.handle.finished())
      log::warn(kTarget, "session {}: captions did not close before exit; its transcript may be incomplete",
                c.session_id);
  co_return false;
}

void captions_note_resume(CaptionHub& hub, const std::string& session_id) {
  std::shared_ptr<CaptionEntry> entry;
  {
    std::lock_guard lk(hub.registry_mu);
    auto it = hub.registry.find(session_id);
    if (it == hub.registry.end()) return;
    entry = it->second;
  }
  {
    std::lock_guard lk(entry->resume_mu);
    // Stored before the counter is raised, so a task woken by the change finds the new time.
    entry->last_resume = hub.timer->now();
  }
  entry->resume.send_if_modified([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

// ---- Audio feed

CaptionAudioFeed::CaptionAudioFeed(std::shared_ptr<CaptionEntry> entry, Track side)
    : entry_(std::move(entry)), side_(side) {
  // The first buffer comes from the side's own pool, like each later one.
  buffer_ = entry_->queue(side_).pool->take();
}

void CaptionAudioFeed::reset() {
  // The storage stays: switching off and on again costs no allocation either.
  buffer_.clear();
  frame_start_ = 0.0;
  frame_filler_ = true;
}

// Cuts blocks of any length into frames of exactly frame_samples. Two blocks of 1000 samples at
// 2.0 and 2.0625 seconds give one frame at 2.0, made of 1000 + 600 samples; the 400 left over
// start the next at 2.0625 + 600 / 16000 = 2.1.
void CaptionAudioFeed::operator()(std::span<const std::int16_t> samples, double start, bool filler) {
  if (entry_->closed.load(std::memory_order_acquire) || !entry_->active.load(std::memory_order_acquire)) {
    // A half-filled frame is thrown away, so audio from before a pause is not joined to audio
    // after it.
    reset();
    return;
  }
  CaptionFrameQueue& q = entry_->queue(side_);
  if (samples.empty()) return;
  std::size_t o = 0;
  while (o < samples.size()) {
    if (buffer_.empty()) {
      frame_start_ = start + static_cast<double>(o) / 16000.0;
      frame_filler_ = true;
    }
    std::size_t n = std::min(samples.size() - o, frame_samples - buffer_.size());
    buffer_.append(samples.subspan(o, n));
    // One block of real sound is enough to make the whole frame count as real.
    frame_filler_ = frame_filler_ && filler;
    if (buffer_.size() == frame_samples) {
      // The full buffer becomes the frame; the next one comes from the queue's spare storage.
      CaptionFrame f{std::move(buffer_), frame_start_, frame_filler_};
      // The move took the buffer's storage away; without this the next append would allocate on
      // the caller's thread.
      buffer_ = q.pool->take();
      caption_frame_queue_push(q, std::move(f));
    }
    o += n;
  }
}

}  // namespace vornu::captions
