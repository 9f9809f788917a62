/*
 * Connects a track's chunk writer to the session's uploader. The callback built here queues each
 * finished chunk, then refreshes the speaker runs kept in the session record. Both steps change
 * the uploader's state under its own lock and save the record before letting go of it.
 */
#include "core/recorder/chunk_callbacks.hpp"

#include <algorithm>

#include "core/uploader/upload_loop.hpp"

namespace vornu {

void enqueue_chunk(const std::shared_ptr<SessionUploader>& uploader, Track track, std::uint32_t index) {
  {
    std::lock_guard lk(uploader->lock);
    UploaderState& st = uploader->state;
    // A non-zero mark ends the call. A queued chunk is marked 0, so the queue itself has to be
    // searched as well.
    if (auto t = st.record.chunks.find(track_word(track)); t != st.record.chunks.end()) {
      if (auto c = t->second.find(index); c != t->second.end() && c->second) return;
    }
    ChunkRef ref{track, index};
    if (std::find(st.queue.begin(), st.queue.end(), ref) != st.queue.end()) return;
    session_mark_chunk(st.record, track, index, 0);
    st.queue.push_back(ref);
    save_session_state(*uploader, st.record);
    publish_upload_status(*uploader);
  }
  uploader_kick(uploader);
}

void update_speaker_events(SessionUploader& uploader, const std::vector<SpeakerEvent>& runs) {
  std::lock_guard lk(uploader.lock);
  UploaderState& st = uploader.state;
  if (st.record.phase != SessionPhase::Recording) return;
  if (st.wait_reason && st.wait_reason->kind == UploadError::Kind::Abandoned) return;
  if (runs.empty()) {
    if (!st.record.speaker_events) return;
    st.record.speaker_events.reset();
  } else {
    if (st.record.speaker_events && *st.record.speaker_events == runs) return;
    st.record.speaker_events = runs;
  }
  save_session_state(uploader, st.record);
}

ChunkWrittenFn make_chunk_callback(ChunkCallbackState state) {
  return [state = std::move(state)](std::uint32_t index, const std::filesystem::path&) {
    enqueue_chunk(state.uploader, state.track, index);
    if (!state.runs) return;
    // With tags switched off the list stays empty, and an empty list makes update_speaker_events
    // clear runs stored earlier.
    std::vector<SpeakerEvent> runs;
    if (state.prefs && state.prefs->speaker_tags_enabled()) runs = speaker_tags::session_state_snapshot(*state.runs);
    update_speaker_events(*state.uploader, runs);
  };
}

}  // namespace vornu
