/*
 * Builds the upload object of a session and provides the helpers that change its record and report
 * its progress. uploader_start fills the queue from the chunks the record holds as unsent; the
 * upload loop and the finish then mark or drop chunks, save the record and publish a status
 * snapshot. Record, queue and wait reason share one lock that is not recursive, so helpers that
 * take it must not be called by a holder.
 */
#include "core/uploader/session_uploader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/base/log.hpp"
#include "core/base/random.hpp"
#include "core/chunks/chunk_file.hpp"

namespace vornu {
namespace {
constexpr std::string_view target = "vornu_core::uploader";
}

// The exponent stops at 10, so the base is at most 1024 seconds. Attempt 3 gives 8 seconds,
// stretched to 10 by the largest draw (factor 1.25) and left at 8 by a draw of 0.
rt::Duration upload_backoff_with(std::uint32_t attempt, std::optional<std::uint32_t> random) {
  double base = std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(attempt, 10)));
  double factor = random ? 1.0 + 0.25 * static_cast<double>(*random) / 4294967295.0 : 1.0;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(base * factor));
}

rt::Duration upload_backoff(std::uint32_t attempt) {
  return upload_backoff_with(attempt, secure_random_u32());
}

std::shared_ptr<SessionUploader> uploader_start(std::shared_ptr<api::ApiClient> api, std::shared_ptr<SessionStore> store,
                                                const SessionRecord& record, const UploaderConfig& config) {
  // Kept in the uploader because uploader_kick spawns the upload task on it later. Without a
  // runtime no upload could ever start, so this ends the process at once.
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) {
    log::error(target, "session {}: uploader created outside the runtime", record.id);
    std::abort();
  }
  auto u = std::make_shared<SessionUploader>();
  u->runtime = runtime;
  u->session_id = record.id;
  u->config = config;
  u->api = std::move(api);
  u->store = std::move(store);
  auto pending = collect_pending_chunks(record.chunks);
  u->state.queue.assign(pending.begin(), pending.end());
  u->state.record = record;
  // Made last, so the first status already counts the pending chunks. No lock is needed, as the
  // object is not shared yet.
  u->status_tx = rt::WatchSender<UploadStatus>(upload_status_snapshot(u->state));
  return u;
}

std::vector<ChunkRef> collect_pending_chunks(const ChunkStates& chunks) {
  std::vector<ChunkRef> out;
  for (Track t : all_tracks) {
    auto it = chunks.find(track_word(t));
    if (it == chunks.end()) continue;
    // The inner map is ordered by number, which gives the ascending order.
    for (const auto& [number, sent] : it->second)
      if (!sent) out.emplace_back(t, number);
  }
  return out;
}

std::optional<std::filesystem::path> chunk_path(const SessionStore& store, std::string_view session_id, Track track,
                                                std::uint32_t number) {
  auto dir = store_session_dir(store, session_id);
  if (!dir) return std::nullopt;
  return *dir / std::string(track_word(track)) / chunk_file_name(number);
}

void session_mark_chunk(SessionRecord& record, Track track, std::uint32_t number, std::uint8_t state) {
  auto it = record.chunks.find(track_word(track));
  // The first chunk of a track creates its map; marking a known number overwrites its state.
  if (it == record.chunks.end()) it = record.chunks.emplace(std::string(track_word(track)), std::map<std::uint32_t, bool>{}).first;
  it->second[number] = state != 0;
}

void session_drop_chunk(SessionRecord& record, Track track, std::uint32_t number) {
  // Out of `chunks`, the number is no longer counted or collected as pending. Dropping it a second
  // time leaves the list as it is.
  if (auto it = record.chunks.find(track_word(track)); it != record.chunks.end()) it->second.erase(number);
  auto it = record.dropped.find(track_word(track));
  if (it == record.dropped.end()) it = record.dropped.emplace(std::string(track_word(track)), std::vector<std::uint32_t>{}).first;
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), number) != list.end()) return;
  list.push_back(number);
  std::sort(list.begin(), list.end());
}

UploadStatus upload_status_snapshot(const UploaderState& state) {
  UploadStatus s;
  s.wait_reason = state.wait_reason;
  s.silenced = state.silenced;
  s.chunks = count_chunks(state.record.chunks);
  s.uploaded = count_uploaded_chunks(state.record.chunks);
  s.queued = state.queue.size();
  s.running = state.running;
  return s;
}

void publish_upload_status(SessionUploader& uploader) { uploader.status_tx.send(upload_status_snapshot(uploader.state)); }

UploadStatus upload_status_of(SessionUploader& uploader) {
  std::lock_guard lk(uploader.lock);
  return upload_status_snapshot(uploader.state);
}

void set_upload_wait_reason(SessionUploader& uploader, std::optional<UploadError> reason) {
  std::lock_guard lk(uploader.lock);
  // An unchanged reason is not published, so waiting receivers are not woken for nothing.
  if (uploader.state.wait_reason == reason) return;
  uploader.state.wait_reason = std::move(reason);
  // Published while the lock is held, so statuses go out in the order of the state changes.
  publish_upload_status(uploader);
}

SessionRecord session_record_snapshot(SessionUploader& uploader) {
  std::lock_guard lk(uploader.lock);
  return uploader.state.record;
}

void session_replace_field(SessionUploader& uploader, std::string client_t0) {
  std::lock_guard lk(uploader.lock);
  uploader.state.record.client_t0 = std::move(client_t0);
  save_session_state(uploader, uploader.state.record);
}

void save_session_state(SessionUploader& uploader, const SessionRecord& record) {
  // On failure the working copy in memory stays ahead of the disk until a later save succeeds.
  auto saved = store_save_session(*uploader.store, record);
  if (!saved) log::warn(target, "session {}: cannot save state: {}", uploader.session_id, saved.error().text);
}

rt::Task<bool> wait_status_change(rt::WatchReceiver<UploadStatus>& receiver) { co_return co_await receiver.changed(); }

}  // namespace vornu
