#pragma once
// The one caption object of the program: the event history and broadcast for the page, the
// registry of recordings' caption entries, switching captions on and off per recording, and
// the closing tasks that the quit flow waits for.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/server.hpp"
#include "core/caption_save/saver.hpp"
#include "core/captions/events.hpp"
#include "core/captions/frames.hpp"
#include "core/captions/timer.hpp"
#include "core/base/track.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace vornu::captions {

class CaptionConnector;

// 2 to the power min(n, 9) whole seconds.
rt::Duration pow2_backoff(std::uint32_t n);

struct CaptionSettings {
  std::size_t history_limit = 200;
  // The history's texts are held to this many bytes as well: 64 events of the longest text a
  // vendor can give, far above what 200 real captions take.
  std::size_t history_bytes_limit = 1024 * 1024;
  std::size_t broadcast_room = 512;
  std::size_t queue_limit = 50;
  rt::Duration partial_interval = std::chrono::milliseconds(200);
  float silence_threshold = -60.0f;
  rt::Duration silence_hold = std::chrono::seconds(2);
  rt::Duration keepalive_interval = std::chrono::seconds(10);
  rt::Duration send_timeout = std::chrono::seconds(5);
  rt::Duration final_drain = std::chrono::seconds(2);
  rt::Duration usage_retry_delay = std::chrono::seconds(2);
  std::uint64_t resend_frames = 10;
  std::uint64_t resend_frames_after_rotation = 50;
  rt::Duration token_retry_cap = std::chrono::seconds(60);
  rt::Duration retry_cap = std::chrono::seconds(30);
  rt::Duration vendor_retry_cap = std::chrono::seconds(300);
  rt::Duration token_wait = std::chrono::seconds(120);
  rt::Duration vendor_silence_limit = std::chrono::seconds(20);
  rt::Duration ping_interval = std::chrono::seconds(10);
  rt::Duration rotation_margin = std::chrono::seconds(30);
  rt::Duration connect_timeout = std::chrono::seconds(15);
  rt::Duration vendor_retry_min = std::chrono::seconds(1);
  rt::Duration stable_socket = std::chrono::seconds(60);
  rt::Duration not_recording_window = std::chrono::seconds(120);
  rt::Duration sink_close_limit = std::chrono::seconds(2);
  std::size_t stop_flush_frames = 30;
  std::function<rt::Duration(std::uint32_t)> backoff = pow2_backoff;
  caption_save::SaverSettings saver;
};

using SpeakerLookup = std::function<std::optional<std::string>(double start, double end)>;

struct PendingPartial {
  std::optional<std::string> text;
  bool armed = false;
  std::optional<MonoTime> last_published;
};

struct UsageTally {
  std::optional<std::string> vendor;
  double seconds = 0.0;
  bool token_received = false;
};

struct CaptionEntry {
  struct RunningSet {
    std::vector<rt::TaskHandle> handles;
    rt::WatchSender<bool> stop;
  };

  CaptionEntry(std::string id, std::vector<Track> s, SpeakerLookup lookup, std::size_t queue_limit,
               std::shared_ptr<caption_save::TranscriptSaver> sv)
      : session_id(std::move(id)),
        sides(std::move(s)),
        speaker(std::move(lookup)),
        queues{caption_frame_queue_new(queue_limit), caption_frame_queue_new(queue_limit)},
        saver(std::move(sv)) {}

  const std::string session_id;
  const std::vector<Track> sides;  // ours before theirs, each at most once
  const SpeakerLookup speaker;     // may be empty
  const std::array<std::shared_ptr<CaptionFrameQueue>, 2> queues;
  CaptionFrameQueue& queue(Track t) const { return *queues[static_cast<std::size_t>(t)]; }

  std::mutex mu;  // the entry lock
  std::optional<RunningSet> running;

  std::mutex retired_mu;
  std::vector<rt::TaskHandle> retired;

  std::mutex usage_mu;
  std::map<Track, UsageTally> usage;

  std::mutex resume_mu;
  std::optional<MonoTime> last_resume;
  rt::WatchSender<std::uint64_t> resume{0};

  std::mutex partial_mu;
  std::map<Track, PendingPartial> partials;

  std::mutex state_mu;
  std::map<Track, CaptionState> states;

  const std::shared_ptr<caption_save::TranscriptSaver> saver;

  // Read by the writer threads without a lock.
  std::atomic<bool> enabled{true};
  std::atomic<bool> active{false};
  std::atomic<bool> closed{false};
};

struct CaptionHubParts {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<api::AppConfigCache> app_config;  // may be null: no configuration yet
  std::shared_ptr<CaptionConnector> connector;
  std::shared_ptr<CaptionTimer> timer;  // null: the steady clock
  bool captions_off_here = false;       // the local setting "liveCaptions" was false
  CaptionSettings settings;
};

