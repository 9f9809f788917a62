/*
 * Opens, reopens and switches the audio sources of a recording. The two tasks at the end move
 * slots out of the live session under the state lock, work on them in the blocking pool with the
 * lock released, and give them back through a `Back` object when they leave. `Back` returns slots
 * only to a session with the same id; otherwise it stops them. The microphone's silence watch has
 * its own mutex and is restarted before each start of the `Ours` track.
 */
#include "core/recorder/capture_slots.hpp"

#include "core/base/log.hpp"
#include "core/recorder/sinks.hpp"

namespace vornu {

std::string_view system_audio_label(const SystemAudioTarget& target) {
  if (std::holds_alternative<SystemAudioMeetingApp>(target)) return "meeting-app";
  if (std::holds_alternative<SystemAudioOutput>(target)) return "output";
  return "all";
}

// "-" covers a track that opened and one that was never requested.
std::string track_error_text(const OpenedSources& opened, Track track) {
  auto it = opened.errors.find(track);
  return it == opened.errors.end() ? std::string("-") : it->second.text();
}

std::string fallback_suffix(std::optional<FallbackReason> reason) {
  if (!reason) return {};
  return fmt::format(", fell back to all ({})", fallback_reason_name(*reason));
}

// For requests with distinct tracks, each ends either in both `starts` and `slots` or in `errors`.
// The recorder must be owned by a shared_ptr, since the event sinks get a weak pointer taken from
// it.
OpenedSources open_sources(Recorder& recorder, OpenSourcesArgs args) {
  OpenedSources out;
  for (auto& req : args.requests) {
    auto packets = make_track_packet_sink(req.track, req.writer, recorder, args.session_id);
    auto events = make_track_event_sink(req.track, recorder.weak_from_this(), args.session_id);
    std::unique_ptr<AudioSource> source = recorder.platform->open_source(req.track, args.tour);
    if (!source) {
      out.errors.emplace(req.track, CaptureError::no_device());
      continue;
    }
    if (req.track == Track::Theirs) {
      source->set_target(args.target);
    } else {
      source->set_device(args.mic_device);
      // Restarted before the capture starts, so the watch does not count time from before this
      // attempt. The mutex is released at the end of this block and is not held while the device
      // opens.
      std::lock_guard lk(recorder.silence_watch->mutex);
      restart_silence_watch(recorder.silence_watch->value, args.session_id, recorder.clock->monotonic_now());
    }
    StartResult started = source->start_capture(packets, events);
    if (started) {
      out.starts.emplace(req.track, *started);
      out.slots.push_back(CaptureSlot{std::move(source), std::move(packets), std::move(events), req.track});
    } else {
      out.errors.emplace(req.track, started.error());
      // Undoes the restart above, as no microphone is running to be watched. The missing-source
      // case needs no such step: it leaves the loop before the watch is touched.
      if (req.track == Track::Ours) {
        std::lock_guard lk(recorder.silence_watch->mutex);
        stop_silence_watch(recorder.silence_watch->value);
      }
    }
  }
  return out;
}

// Returns every slot, including those that failed to start: the failure goes to the slot's own
// event sink as a lost source, and the slot remains available for another attempt.
std::vector<CaptureSlot> reopen_sources(std::vector<CaptureSlot> slots, const std::string& session_id,
                                        Recorder& recorder) {
  for (auto& slot : slots) {
    slot.source->stop_capture();
    if (slot.track == Track::Ours) {
      std::lock_guard lk(recorder.silence_watch->mutex);
      restart_silence_watch(recorder.silence_watch->value, session_id, recorder.clock->monotonic_now());
    }
    StartResult r = slot.source->start_capture(slot.packet_sink, slot.event_sink);
    if (!r) {
      std::string text = r.error().text();
      slot.event_sink->on_event(SourceEvent::lost(text));
      log::warn(recorder_log_target, "{}: cannot reopen: {}", track_word(slot.track), text);
    }
  }
  return slots;
}

// The device is changed between stop and start, and the sinks stay the same, so packets keep going
// to the same track. A failed start still returns the slot, which lets a later switch or resume
// try again.
CaptureSlot switch_microphone(const std::string& session_id, DeviceChoice choice, CaptureSlot slot,
                              Recorder& recorder) {
  slot.source->stop_capture();
  std::string_view label = choice.is_default() ? "default" : "chosen";
  slot.source->set_device(choice);
  {
    std::lock_guard lk(recorder.silence_watch->mutex);
    restart_silence_watch(recorder.silence_watch->value, session_id, recorder.clock->monotonic_now());
  }
  StartResult r = slot.source->start_capture(slot.packet_sink, slot.event_sink);
  if (r) {
    log::info(recorder_log_target, "session {}: microphone switched to the {} device ({})", session_id, label,
              r->format);
  } else {
    std::string text = r.error().text();
    log::warn(recorder_log_target, "session {}: microphone switch to the {} device failed: {}", session_id, label,
              text);
    slot.event_sink->on_event(SourceEvent::lost(text));
  }
  return slot;
}

namespace {

void stop_slots(std::vector<CaptureSlot>& slots) {
  for (auto& s : slots) s.source->stop_capture();
  slots.clear();
}

}  // namespace

rt::Task<void> reopen_live_sources(std::shared_ptr<Recorder> recorder) {
  std::string id;
  std::vector<CaptureSlot> slots;
  {
    auto lk = recorder->lock_state();
    auto& live = recorder->state(lk).live;
    if (!live) co_return;
    id = live->id;
    // Only the sources leave the live session: it stays live for the start guard and stops.
    slots = std::move(live->slots);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    live->slots.clear();
  }
  log::info(recorder_log_target, "session {}: reopening sources after resume", id);
  struct Back {
    std::shared_ptr<Recorder> r;
    std::string id;
    std::vector<CaptureSlot>* slots;
    // Runs on every exit, cancellation included: the sources go back or are stopped.
    ~Back() {
      std::vector<CaptureSlot> rest;
      {
        auto lk = r->lock_state();
        auto& live = r->state(lk).live;
        // The id matters because the session may have been stopped and another started during the
        // wait; the old sources must not join the new one.
        if (live && live->id == id) {
          // Appended, not assigned, so a microphone slot that a concurrent switch has put back is
          // kept.
          for (auto& s : *slots) live->slots.push_back(std::move(s));
          slots->clear();
          return;
        }
        // Moved out so that the stops below run after the state lock is released.
        rest = std::move(*slots);
      }
      stop_slots(rest);
    }
  };
  // Declared before `back`, which keeps a raw pointer into it: locals are destroyed in reverse
  // order, so the vector outlives that use.
  auto shared = std::make_shared<std::vector<CaptureSlot>>(std::move(slots));
  Back back{recorder, id, shared.get()};
  auto rec = recorder;
  // Jobs and tasks are built outside the co_await: g++ 12 mishandles temporaries there.
  auto job = [rec, id, shared]() { return reopen_sources(std::move(*shared), id, *rec); };
  auto task = recorder->runtime().run_blocking(std::move(job));
  *shared = co_await std::move(task);
}

rt::Task<void> switch_live_microphone(std::shared_ptr<Recorder> recorder, DeviceChoice choice) {
  // Being the first local, the guard is destroyed last, after `Back` has returned the slot, so the
  // next switch finds the microphone in the session again.
  auto guard = co_await recorder->mic_switch_lock.lock();
  std::string id;
  auto slot = std::make_shared<std::optional<CaptureSlot>>();
  {
    auto lk = recorder->lock_state();
    auto& live = recorder->state(lk).live;
    if (!live) co_return;
    id = live->id;
    for (auto it = live->slots.begin(); it != live->slots.end(); ++it) {
      if (it->track == Track::Ours) {
        *slot = std::move(*it);
        // The erase invalidates the iterator, so the loop must end here.
        live->slots.erase(it);
        break;
      }
    }
  }
  if (!*slot) {
    log::info(recorder_log_target,
              "session {}: microphone choice kept for the next recording (no microphone in this one)", id);
    co_return;
  }
  struct Back {
    std::shared_ptr<Recorder> r;
    std::string id;
    std::shared_ptr<std::optional<CaptureSlot>> slot;
    ~Back() {
      // Empty means there is nothing to return, for example while the job owns the slot.
      if (!*slot) return;
      {
        auto lk = r->lock_state();
        auto& live = r->state(lk).live;
        if (live && live->id == id) {
          live->slots.push_back(std::move(**slot));
          slot->reset();
          return;
        }
      }
      (*slot)->source->stop_capture();
      slot->reset();
    }
  };
  Back back{recorder, id, slot};
  auto rec = recorder;
  auto job = [rec, id, choice, slot]() {
    CaptureSlot s = std::move(**slot);
    // A moved-from optional still counts as full; the reset keeps `Back` from handing a hollow
    // slot to the session.
    slot->reset();
    return switch_microphone(id, choice, std::move(s), *rec);
  };
  auto task = recorder->runtime().run_blocking(std::move(job));
  // Putting the result into `slot` fills it again, and `Back` then hands it over or stops it as
  // the coroutine ends.
  CaptureSlot switched = co_await std::move(task);
  *slot = std::move(switched);
}

}  // namespace vornu
