#pragma once
// The recorder: the one shared object of recording sessions, its state under one lock and the
// status snapshot it publishes on every change.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/server.hpp"
#include "core/audio/capture_source.hpp"
#include "core/base/clock.hpp"
#include "core/dead_mic/silence_watch.hpp"
#include "core/settings/settings_interfaces.hpp"
#include "core/recorder/async_lock.hpp"
#include "core/recorder/recording_captions.hpp"
#include "core/recorder/level_windows.hpp"
#include "core/session_failure/session_failure.hpp"
#include "core/recorder/speaker_tags.hpp"
#include "core/base/track.hpp"
#include "core/recorder/writer.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"
#include "core/store/session_store.hpp"
#include "core/uploader/session_uploader.hpp"
#include "core/uploader/upload_driver.hpp"

namespace vornu {

inline constexpr std::string_view recorder_log_target = "vornu_core::recorder";

struct SessionNotice {
  enum class Kind : std::uint8_t {
    MicrophoneUnavailable = 0,
    SystemAudioUnavailable = 1,
    UploadFailing = 2,
    SignedOut = 3,
    ServerRefusing = 4,
    ChunksReplaced = 5,
    SourceLost = 6,
    DiskFailed = 7,
  };
  Kind kind = Kind::UploadFailing;
  bool privacy_blocked = false;  // MicrophoneUnavailable
  std::string text;              // ServerRefusing, DiskFailed
  std::uint64_t count = 0;       // ChunksReplaced
  Track track = Track::Ours;     // SourceLost

  static SessionNotice microphone_unavailable(bool privacy) { return {Kind::MicrophoneUnavailable, privacy}; }
  static SessionNotice system_audio_unavailable() { return {Kind::SystemAudioUnavailable}; }
  static SessionNotice upload_failing() { return {Kind::UploadFailing}; }
  static SessionNotice signed_out() { return {Kind::SignedOut}; }
  static SessionNotice server_refusing(std::string t) { return {Kind::ServerRefusing, false, std::move(t)}; }
  static SessionNotice chunks_replaced(std::uint64_t n) { return {Kind::ChunksReplaced, false, {}, n}; }
  static SessionNotice source_lost(Track t) { return {Kind::SourceLost, false, {}, 0, t}; }
  static SessionNotice disk_failed(std::string t) { return {Kind::DiskFailed, false, std::move(t)}; }
  bool operator==(const SessionNotice&) const = default;
};

struct SessionState {
  enum class Kind : std::uint8_t { Recording = 0, Uploading = 1, Processing = 2, Done = 3, Failed = 4 };
  Kind kind = Kind::Recording;
  std::optional<std::string> meeting_id;  // Done
  std::optional<SessionFailure> failure;  // Failed

  static SessionState recording() { return {Kind::Recording}; }
  static SessionState uploading() { return {Kind::Uploading}; }
  static SessionState processing() { return {Kind::Processing}; }
  static SessionState done(std::optional<std::string> meeting) { return {Kind::Done, std::move(meeting)}; }
  static SessionState failed(SessionFailure f) { return {Kind::Failed, {}, std::move(f)}; }
  // Recording, Uploading or Processing: this run is busy with the session.
  bool busy() const { return kind <= Kind::Processing; }
  bool operator==(const SessionState&) const = default;
};

struct SessionEntry {
  std::string id;
  std::optional<std::string> meeting_id;
  SessionState state;
  UtcTime started_at{};
  std::optional<SessionNotice> notice;
  bool resumed = false;
  std::shared_ptr<SessionUploader> uploader;
};

struct SessionSummary {
  std::string id;
  std::optional<std::string> meeting_id;
  SessionState state;
  UtcTime started_at{};
  std::optional<SessionNotice> notice;
  bool resumed = false;
  std::uint64_t chunks = 0;
  std::uint64_t uploaded = 0;
  bool operator==(const SessionSummary&) const = default;
};

struct RecorderStatus {
  std::vector<SessionSummary> sessions;
  std::optional<SessionSummary> current;
  std::optional<SessionFailure> last_start_failure;
  bool recording = false;
  bool finishing = false;
  bool sending = false;
  bool resuming = false;
  bool operator==(const RecorderStatus&) const = default;
};

// One started capture source of a session, with the sinks it was started with.
struct CaptureSlot {
  std::unique_ptr<AudioSource> source;
  std::shared_ptr<PacketSink> packet_sink;
  std::shared_ptr<SourceEventSink> event_sink;
  Track track = Track::Ours;
};

struct WriterHandle {
  Track track = Track::Ours;
  WriterSender input;
  LevelCell level;
  std::thread thread;

  WriterHandle(Track t, WriterSender in, LevelCell l, std::thread th)
      : track(t), input(std::move(in)), level(std::move(l)), thread(std::move(th)) {}
  WriterHandle(WriterHandle&&) noexcept = default;
  WriterHandle& operator=(WriterHandle&&) noexcept = default;
  // A handle dropped without a join (a capture close that ended abnormally) lets its thread
  // go: it ends by itself once its channel closes.
  ~WriterHandle() {
    if (thread.joinable()) thread.detach();
  }
};

struct LiveSession {
  std::string id;
  std::vector<CaptureSlot> slots;
  std::vector<WriterHandle> writers;
  MonoTime started{};
  std::optional<speaker_tags::SpeakerReaderHandle> speaker_tags;  // dropping it ends the reader
};

struct RecorderState {
  std::optional<LiveSession> live;
  std::optional<std::string> current;
  std::optional<SessionFailure> last_start_failure;
  std::map<std::string, SessionEntry, std::less<>> sessions;
  std::uint32_t resuming = 0;
  std::set<std::string, std::less<>> in_recovery;
  bool starting = false;
};

// How the running session takes computer audio: "all", "meeting-app" or "output".
struct ComputerAudioStatus {
  std::string source;
  std::optional<FallbackReason> fallback;
};

template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
};

