/*
 * Ends a recording's capture and follows its upload while it is live. close_capture stops the
 * sources, sends each writer an end marker and waits until every reply function has been
 * destroyed, so a writer that drops its reply unanswered still counts as done. session_runner
 * turns upload statuses into session notices; for an abandoned upload it takes the live session
 * out of the recorder and closes it on the blocking pool. The recorder's state lock is not held
 * across a co_await.
 */
#include <algorithm>
#include <condition_variable>

#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"

namespace vornu {

namespace {

// Collects the writers' replies; done once every reply function is gone (answered or dropped).
struct ReplyCollector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WriterStats> got;
  // Raised before a reply is sent out and lowered when its token dies, both under `mutex`.
  std::size_t outstanding = 0;
};

// Held through a shared_ptr because std::function copies its target: copies of one reply share a
// token, so the count falls once, when the last copy goes.
struct ReplyToken {
  explicit ReplyToken(std::shared_ptr<ReplyCollector> collector) : c(std::move(collector)) {}
  ReplyToken(const ReplyToken&) = delete;
  ReplyToken& operator=(const ReplyToken&) = delete;
  std::shared_ptr<ReplyCollector> c;
  ~ReplyToken() {
    {
      std::lock_guard lk(c->mutex);
      --c->outstanding;
    }
    c->cv.notify_all();
  }
};

}  // namespace

std::vector<WriterStats> close_capture(LiveSession live, const Clock& clock) {
  for (auto& slot : live.slots) {
    slot.source->stop_capture();
    // Its thread has ended: what it left in the sink goes ahead of the end.
    if (slot.packet_sink) slot.packet_sink->flush();
  }
  // Taken after all sources have stopped, so one end time serves every writer.
  MonoTime stop_at = clock.monotonic_now();
  auto collector = std::make_shared<ReplyCollector>();
  for (auto& w : live.writers) {
    {
      std::lock_guard lk(collector->mutex);
      // Counted before the send, since a writer may answer and drop the reply at once, and the
      // unsigned count would then wrap below zero.
      ++collector->outstanding;
    }
    auto token = std::make_shared<ReplyToken>(collector);
    std::function<void(WriterStats)> reply = [collector, token](WriterStats s) {
      std::lock_guard lk(collector->mutex);
      collector->got.push_back(std::move(s));
    };
    // From here the reply alone holds the token, so a send that destroys it lowers the count right
    // away.
    token.reset();
    w.input.send(WriterEnd{std::move(reply), stop_at});
  }
  std::vector<WriterStats> results;
  {
    std::unique_lock lk(collector->mutex);
    collector->cv.wait(lk, [&] { return collector->outstanding == 0; });
    results = std::move(collector->got);
  }
  for (auto& w : live.writers)
    if (w.thread.joinable()) w.thread.join();
  std::stable_sort(results.begin(), results.end(),
                   [](const WriterStats& a, const WriterStats& b) { return a.track < b.track; });
  // The first result of each track counts. A track without one stays at 0, so 60.0 s of mic alone
  // gives a drift of 60.0.
  double mic = 0.0, theirs = 0.0;
  bool have_mic = false, have_theirs = false;
  for (auto& s : results) {
    if (s.track == Track::Ours && !have_mic) mic = s.seconds, have_mic = true;
    if (s.track == Track::Theirs && !have_theirs) theirs = s.seconds, have_theirs = true;
  }
  double drift = mic - theirs;
  if (log::enabled(log::Level::Info, recorder_log_target)) {
    std::string joined;
    for (auto& s : results) {
      if (!joined.empty()) joined += " | ";
      joined += fmt::format("{}: {}", track_word(s.track), s.text());
    }
    log::info(recorder_log_target, "session {}: stopped after {:.1f}s drift={:.3f}s | {}", live.id,
              seconds_between(live.started, stop_at), drift, joined);
  }
  return results;
}

rt::Task<void> session_runner(std::shared_ptr<Recorder> recorder, std::string id,
                              std::shared_ptr<SessionUploader> uploader, rt::WatchReceiver<UploadStatus> rx) {
  UploadStatus last = rx.borrow_and_update();
  // The first pass acts on the status already there; later ones wait for a change and end when
  // changed() yields false.
  for (bool first = true;; first = false) {
    if (!first) {
      if (!co_await rx.changed()) co_return;
      last = rx.borrow_and_update();
    }
    {
      auto lk = recorder->lock_state();
      auto& live = recorder->state(lk).live;
      if (!live || live->id != id) co_return;
    }
    if (!last.wait_reason) {
      auto lk = recorder->lock_state();
      auto& sessions = recorder->state(lk).sessions;
      if (auto it = sessions.find(id); it != sessions.end()) {
        auto& notice = it->second.notice;
        if (!last.silenced.empty()) {
          // Replaced chunks override whatever notice is shown; otherwise only the three upload
          // notices are cleared, so one about the microphone stays.
          notice = SessionNotice::chunks_replaced(last.silenced.size());
        } else if (notice && (notice->kind == SessionNotice::Kind::UploadFailing ||
                              notice->kind == SessionNotice::Kind::SignedOut ||
                              notice->kind == SessionNotice::Kind::ServerRefusing)) {
          notice.reset();
        }
      }
      recorder->notify_status(lk);
      continue;
    }
    const UploadError& e = *last.wait_reason;
    switch (e.kind) {
      case UploadError::Kind::Paused:
        recorder->set_session_notice(id, SessionNotice::upload_failing());
        break;
      case UploadError::Kind::SignedOut:
        recorder->set_session_notice(id, SessionNotice::signed_out());
        break;
      case UploadError::Kind::Refused:
        recorder->set_session_notice(id, SessionNotice::server_refusing(e.text));
        break;
      case UploadError::Kind::Abandoned: {
        std::optional<LiveSession> taken;
        {
          auto lk = recorder->lock_state();
          auto& live = recorder->state(lk).live;
          if (live && live->id == id) {
            // Taken under the lock, so nobody else who takes that lock can find and close the same
            // session.
            taken = std::move(live);
            live.reset();
          }
        }
        if (taken) {
          auto shared = std::make_shared<LiveSession>(std::move(*taken));
          auto clock = recorder->clock;
          try {
            auto job = [shared, clock] { return close_capture(std::move(*shared), *clock); };
            auto task = recorder->runtime().run_blocking(std::move(job));
            co_await std::move(task);
          } catch (const boost::system::system_error& ex) {
            // Cancellation leaves the runner here; other errors are dropped so that the failed
            // phase is still saved and published.
            if (ex.code() == boost::asio::error::operation_aborted) throw;
          } catch (...) {
          }
        }
        if (recorder->captions) recorder->captions->captions_close(id);
        {
          std::lock_guard lk(uploader->lock);
          uploader->state.record.phase = SessionPhase::Failed;
          uploader->state.record.error = "session is abandoned";
          save_session_state(*uploader, uploader->state.record);
        }
        recorder->publish_status(id, SessionState::failed(SessionFailure::superseded()));
        co_return;
      }
      case UploadError::Kind::SessionIs:
        co_await stop_session(recorder, id, std::nullopt, false);
        co_return;
    }
  }
}

}  // namespace vornu
