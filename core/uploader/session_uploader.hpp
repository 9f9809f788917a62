#pragma once
// The per-session upload object: the working copy of the session record, the queue of chunks
// waiting for the service, the wait reason and the status channel, all under one lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"
#include "core/store/session_record.hpp"
#include "core/store/session_store.hpp"
#include "core/uploader/upload_status.hpp"

namespace vornu {

using BackoffFn = std::function<rt::Duration(std::uint32_t attempt)>;

// 2^min(n, 10) seconds times 1 + a random fraction of at most a quarter.
rt::Duration upload_backoff(std::uint32_t attempt);
// The same with the random draw given; none is a failed draw (factor exactly 1).
rt::Duration upload_backoff_with(std::uint32_t attempt, std::optional<std::uint32_t> random);

struct UploaderConfig {
  rt::Duration retry_wait = std::chrono::seconds(60);
  rt::Duration status_poll = std::chrono::seconds(5);
  rt::Duration processing_limit = std::chrono::seconds(3600);
  BackoffFn backoff = upload_backoff;
  std::uint64_t chunk_samples = 480000;
  std::uint32_t max_tries = 5;
  std::uint32_t finish_rounds = 3;
  // Timeout of every request the uploader sends (the client's default).
  rt::Duration request_timeout = std::chrono::seconds(60);
  // The retry timer's wait; the runtime's sleep when empty (tests move a clock of their own).
  std::function<rt::Task<void>(rt::Duration)> retry_sleep;
};

struct UploaderState {
  SessionRecord record;
  std::optional<UploadError> wait_reason;
  std::deque<ChunkRef> queue;
  std::vector<ChunkRef> silenced;
  std::uint64_t generation = 0;
  bool running = false;
};

class SessionUploader {
 public:
  rt::Runtime* runtime = nullptr;
  std::string session_id;
  UploaderConfig config;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<SessionStore> store;
  rt::WatchSender<UploadStatus> status_tx;

  // Guards `state`; never held across an await, a request or a sleep.
  mutable std::mutex lock;
  UploaderState state;

  // A receiver that counts the current status as seen.
  rt::WatchReceiver<UploadStatus> subscribe() const { return status_tx.subscribe(); }
};

// Builds the uploader from the record; sends nothing. Must be called on a thread of the
// runtime the uploads are to run on.
std::shared_ptr<SessionUploader> uploader_start(std::shared_ptr<api::ApiClient> api, std::shared_ptr<SessionStore> store,
                                                const SessionRecord& record, const UploaderConfig& config);

// Chunks in state 0: all of "ours" before all of "theirs", each ascending.
std::vector<ChunkRef> collect_pending_chunks(const ChunkStates& chunks);

// <session folder>/<track word>/<number, at least five digits>.flac; none for an invalid id.
std::optional<std::filesystem::path> chunk_path(const SessionStore& store, std::string_view session_id, Track track,
                                                std::uint32_t number);

// State 0: written, not yet accepted; anything else: accepted by the service.
void session_mark_chunk(SessionRecord& record, Track track, std::uint32_t number, std::uint8_t state);
// Moves the chunk from `chunks` to the track's ascending `dropped` list.
void session_drop_chunk(SessionRecord& record, Track track, std::uint32_t number);

// Caller holds the uploader's lock.
UploadStatus upload_status_snapshot(const UploaderState& state);
void publish_upload_status(SessionUploader& uploader);

// Take the lock themselves.
UploadStatus upload_status_of(SessionUploader& uploader);
void set_upload_wait_reason(SessionUploader& uploader, std::optional<UploadError> reason);
SessionRecord session_record_snapshot(SessionUploader& uploader);
// Sets the record's `clientT0` and saves.
void session_replace_field(SessionUploader& uploader, std::string client_t0);

// Writes the record as "session.json"; a failure is logged, not reported. Takes no lock:
// callers saving the working copy hold the uploader's lock.
void save_session_state(SessionUploader& uploader, const SessionRecord& record);

// True on a change the receiver has not seen, false once the uploader is gone.
rt::Task<bool> wait_status_change(rt::WatchReceiver<UploadStatus>& receiver);

}  // namespace vornu