struct ShownLevels {
  std::optional<MonoTime> taken_at;
  float mic = -90.0f;
  float theirs = -90.0f;
};

struct RecorderConfig {
  std::string untitled_title = "無題のメモ";
  UploaderConfig uploader;
  double chunk_seconds = 30.0;
  speaker_tags::SpeakerReaderConfig speaker_tags;  // the lag is the setting's, read at each start
};

// What the recorder is built from at start-up. `captions` may be null.
struct RecorderServices {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<AudioPlatform> platform;
  std::shared_ptr<RecorderPrefs> prefs;
  std::shared_ptr<api::AppConfigCache> app_config;
  std::shared_ptr<Clock> clock;  // the capture layer's monotonic clock; UTC for records
  std::shared_ptr<RecordingCaptions> captions;
};

class Recorder final : public WriterFailureReport,
                       public UploadRecorder,
                       public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> create(RecorderServices services, RecorderConfig config = {});

  rt::Runtime& runtime() const { return *runtime_; }
  const RecorderConfig config;
  const std::shared_ptr<api::ApiClient> api;
  const std::shared_ptr<SessionStore> store;
  const std::shared_ptr<AudioPlatform> platform;
  const std::shared_ptr<RecorderPrefs> prefs;
  const std::shared_ptr<api::AppConfigCache> app_config;
  const std::shared_ptr<Clock> clock;
  const std::shared_ptr<RecordingCaptions> captions;

  // Live cells shared with the capture threads of the running session.
  const std::shared_ptr<std::atomic<bool>> mic_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> theirs_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<Locked<float>> mic_peak_db = std::make_shared<Locked<float>>();
  const std::shared_ptr<Locked<LevelWindows>> mic_levels = std::make_shared<Locked<LevelWindows>>();
  const std::shared_ptr<Locked<float>> theirs_peak_db = std::make_shared<Locked<float>>();
  const std::shared_ptr<Locked<LevelWindows>> theirs_levels = std::make_shared<Locked<LevelWindows>>();
  const std::shared_ptr<Locked<ShownLevels>> shown_levels = std::make_shared<Locked<ShownLevels>>();
  const std::shared_ptr<Locked<SilenceWatch>> silence_watch = std::make_shared<Locked<SilenceWatch>>();
  std::atomic<bool> mic_only{false};
  Locked<std::optional<ComputerAudioStatus>> computer_audio;
  // Serialises microphone switches from start to end.
  AsyncLock mic_switch_lock;

  // The state and its lock. Every change of an entry publishes while the lock is held.
  std::unique_lock<std::mutex> lock_state() const;
  RecorderState& state(const std::unique_lock<std::mutex>&) { return state_; }
  // With the lock held: sends a fresh snapshot to every subscriber.
  void notify_status(const std::unique_lock<std::mutex>& held);
  RecorderStatus build_status(const std::unique_lock<std::mutex>& held) const;
  rt::WatchReceiver<RecorderStatus> subscribe_status() const { return status_tx_.subscribe(); }

  // Finds the entry; replaces its state and publishes. Nothing for an unknown id.
  void publish_status(const std::string& session_id, SessionState state);
  void set_session_notice(const std::string& session_id, std::optional<SessionNotice> notice);

  // UploadRecorder: the upload moves a session on through these.
  void publish_status(const std::string& session_id, UploadPhase phase) override;
  bool keep_originals() const override;

  // WriterFailureReport: starts the task that marks and stops the session.
  void writer_failed(const std::string& session_id, Track track, const std::string& text) override;

 private:
  Recorder(RecorderServices services, RecorderConfig config);
  rt::Runtime* runtime_;
  mutable std::mutex mutex_;
  RecorderState state_;
  rt::WatchSender<RecorderStatus> status_tx_;
};

RecorderStatus recorder_status(Recorder& r);
// recording | finishing << 8 | sending << 16 | resuming << 24.
std::uint32_t recorder_busy(Recorder& r);
std::optional<std::string> recording_session_id(Recorder& r);
SessionSummary session_summary(const SessionEntry& entry);
// The pair of peak levels shown while recording (microphone, computer audio).
std::pair<float, float> take_shown_levels(Recorder& r);

// Mute of either track of the running session; false when nothing records.
bool set_muted(Recorder& r, bool muted);
bool set_theirs_muted(Recorder& r, bool muted);
// False when nothing records; else true when the unmuted microphone gave the silence warning.
bool mic_level_tick(Recorder& r);

// Seconds elapsed from `from` to `to` (whole seconds plus nanoseconds), 0 when `to` is earlier.
double seconds_between(MonoTime from, MonoTime to);

}  // namespace vornu
