#pragma once
// The capture sources of a session: opening one per recorded track, reopening them after the
// computer resumed, and switching the microphone while recording.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/recorder/recorder.hpp"

namespace vornu {

struct SourceRequest {
  Track track = Track::Ours;
  WriterSender writer;
};

struct OpenedSources {
  std::vector<CaptureSlot> slots;
  std::map<Track, SourceInfo> starts;
  std::map<Track, CaptureError> errors;
};

struct OpenSourcesArgs {
  std::string session_id;
  std::vector<SourceRequest> requests;
  DeviceChoice mic_device;
  SystemAudioTarget target;
  bool tour = false;
};

// Blocking: runs on the blocking pool. A failing track never keeps the other from opening.
OpenedSources open_sources(Recorder& recorder, OpenSourcesArgs args);

// The track's capture error text, or "-".
std::string track_error_text(const OpenedSources& opened, Track track);
// ", fell back to all ({})" or nothing.
std::string fallback_suffix(std::optional<FallbackReason> reason);
// "all", "meeting-app" or "output".
std::string_view system_audio_label(const SystemAudioTarget& target);

// Blocking: stops and starts every slot again with its own sinks.
std::vector<CaptureSlot> reopen_sources(std::vector<CaptureSlot> slots, const std::string& session_id,
                                        Recorder& recorder);
// Blocking: restarts the microphone slot on `choice`.
CaptureSlot switch_microphone(const std::string& session_id, DeviceChoice choice, CaptureSlot slot,
                              Recorder& recorder);

// The wake handling of the shell: reopens the running session's sources on the blocking pool.
// The session stays live meanwhile (starts are refused and a stop finds it); when it was
// stopped before the sources come back, they are stopped, never left capturing.
rt::Task<void> reopen_live_sources(std::shared_ptr<Recorder> recorder);

// A microphone chosen while recording; switches are serialised from start to end.
rt::Task<void> switch_live_microphone(std::shared_ptr<Recorder> recorder, DeviceChoice choice);

}  // namespace vornu
