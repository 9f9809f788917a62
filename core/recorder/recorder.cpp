/*
 * Holds the table of recording sessions and turns it into status snapshots for subscribers.
 * Changes to an entry are made under the state lock and published before it is released, so
 * snapshots leave in the order of the changes. Levels, mute flags and the silence watch live in
 * separate cells with their own locks or atomics, which keeps the capture side off the state lock.
 * The free functions at the end read or change those cells, and the mute and silence calls first
 * check that a session is recording.
 */
#include "core/recorder/recorder.hpp"

#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"

namespace vornu {

using namespace std::chrono_literals;

double seconds_between(MonoTime from, MonoTime to) {
  if (to <= from) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

Recorder::Recorder(RecorderServices s, RecorderConfig c)
    : config(std::move(c)),
      api(std::move(s.api)),
      store(std::move(s.store)),
      platform(std::move(s.platform)),
      prefs(std::move(s.prefs)),
      app_config(std::move(s.app_config)),
      clock(s.clock ? std::move(s.clock) : std::make_shared<SystemClock>()),
      captions(std::move(s.captions)),
      runtime_(s.runtime) {
  // The cells start at the same floor that take_shown_levels resets them to; a default of 0 would
  // show as a very loud peak.
  mic_peak_db->value = -90.0f;
  theirs_peak_db->value = -90.0f;
  // An empty lock is enough here, as no other thread can reach the object during construction.
  // build_status takes the lock as a reminder to callers and does not check it.
  std::unique_lock<std::mutex> none;
  status_tx_ = rt::WatchSender<RecorderStatus>(build_status(none));
}

std::shared_ptr<Recorder> Recorder::create(RecorderServices services, RecorderConfig config) {
  // The constructor is private, so make_shared cannot be used. Shared ownership is needed for
  // shared_from_this in writer_failed.
  return std::shared_ptr<Recorder>(new Recorder(std::move(services), std::move(config)));
}

std::unique_lock<std::mutex> Recorder::lock_state() const { return std::unique_lock(mutex_); }

SessionSummary session_summary(const SessionEntry& e) {
  SessionSummary s{e.id, e.meeting_id, e.state, e.started_at, e.notice, e.resumed, 0, 0};
  if (e.uploader) {
    UploadStatus u = upload_status_of(*e.uploader);
    s.chunks = u.chunks;
    s.uploaded = u.uploaded;
  }
  return s;
}

RecorderStatus Recorder::build_status(const std::unique_lock<std::mutex>&) const {
  RecorderStatus out;
  const RecorderState& st = state_;
  if (st.current) {
    if (auto it = st.sessions.find(*st.current); it != st.sessions.end()) out.current = session_summary(it->second);
  }
  out.sessions.reserve(4);
  for (const auto& [id, entry] : st.sessions) {
    if (st.current && id == *st.current) continue;
    out.sessions.push_back(session_summary(entry));
  }
  out.last_start_failure = st.last_start_failure;
  // A session still being started counts as recording, before `live` is filled.
  out.recording = st.starting || st.live.has_value();
  for (const auto& [id, entry] : st.sessions) {
    auto k = entry.state.kind;
    if (k == SessionState::Kind::Uploading || k == SessionState::Kind::Processing) {
      out.finishing = true;
      break;
    }
  }
  // Unlike `finishing`, this includes a session that is still recording while its chunks wait in
  // the queue.
  for (const auto& [id, entry] : st.sessions) {
    if (!entry.state.busy() || !entry.uploader) continue;
    if (upload_status_of(*entry.uploader).queued > 0) {
      out.sending = true;
      break;
    }
  }
  out.resuming = st.resuming > 0;
  return out;
}

void Recorder::notify_status(const std::unique_lock<std::mutex>& held) { status_tx_.send(build_status(held)); }

void Recorder::publish_status(const std::string& session_id, SessionState new_state) {
  auto lk = lock_state();
  auto it = state_.sessions.find(session_id);
  if (it == state_.sessions.end()) return;
  // A Done state without a meeting id keeps the id the entry already had.
  if (new_state.kind == SessionState::Kind::Done && new_state.meeting_id) it->second.meeting_id = new_state.meeting_id;
  it->second.state = std::move(new_state);
  notify_status(lk);
}

void Recorder::publish_status(const std::string& session_id, UploadPhase phase) {
  publish_status(session_id, phase == UploadPhase::Uploading ? SessionState::uploading() : SessionState::processing());
}

bool Recorder::keep_originals() const { return prefs && prefs->keep_originals(); }

void Recorder::set_session_notice(const std::string& session_id, std::optional<SessionNotice> notice) {
  auto lk = lock_state();
  auto it = state_.sessions.find(session_id);
  // Setting an equal notice again sends no snapshot.
  if (it == state_.sessions.end() || it->second.notice == notice) return;
  it->second.notice = std::move(notice);
  notify_status(lk);
}

void Recorder::writer_failed(const std::string& session_id, Track, const std::string& text) {
  if (!runtime_) return;
  runtime_->spawn(fmt::format("stop after write failure {}", session_id),
                  stop_after_write_failure(session_id, text, shared_from_this()));
}

RecorderStatus recorder_status(Recorder& r) {
  auto lk = r.lock_state();
  return r.build_status(lk);
}

std::uint32_t recorder_busy(Recorder& r) {
  RecorderStatus s = recorder_status(r);
  // One byte per flag: recording and sending together give 1 + 65536 = 65537.
  return std::uint32_t(s.recording) | std::uint32_t(s.finishing) << 8 | std::uint32_t(s.sending) << 16 |
         std::uint32_t(s.resuming) << 24;
}

std::optional<std::string> recording_session_id(Recorder& r) {
  auto lk = r.lock_state();
  RecorderState& st = r.state(lk);
  if (!st.current) return std::nullopt;
  auto it = st.sessions.find(*st.current);
  // `current` alone is not proof of recording: the entry may have moved on to Uploading or a later
  // state.
  if (it == st.sessions.end() || it->second.state.kind != SessionState::Kind::Recording) return std::nullopt;
  return st.current;
}

std::pair<float, float> take_shown_levels(Recorder& r) {
  std::lock_guard lk(r.shown_levels->mutex);
  ShownLevels& s = r.shown_levels->value;
  MonoTime now = r.clock->monotonic_now();
  // Reading the peaks resets them, so a second caller within 900 ms gets the stored pair instead
  // of an empty -90. A clock reading earlier than the last one leads to a fresh take.
  if (s.taken_at && now >= *s.taken_at && now - *s.taken_at < 900ms) return {s.mic, s.theirs};
  {
    std::lock_guard m(r.mic_peak_db->mutex);
    s.mic = r.mic_peak_db->value;
    r.mic_peak_db->value = -90.0f;
  }
  {
    std::lock_guard t(r.theirs_peak_db->mutex);
    s.theirs = r.theirs_peak_db->value;
    r.theirs_peak_db->value = -90.0f;
  }
  s.taken_at = now;
  return {s.mic, s.theirs};
}

bool set_muted(Recorder& r, bool muted) {
  auto id = recording_session_id(r);
  if (!id) return false;
  // The exchange returns the old value, so repeating the same setting neither logs nor discards
  // the level windows gathered so far.
  bool was = r.mic_muted->exchange(muted);
  if (was != muted) {
    log::info(recorder_log_target, "session {}: microphone {}", *id, muted ? "muted" : "unmuted");
    std::lock_guard lk(r.mic_levels->mutex);
    reset_level_windows(r.mic_levels->value);
  }
  return muted;
}

bool set_theirs_muted(Recorder& r, bool muted) {
  auto id = recording_session_id(r);
  if (!id) return false;
  // With the microphone as the only source the request is refused, and the mute flag stays
  // untouched.
  if (r.mic_only.load()) {
    log::info(recorder_log_target, "session {}: computer audio mute refused (mic only)", *id);
    return false;
  }
  bool was = r.theirs_muted->exchange(muted);
  if (was != muted) {
    log::info(recorder_log_target, "session {}: computer audio {}", *id, muted ? "muted" : "unmuted");
    std::lock_guard lk(r.theirs_levels->mutex);
    reset_level_windows(r.theirs_levels->value);
  }
  return muted;
}

bool mic_level_tick(Recorder& r) {
  auto id = recording_session_id(r);
  if (!id) return false;
  bool muted = r.mic_muted->load();
  std::optional<SilenceEvent> ev;
  bool raised;
  {
    // The timer is updated and its flag read under one lock, so both belong to the same moment;
    // logging waits until the lock is released.
    std::lock_guard lk(r.silence_watch->mutex);
    ev = silence_timer_update(r.silence_watch->value, muted, r.clock->monotonic_now());
    raised = r.silence_watch->value.warning_raised;
  }
  if (ev) log_silence_warning(*id, *ev);
  // A muted microphone is expected to be silent, so a raised warning is not reported while muted.
  return !muted && raised;
}

}  // namespace vornu
