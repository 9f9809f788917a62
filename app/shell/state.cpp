/*
 * Gives the shell its narrow view of the recorder and swaps the caption forwarding task. The link
 * shares ownership of the recorder, so the recorder lives at least as long as the link. Waiting
 * for a quit follows the recorder's status channel, while the shutdown path takes the live session
 * out under the state lock and finishes it after the lock is released.
 */
#include "app/shell/state.hpp"

#include "core/base/log.hpp"
#include "core/captions/recorder_link.hpp"
#include "core/recorder/chunk_callbacks.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/stop.hpp"

namespace vornu::state {
namespace {

// Flag 0 clear and nothing recording or uploading; a session processing on the server does
// not count.
bool settled(const RecorderStatus& s) {
  if (s.recording) return false;
  auto holds = [](const SessionSummary& x) {
    return x.state.kind == SessionState::Kind::Recording || x.state.kind == SessionState::Kind::Uploading;
  };
  // The current session and the session list are tested separately, so an upload still listed
  // keeps this false after the current session is gone.
  if (s.current && holds(*s.current)) return false;
  for (const auto& x : s.sessions)
    if (holds(x)) return false;
  return true;
}

class CoreRecorderLink final : public RecorderLink {
 public:
  explicit CoreRecorderLink(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}

  std::uint32_t busy_flags() override { return recorder_busy(*r_); }
  std::optional<std::string> recording_session_id() override { return vornu::recording_session_id(*r_); }
  rt::Task<void> stop_current_session(api::StopTrigger trigger) override {
    // The qualified name is needed: inside the class, the plain name would find this member
    // instead of the free function.
    auto stop = vornu::stop_current_session(r_, trigger);
    co_await std::move(stop);
  }
  rt::Task<bool> wait_recording_and_upload_done() override {
    auto rx = r_->subscribe_status();
    for (;;) {
      if (settled(rx.borrow_and_update())) co_return true;
      auto change = rx.changed();
      // When the channel closes, the last status is tested once more, so a final change to settled
      // still gives true.
      if (!co_await std::move(change)) co_return settled(rx.borrow());
    }
  }
  bool has_captions() override { return r_->captions != nullptr; }
  rt::Task<void> captions_close_for_quit() override {
    co_await captions::recorder_captions_close_for_quit(r_->captions);
  }
  void close_for_shutdown() override {
    std::optional<LiveSession> live;
    std::shared_ptr<SessionUploader> uploader;
    {
      auto lk = r_->lock_state();
      auto& st = r_->state(lk);
      // Taking the session out under the lock means a second call finds none and returns early.
      live = std::exchange(st.live, std::nullopt);
      if (live) {
        if (auto it = st.sessions.find(live->id); it != st.sessions.end()) uploader = it->second.uploader;
      }
    }
    if (!live) return;
    // Copied because `live` is moved into close_capture, while the captions and the log still need
    // the id.
    const std::string id = live->id;
    if (uploader) persist_session(*uploader, api::StopTrigger::Quit);
    if (live->speaker_tags) {
      if (uploader) {
        // With speaker tags switched off, the uploader is handed an empty list. The snapshot must
        // come before the reset below, which drops the tags it reads from.
        std::vector<SpeakerEvent> runs;
        if (r_->prefs && r_->prefs->speaker_tags_enabled())
          runs = speaker_tags::session_state_snapshot(*live->speaker_tags->shared);
        update_speaker_events(*uploader, runs);
      }
      live->speaker_tags.reset();  // the reader ends once its stop channel closes
    }
    close_capture(std::move(*live), *r_->clock);
    if (r_->captions) (void)r_->captions->captions_close(id);
    log::info(recorder_log_target, "session {}: closed for shutdown", id);
  }

 private:
  std::shared_ptr<Recorder> r_;
};

}  // namespace

std::shared_ptr<RecorderLink> make_recorder_link(std::shared_ptr<Recorder> recorder) {
  return std::make_shared<CoreRecorderLink>(std::move(recorder));
}

void AppState::set_caption_forwarding(std::optional<rt::TaskHandle> handle) {
  std::optional<rt::TaskHandle> previous;
  {
    std::lock_guard lock(caption_forwarding_mutex);
    previous = std::exchange(caption_forwarding, std::move(handle));
  }
  // Cancelled after the mutex is released, so the cancelled task's work never runs under it. An
  // empty handle is skipped.
  if (previous && *previous) previous->cancel();
}

}  // namespace vornu::state