struct CaptionHub {
  explicit CaptionHub(CaptionHubParts parts);

  rt::Runtime& runtime;
  const std::shared_ptr<api::ApiClient> client;
  const std::shared_ptr<api::AppConfigCache> app_config;
  const std::shared_ptr<CaptionConnector> connector;
  const std::shared_ptr<CaptionTimer> timer;
  const bool captions_off_here;
  const CaptionSettings settings;

  // Also numbers the events: a seq is taken, and its event kept and sent, under this lock.
  std::mutex history_mu;
  std::deque<CaptionEvent> history;
  std::size_t history_bytes = 0;  // caption_event_bytes of the events in `history`
  std::atomic<std::uint64_t> seq{0};  // the seq of the latest event
  rt::BroadcastSender<CaptionEvent> events;

  std::mutex registry_mu;
  std::map<std::string, std::shared_ptr<CaptionEntry>> registry;

  struct Closing {
    std::string session_id;
    rt::TaskHandle handle;
  };
  std::mutex closing_mu;
  std::vector<Closing> closing;
};

std::shared_ptr<CaptionHub> make_caption_hub(CaptionHubParts parts);

// ---- Events
// Gives the event the next seq, keeps it in the history and sends it, in one step: two
// publishers numbering first and sending after could send n + 1 before n, and a reader that
// skips what it has passed (the page's forwarding) would lose n. Returns the seq.
std::uint64_t captions_publish(CaptionHub& hub, CaptionEvent event);
// The bytes of one event's texts, as the history's byte bound counts them.
std::size_t caption_event_bytes(const CaptionEvent& event);
std::vector<CaptionEvent> captions_since(CaptionHub& hub, std::uint64_t after);
struct CaptionSubscription {
  rt::BroadcastReceiver<CaptionEvent> events;  // every event published after the call
  std::uint64_t last_seq = 0;                  // the seq of the latest one before it
};
CaptionSubscription captions_subscribe(CaptionHub& hub);
void emit_caption_state(CaptionHub& hub, CaptionEntry& entry, Track side, CaptionState state,
                        std::optional<std::string> message, bool announce);
void publish_partial(const std::shared_ptr<CaptionHub>& hub, const std::shared_ptr<CaptionEntry>& entry, Track side,
                     std::string_view text);
// Drops a side's deferred partial text (the record stays).
void drop_pending_partial(CaptionEntry& entry, Track side);

// ---- Registry and switching
std::shared_ptr<CaptionEntry> caption_entry_get_or_create(CaptionHub& hub, const std::string& session_id,
                                                          std::span<const Track> requested, SpeakerLookup lookup);
struct RemovedEntry {
  std::shared_ptr<CaptionEntry> entry;
  std::vector<rt::TaskHandle> handles;  // retired first
};
std::optional<RemovedEntry> caption_entry_remove(CaptionHub& hub, const std::string& session_id);
bool live_captions_enabled(const CaptionHub& hub);
void captions_set_enabled(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id, bool announce);
void captions_open(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id);
void captions_discard(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id);

struct CloseResult {
  bool existed = false;
  rt::OneshotReceiver<bool> done;  // completes when the closing task ends
};
CloseResult captions_close(const std::shared_ptr<CaptionHub>& hub, const std::string& session_id);
// Waits for every closing task, including those started meanwhile.
rt::Task<void> captions_close_for_quit(std::shared_ptr<CaptionHub> hub);
// The same, bounded: when `limit` passes first, logs at warn each session whose closing task
// was cut short (its transcript may be incomplete) and answers false.
rt::Task<bool> captions_close_for_quit_within(std::shared_ptr<CaptionHub> hub, rt::Duration limit);

// Marks a wake from sleep for the running recording: the sockets reconnect at once.
void captions_note_resume(CaptionHub& hub, const std::string& session_id);

// ---- Audio feed (the writer thread's side)
class CaptionAudioFeed {
 public:
  CaptionAudioFeed(std::shared_ptr<CaptionEntry> entry, Track side);
  // Runs on the writer thread; never waits beyond the queue's short lock.
  void operator()(std::span<const std::int16_t> samples, double start, bool filler);

 private:
  void reset();
  FrameSamples buffer_;
  double frame_start_ = 0.0;
  bool frame_filler_ = true;
  std::shared_ptr<CaptionEntry> entry_;
  Track side_;
};

// ---- Closing
std::string usage_failure_label(const api::ApiError& e);
// {"seconds", "side", ["vendor"]}
json::Value usage_body(Track side, const UsageTally& tally);
rt::Task<void> captions_close_task(std::vector<rt::TaskHandle> handles, std::shared_ptr<CaptionEntry> entry,
                                   std::shared_ptr<CaptionHub> hub, rt::OneshotSender<bool> done);

}  // namespace vornu::captions
