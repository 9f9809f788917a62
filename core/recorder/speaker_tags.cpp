#include "core/recorder/speaker_tags.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/speaker_tags_start.hpp"

namespace vornu {

void SpeakerCommands::send(SpeakerFinish command) {
  {
    std::lock_guard lk(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(command));
  }
  cv_.notify_all();
}

void SpeakerCommands::close_sender() {
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SpeakerCommands::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

std::optional<SpeakerFinish> SpeakerCommands::receive_for(std::chrono::nanoseconds limit) {
  std::unique_lock lk(mutex_);
  cv_.wait_for(lk, limit, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  SpeakerFinish f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

std::vector<SpeakerEvent> speaker_runs_snapshot(SpeakerRuns& runs) {
  std::lock_guard lk(runs.mutex);
  return runs.runs;
}

std::optional<SpeakerTagsControl> start_speaker_tags(Recorder& r, const std::string& session_id, MonoTime start) {
  if (!r.prefs || !r.prefs->speaker_tags_enabled()) {
    log::info(recorder_log_target, "session {}: speaker tags: off (setting)", session_id);
    return std::nullopt;
  }
  if (!r.speaker_tags || !r.speaker_tags->reader_available()) {
    log::info(recorder_log_target, "session {}: speaker tags: not available on this platform", session_id);
    return std::nullopt;
  }
  SpeakerTagsControl control;
  control.runs = std::make_shared<SpeakerRuns>();
  control.sender = std::make_shared<SpeakerCommands>();
  auto prefs = r.prefs;
  auto clock = r.clock;
  SpeakerReaderArgs args;
  args.recording_clock = [clock, start] { return seconds_between(start, clock->monotonic_now()); };
  args.enabled = [prefs] { return prefs->speaker_tags_enabled(); };
  args.debug = [prefs] { return prefs->speaker_tags_debug(); };
  args.settings = r.config.speaker_tags;
  args.lag_sec = prefs->speaker_tags_lag_sec();
  args.commands = control.sender;
  args.runs = control.runs;
  if (auto started = r.speaker_tags->start_reader(std::move(args)); !started) {
    log::warn(recorder_log_target, "session {}: speaker tags: cannot start the reader: {}", session_id,
              started.error());
    return std::nullopt;
  }
  log::info(recorder_log_target, "session {}: speaker tags: reading the meeting app", session_id);
  return control;
}

}  // namespace vornu
