#pragma once
// What the recorder uses of live captions. They are optional: without them a recording has no
// captions at all.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/recorder/chunk_writer.hpp"
#include "core/base/track.hpp"
#include "core/runtime/oneshot.hpp"

namespace vornu::captions {
struct CaptionHub;
}

namespace vornu {

// Names the dominant speaker of a span of the recording (seconds from its start).
using SpeakerLookup = std::function<std::optional<std::string>(double start, double end)>;

struct CaptionsClosed {};

class RecordingCaptions {
 public:
  virtual ~RecordingCaptions() = default;
  // The caption hub behind these, which the page's caption commands read; none for a stand-in.
  virtual std::shared_ptr<captions::CaptionHub> hub() const { return nullptr; }
  // The session's caption entry for the recorded tracks, created when absent. `speakers` is
  // empty when the session has no speaker-tags reader.
  virtual void caption_entry_get_or_create(const std::string& session_id, std::span<const Track> tracks,
                                           SpeakerLookup speakers) = 0;
  // The sink that the track's chunk writer calls on the writer thread with its converted
  // samples. It must never block: it takes only short locks and queues frames for the socket.
  // Empty when the session has no caption entry.
  virtual CaptionAudioSink caption_audio_sink(const std::string& session_id, Track track) = 0;
  // Applies the user's captions setting to the session, starting its sockets when on.
  virtual void captions_open(const std::string& session_id) = 0;
  // Removes the session's entry (a start that did not go live).
  virtual void captions_discard(const std::string& session_id) = 0;
  // Takes the entry out and starts its closing task; the receiver completes (or is dropped)
  // when that task ends. None when no closing task was started.
  virtual std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_close(const std::string& session_id) = 0;
};

}  // namespace vornu
