/*
 * Ends a live recording and hands its chunks to the upload. The ways to stop meet in stop_session,
 * which takes the live session out of the recorder's state under the lock, closes the capture,
 * settles how many chunks each track should have, gathers the speaker runs and spawns the upload.
 * The counts come from the closed writers, so the close has to finish before the upload starts.
 * The upload's result reaches the record and the published state later, from the spawned task.
 */
#include "core/recorder/stop.hpp"

#include <algorithm>
#include <limits>

#include "core/base/log.hpp"
#include "core/uploader/upload_driver.hpp"

namespace vornu {

using namespace std::chrono_literals;

// The first trigger stands when a session is stopped twice. The uploader's lock is held through
// the save, so what is written is the record just changed.
void persist_session(SessionUploader& uploader, StopTrigger trigger) {
  std::lock_guard lk(uploader.lock);
  SessionRecord& rec = uploader.state.record;
  if (!rec.stop_trigger) rec.stop_trigger = std::string(api::stop_trigger_text(trigger));
  save_session_state(uploader, rec);
}

namespace {

// The expected count of a track from the chunk numbers it holds: the highest number plus one,
// in 64 bits; a number whose count would not fit in 32 bits cannot be counted and is left out.
std::uint32_t count_from_numbers(const std::map<std::uint32_t, bool>& numbers) {
  // Numbers 0, 1 and 6 give 7, so missing chunks in between still count as expected. With 4 and
  // 4294967295 the higher one is passed over and the result is 5; an empty map gives 0.
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    std::uint64_t n = std::uint64_t(it->first) + 1;
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return 0;
}

std::vector<api::SpeakerRun> to_runs(const std::vector<SpeakerEvent>& events) {
  std::vector<api::SpeakerRun> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(api::SpeakerRun{e.name, e.start, e.end});
  return out;
}

// Takes its arguments by value: the task outlives the stop that spawned it, and references would
// dangle.
rt::Task<void> upload_after_stop(std::string id, std::shared_ptr<Recorder> recorder,
                                 std::shared_ptr<SessionUploader> uploader, std::map<Track, std::uint32_t> expected,
                                 api::SpeakerEventsAtStop events) {
  UploadResult result = co_await upload_session(id, recorder, uploader, std::move(expected), std::move(events));
  record_upload_result(*recorder, id, *uploader, result);
}

}  // namespace

// False when the id is not the live session. Without a trigger the stop is neither logged here nor
// recorded with a reason, as after a write failure.
rt::Task<bool> stop_session(std::shared_ptr<Recorder> recorder, std::string id, std::optional<StopTrigger> trigger,
                            bool clear_notice) {
  std::shared_ptr<SessionUploader> uploader;
  std::optional<LiveSession> live;
  {
    auto lk = recorder->lock_state();
    RecorderState& st = recorder->state(lk);
    if (!st.live || st.live->id != id) co_return false;
    auto it = st.sessions.find(id);
    if (it == st.sessions.end()) co_return false;
    uploader = it->second.uploader;
    // Moving the session out under the lock makes this caller its owner: a second stop of the same
    // id finds nothing live and returns false, so the capture is closed once. The lock is gone
    // before the first co_await.
    live = std::move(st.live);
    st.live.reset();
  }
  if (trigger) {
    log::info(recorder_log_target, "session {}: stop ({})", id, api::stop_trigger_text(*trigger));
    persist_session(*uploader, *trigger);
  }
  // Taken out first because the session itself moves into the closing job below, while the
  // reader's state is needed after it.
  std::optional<speaker_tags::SpeakerReaderHandle> tags = std::move(live->speaker_tags);
  live->speaker_tags.reset();
  // The reader is told to stop before the capture closes, with the session's length as its end,
  // and its reply is awaited further down, so it can finish while the writers do.
  std::optional<rt::OneshotReceiver<std::vector<SpeakerEvent>>> finish;  // none: not sent
  if (tags)
    finish = speaker_tags::request_reader_stop(
        *tags, std::max(0.0, seconds_between(live->started, recorder->clock->monotonic_now())));

  std::vector<WriterStats> results;
  bool closed_normally = true;
  try {
    auto shared = std::make_shared<LiveSession>(std::move(*live));
    auto clock = recorder->clock;
    auto job = [shared, clock] { return close_capture(std::move(*shared), *clock); };
    // The close joins threads, so it runs as a blocking job and does not hold up the thread this
    // coroutine runs on.
    auto task = recorder->runtime().run_blocking(std::move(job));
    results = co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    // A cancelled wait is passed on to the caller. Other errors count as an abnormal close, and
    // the stop goes on with the counts from the record.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    closed_normally = false;
  } catch (...) {
    closed_normally = false;
  }

  std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_done;
  if (recorder->captions) captions_done = recorder->captions->captions_close(id);
  if (clear_notice) recorder->set_session_notice(id, std::nullopt);

  // Both tracks start at 0, so one without a writer is still reported, as 0 chunks.
  std::map<Track, std::uint32_t> expected{{Track::Ours, 0}, {Track::Theirs, 0}};
  if (closed_normally) {
    for (Track t : all_tracks) {
      for (auto& s : results)
        if (s.track == t) {
          expected[t] = s.expected_chunks;
          break;
        }
    }
  } else {
    // The writers' counts are lost with the close; the record knows every chunk they handed over.
    std::lock_guard lk(uploader->lock);
    for (Track t : all_tracks)
      if (auto c = uploader->state.record.chunks.find(track_word(t)); c != uploader->state.record.chunks.end())
        expected[t] = count_from_numbers(c->second);
    log::warn(recorder_log_target, "session {}: capture close ended abnormally; counts from the record ours={} theirs={}",
              id, expected[Track::Ours], expected[Track::Theirs]);
  }
  // Added in 64 bits: 2147483648 on each track would wrap to 0 in 32 and look like a recording
  // without audio.
  std::uint64_t sum = std::uint64_t(expected[Track::Ours]) + expected[Track::Theirs];
  // Nothing to upload: the session ends as failed here, without waiting for the reader or the
  // captions. The result is still true, since the live session was stopped.
  if (sum == 0) {
    {
      std::lock_guard lk(uploader->lock);
      uploader->state.record.phase = SessionPhase::Failed;
      uploader->state.record.error = "no audio captured";
      save_session_state(*uploader, uploader->state.record);
    }
    recorder->publish_status(id, SessionState::failed(SessionFailure::no_audio_captured()));
    co_return true;
  }
  recorder->publish_status(id, SessionState::uploading());

  api::SpeakerEventsAtStop events;
  if (tags) {
    std::vector<SpeakerEvent> runs;
    bool have = false;
    if (finish) {
      auto receive = finish->receive();
      auto limit = std::chrono::duration_cast<rt::Duration>(reader_reply_wait);
      auto got = co_await rt::with_timeout(limit, std::move(receive));
      // Both the wait and the reply must hold a value; otherwise the runs come from the shared
      // state below.
      if (got && *got) {
        runs = std::move(**got);
        have = true;
      } else {
        log::warn(recorder_log_target, "session {}: speaker tags: the reader did not stop in time; using its last runs",
                  id);
      }
    }
    // A reader already gone is taken as it last stood, without a word.
    if (!have) runs = speaker_tags::session_state_snapshot(*tags->shared);
    log::info(recorder_log_target, "session {}: speaker tags: {}", id,
              speaker_tags::speaker_stats_line(speaker_tags::speaker_reader_snapshot(*tags->shared)));
    // The setting is read again: turned off during the recording, it withdraws the events even if
    // runs were collected. A session that had no reader keeps the default value instead, which is
    // not a withdrawal.
    if (recorder->prefs && recorder->prefs->speaker_tags_enabled()) {
      log::info(recorder_log_target, "session {}: finish: speakerEvents={}", id, runs.size());
      events = api::SpeakerEventsRuns{to_runs(runs)};
    } else {
      log::info(recorder_log_target, "session {}: speaker tags: setting turned off during the recording, events withdrawn",
                id);
      events = api::SpeakerEventsWithdrawn{};
    }
    tags.reset();
  }
  // The outcome is ignored: after at most five seconds the upload starts whether or not the
  // captions have closed.
  if (captions_done) {
    auto receive = captions_done->receive();
    auto limit = std::chrono::duration_cast<rt::Duration>(captions_close_wait);
    co_await rt::with_timeout(limit, std::move(receive));
  }
  recorder->runtime().spawn(fmt::format("upload after stop {}", id),
                            upload_after_stop(id, recorder, uploader, std::move(expected), std::move(events)));
  co_return true;
}

// The id is copied and the lock released before the stop. If another session has become live by
// then, stop_session sees that the id differs and leaves it alone.
rt::Task<void> stop_current_session(std::shared_ptr<Recorder> recorder, StopTrigger trigger) {
  std::string id;
  {
    auto lk = recorder->lock_state();
    auto& live = recorder->state(lk).live;
    if (!live) co_return;
    id = live->id;
  }
  co_await stop_session(recorder, id, trigger, true);
}

rt::Task<void> stop_recording(std::shared_ptr<Recorder> recorder) {
  co_await stop_current_session(std::move(recorder), StopTrigger::Manual);
}

// A session can have an entry in the Recording state without being live yet. This looks every 100
// ms, for about ten seconds, until it is live and can be stopped; it gives false at once when
// there is no such entry or its state is another.
rt::Task<bool> stop_session_by_id(std::shared_ptr<Recorder> recorder, std::string id, StopTrigger trigger) {
  auto deadline = std::chrono::steady_clock::now() + stop_wait_limit;
  for (;;) {
    {
      auto lk = recorder->lock_state();
      RecorderState& st = recorder->state(lk);
      bool is_live = st.live && st.live->id == id;
      if (!is_live) {
        auto it = st.sessions.find(id);
        if (it == st.sessions.end() || it->second.state.kind != SessionState::Kind::Recording) co_return false;
      }
      if (is_live) {
        // stop_session takes the same lock, and lk would otherwise stay held until it had
        // finished.
        lk.unlock();
        co_return co_await stop_session(recorder, id, trigger, true);
      }
    }
    // Checked after the look at the state, so at least one look is made.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await rt::sleep_for(stop_poll);
  }
}

// The notice is set before the stop, and passing false for clear_notice keeps it there afterwards,
// so the reason stays visible.
rt::Task<void> stop_after_write_failure(std::string id, std::string text, std::shared_ptr<Recorder> recorder) {
  recorder->set_session_notice(id, SessionNotice::disk_failed(std::move(text)));
  co_await stop_session(recorder, id, std::nullopt, false);
}

void record_upload_result(Recorder& recorder, const std::string& id, SessionUploader& uploader,
                          const UploadResult& result) {
  if (result) {
    recorder.publish_status(id, SessionState::done(*result));
    return;
  }
  const SessionFailure& f = result.error();
  bool retried = is_retried_kind(f.kind);
  log::warn(recorder_log_target, "session {}: failed: {}{}", id, session_failure_fmt(f),
            retried ? " (tried again on the next resume)" : "");
  {
    std::lock_guard lk(uploader.lock);
    // A kind that is retried keeps its phase, so the record is not marked as failed for good; the
    // error text is saved in both cases. The lock ends before the state is published.
    if (!retried) uploader.state.record.phase = SessionPhase::Failed;
    uploader.state.record.error = session_failure_fmt(f);
    save_session_state(uploader, uploader.state.record);
  }
  recorder.publish_status(id, SessionState::failed(f));
}

}  // namespace vornu
