#pragma once
// What a track's chunk writer does with every chunk it has written and verified: the chunk
// goes to the session's uploader at once, and the record keeps the latest speaker runs.
#include <memory>
#include <vector>

#include "core/settings/settings_interfaces.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/speaker_tags/speaker_runs.hpp"
#include "core/uploader/session_uploader.hpp"

namespace vornu {

struct ChunkCallbackState {
  std::shared_ptr<SessionUploader> uploader;
  std::shared_ptr<RecorderPrefs> prefs;
  std::shared_ptr<speaker_tags::SpeakerReaderShared> runs;  // none without a reader
  Track track = Track::Ours;
};

ChunkWrittenFn make_chunk_callback(ChunkCallbackState state);

// Queues the chunk for upload unless it is sent or queued already.
void enqueue_chunk(const std::shared_ptr<SessionUploader>& uploader, Track track, std::uint32_t index);
// Stores the runs in the record and saves it when they changed.
void update_speaker_events(SessionUploader& uploader, const std::vector<SpeakerEvent>& runs);

}  // namespace vornu
