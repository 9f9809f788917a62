#pragma once
// The application's shared state objects, reached by type through the shell's managed state:
// `AppState` and the small objects beside it, and the narrow view of the recorder that the
// quit, exit and suspend paths use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/language.hpp"
#include "app/shell/settings_store.hpp"
#include "app/windows/window.hpp"
#include "capture/windows/mic_meter.hpp"
#include "core/api/client.hpp"
#include "core/api/credential.hpp"
#include "core/api/finish.hpp"
#include "core/api/server.hpp"
#include "core/app_log/app_log.hpp"
#include "core/meeting_detect/detection.hpp"
#include "core/account_prefs/exchange.hpp"
#include "core/recorder/start_trigger.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vornu {
class Recorder;
class AudioPlatform;
class SessionStore;
}  // namespace vornu

namespace vornu::state {

// What the shell's own paths (quit, exit, suspend, window close) need of the recorder.
class RecorderLink {
 public:
  virtual ~RecorderLink() = default;
  // The four activity flags, one byte each; byte 0 while a recording starts or runs.
  virtual std::uint32_t busy_flags() = 0;
  virtual std::optional<std::string> recording_session_id() = 0;
  // Stops the running session with `trigger` and hands it to its upload; at once when idle.
  virtual rt::Task<void> stop_current_session(api::StopTrigger trigger) = 0;
  // Completes with true once the status shows flag 0 clear and no session recording or
  // uploading (tested first on the status at hand, then after each change); false when the
  // status channel closes without that.
  virtual rt::Task<bool> wait_recording_and_upload_done() = 0;
  virtual bool has_captions() = 0;
  // Waits until the captions hub runs no caption task; unbounded, the caller sets a deadline.
  virtual rt::Task<void> captions_close_for_quit() = 0;
  // The exit path: takes the current session out, records "quit" as its stop reason, hands
  // the speaker runs over, closes its capture and its captions, logs the close. Blocking.
  virtual void close_for_shutdown() = 0;
};

inline bool recording_flag(std::uint32_t flags) { return (flags & 0xFFu) != 0; }

// The shell's view of the recorder built at start-up.
std::shared_ptr<RecorderLink> make_recorder_link(std::shared_ptr<Recorder> recorder);

// Meeting detection's shared object, as the shell registers it.
struct Detection : vornu::Detection {};

// The recording presence window's "closed for this recording" record.
struct PresenceClosed {
  std::mutex mutex;
  std::optional<std::string> session_id;
};

// The set-up level meters of the microphone and of the computer audio.
struct Meter {
  std::shared_ptr<capture::MeterSlot> slot;
};
struct SystemAudioMeter {
  std::shared_ptr<capture::MeterSlot> slot;
};

// The one start that waits for the user's consent.
struct PendingStart {
  std::optional<std::string> meeting;
  std::optional<url::Url> page;
  std::chrono::steady_clock::time_point requested_at;
  StartTrigger trigger = StartTrigger::Manual;
};

struct AppState {
  std::string server_url;  // a bare http(s) origin
  bool overridden = false;
  bool local_build = false;
  window::AppOrigins origins;
  std::filesystem::path local_data;
  std::filesystem::path recordings;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<app_log::AppLogQueue> log_queue;
  std::shared_ptr<Recorder> recorder;             // null until the recorder is built
  std::shared_ptr<RecorderLink> recorder_link;    // the shell's view of it
  std::shared_ptr<api::CredentialSource> credentials;
  std::shared_ptr<api::SecretStore> secrets;  // where the API key is kept
  std::shared_ptr<prefs::SettingsStore> settings;
  std::shared_ptr<notification_prefs::NotificationPrefsSync> account_prefs;
  std::shared_ptr<api::AppConfigCache> app_config;
  std::shared_ptr<AudioPlatform> audio;
  std::shared_ptr<platform::audio::AudioSystem> audio_system;  // the device lists read it
  // The registry, for the microphone consent and open at login; it outlives the application.
  const platform::Registry* registry_reads = nullptr;
  platform::Registry* registry = nullptr;
  std::shared_ptr<SessionStore> sessions;
  rt::Runtime* runtime = nullptr;

  std::mutex pending_start_mutex;
  std::optional<PendingStart> pending_start;  // under pending_start_mutex
  std::mutex caption_forwarding_mutex;
  std::optional<rt::TaskHandle> caption_forwarding;

  std::unique_ptr<language::LanguageState> language_choice;
  std::atomic<std::uint8_t> language{1};  // 1 English, 0 Japanese
  std::atomic<bool> busy_notice_shown{false};
  std::atomic<bool> keep_running_notice_shown{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> quit_under_way{false};  // a quit's dialog or wait runs; later quits do nothing
  // What a language change relabels; none until the tray is built.
  std::atomic<std::shared_ptr<language::Relabeler>> relabeler;
  std::atomic<bool> signed_in{false};

  bool english() const { return language.load() == 1; }
  // Replacing the forwarding handle stops the previous task; none stops it.
  void set_caption_forwarding(std::optional<rt::TaskHandle> handle);
};

}  // namespace vornu::state
