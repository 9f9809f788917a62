#pragma once
// What the recorder uses of the speaker-tags reader: a starter that the platform may offer,
// the runs the reader shares, and its finish command.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/oneshot.hpp"
#include "core/store/session_record.hpp"

namespace vornu {

// The runs the reader collects, and its statistics line, under the reader's own lock.
struct SpeakerRuns {
  std::mutex mutex;
  std::vector<SpeakerEvent> runs;
  // "ticks=… read=… named=… runs=… …", kept current by the reader.
  std::string stats_line;
};

// Ends the reader: it answers with its final runs, taking `at` as the end of the recording.
struct SpeakerFinish {
  double at = 0.0;
  rt::OneshotSender<std::vector<SpeakerEvent>> reply;
};

// The reader's unbounded command channel; closed once every sender is gone.
class SpeakerCommands {
 public:
  void send(SpeakerFinish command);
  void close_sender();
  // Blocks up to `limit`; none on time-out or when closed and empty.
  std::optional<SpeakerFinish> receive_for(std::chrono::nanoseconds limit);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SpeakerFinish> queue_;
  bool closed_ = false;
};

struct SpeakerTagsSettings {
  double first = 5.0;
  double second = 5.0;
  std::chrono::duration<double> tick{0.5};
  std::chrono::duration<double> rest{0.1};
  std::chrono::duration<double> budget{0.03};
};

// Everything the reader thread is given.
struct SpeakerReaderArgs {
  std::function<double()> recording_clock;
  std::function<bool()> enabled;
  std::function<bool()> debug;
  SpeakerTagsSettings settings;
  double lag_sec = 0.0;
  std::shared_ptr<SpeakerCommands> commands;
  std::shared_ptr<SpeakerRuns> runs;
};

// The platform's reader of meeting windows. Absent on platforms without one.
class SpeakerTagsStarter {
 public:
  virtual ~SpeakerTagsStarter() = default;
  // Whether the platform can open a reader now (the capture layer's opener).
  virtual bool reader_available() = 0;
  // Starts the detached thread "vornu-speaker-tags"; the error is the system's text.
  virtual std::expected<void, std::string> start_reader(SpeakerReaderArgs args) = 0;
};

// What the live session keeps of its reader.
struct SpeakerTagsControl {
  std::shared_ptr<SpeakerRuns> runs;
  std::shared_ptr<std::mutex> sender_lock = std::make_shared<std::mutex>();
  std::shared_ptr<SpeakerCommands> sender;  // taken out by the finish request
};

std::vector<SpeakerEvent> speaker_runs_snapshot(SpeakerRuns& runs);

}  // namespace vornu
