/*
 * Translates the recorder's state into the smaller forms the background tasks work with.
 * follow_recorder fills in the first status and the change source of a ProcessedNotice, so it has
 * to run before that struct is handed to its task. Both the first status and later ones go through
 * followed_status, which keeps them comparable.
 */
#include "core/background/recorder_follow.hpp"

#include "core/uploader/upload_loop.hpp"

namespace vornu::background {

RecorderActivity recorder_activity(const RecorderStatus& status, const FailureText& text) {
  RecorderActivity a;
  // Without a current session the activity stays Idle, the default.
  if (!status.current) return a;
  const SessionState& s = status.current->state;
  switch (s.kind) {
    case SessionState::Kind::Recording: a.kind = RecorderActivity::Kind::Recording; break;
    case SessionState::Kind::Uploading: a.kind = RecorderActivity::Kind::Uploading; break;
    case SessionState::Kind::Processing: a.kind = RecorderActivity::Kind::Processing; break;
    case SessionState::Kind::Done:
      a.kind = RecorderActivity::Kind::Done;
      a.meeting_id = s.meeting_id;
      break;
    case SessionState::Kind::Failed:
      a.kind = RecorderActivity::Kind::Failed;
      // With no failure or no text function both texts stay empty, and two such failures compare
      // equal.
      if (s.failure && text) {
        a.failure_en = text(*s.failure, true);
        a.failure_ja = text(*s.failure, false);
      }
      break;
  }
  return a;
}

FollowedStatus followed_status(const RecorderStatus& status, const FailureText& text) {
  FollowedStatus f;
  f.activity = recorder_activity(status, text);
  if (status.current && status.current->state.kind == SessionState::Kind::Recording)
    f.recording_meeting_id = status.current->meeting_id;
  // Taken from the flags and not from the activity, so a session that is Done is not idle while
  // one of them is still set.
  f.idle = !status.recording && !status.finishing && !status.sending && !status.resuming;
  return f;
}

void follow_recorder(ProcessedNotice& deps, const std::shared_ptr<Recorder>& recorder, FailureText text) {
  // Shared because std::function needs a copyable target; its copies then read from one and the
  // same receiver.
  auto rx = std::make_shared<rt::WatchReceiver<RecorderStatus>>(recorder->subscribe_status());
  deps.initial = followed_status(rx->borrow_and_update(), text);
  // The coroutine reads rx and text from the closure, so the function object must outlive any call
  // still being awaited.
  deps.next_change = [rx, text]() -> boost::asio::awaitable<std::optional<FollowedStatus>> {
    if (!co_await rx->changed()) co_return std::nullopt;
    co_return followed_status(rx->borrow(), text);
  };
}

RecoveryCounts count_outcomes(const std::vector<std::pair<std::string, SessionOutcome>>& outcomes) {
  RecoveryCounts c;
  // Counts all outcomes, so done and failed need not add up to it: two Done, one Kept for good and
  // two Kept for a retry give 5 entries, 2 done and 1 failed.
  c.entries = outcomes.size();
  for (const auto& [id, o] : outcomes) {
    if (o.kind == SessionOutcome::Kind::Done) ++c.done;
    else if (o.kind == SessionOutcome::Kind::Kept && o.failure && !is_retried_kind(o.failure->kind)) ++c.failed;
  }
  return c;
}

void wake_waiting_uploads(Recorder& recorder) {
  std::vector<std::shared_ptr<SessionUploader>> uploaders;
  {
    auto lock = recorder.lock_state();
    for (auto& [id, entry] : recorder.state(lock).sessions)
      if (entry.state.busy() && entry.uploader) uploaders.push_back(entry.uploader);
  }
  resume_paused_uploads(uploaders);
}

}  // namespace vornu::background
