/*
 * Brings the sessions stored on disk into the recorder's state and removes them from it. Attaching
 * joins the saved record with the chunk files found in the track folders and starts an uploader on
 * the result; the sweep and the discard drop the entry and delete the folder. Each of the three
 * checks and changes the state under one hold of the state lock, so a session cannot become live
 * between the check and the deletion.
 */
#include "core/recorder/stored_sessions.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu {

namespace {

// Session folders are named by id, and Windows' file names ignore case: an id given in another
// case names the same folder, so it is the same session here too.
std::string known_session_id(const RecorderState& st, const std::string& id) {
  if (st.live && text::ascii_iequals(st.live->id, id)) return st.live->id;
  for (const auto& [key, entry] : st.sessions)
    if (text::ascii_iequals(key, id)) return key;
  for (const auto& key : st.in_recovery)
    if (text::ascii_iequals(key, id)) return key;
  if (st.current && text::ascii_iequals(*st.current, id)) return *st.current;
  return id;
}

// "00007.flac" and "7.flac" give 7; anything else, and numbers that cannot be counted, nothing.
std::optional<std::uint32_t> chunk_number_of(std::string_view name) {
  constexpr std::string_view ending = ".flac";
  if (name.size() <= ending.size() || !name.ends_with(ending)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - ending.size());
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit: v is at most 4294967295 before the next step, so the product stays
    // far inside 64 bits however long the name is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (v == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::map<Track, std::vector<std::uint32_t>> chunks_on_disk(const SessionStore& store, std::string_view id) {
  std::map<Track, std::vector<std::uint32_t>> out;
  auto dir = store_session_dir(store, id);
  if (!dir) return out;
  for (Track t : all_tracks) {
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir / track_word(t), ec), end;
    // A track folder that is missing or cannot be opened leaves that track out, without an
    // exception.
    if (ec) continue;
    std::vector<std::uint32_t> numbers;
    for (; it != end; it.increment(ec)) {
      // If the listing fails midway, the numbers read so far are kept.
      if (ec) break;
      auto u8 = it->path().filename().u8string();
      std::string name(u8.begin(), u8.end());
      if (!text::utf8_valid(name)) continue;
      if (auto n = chunk_number_of(name)) numbers.push_back(*n);
    }
    if (numbers.empty()) continue;
    std::sort(numbers.begin(), numbers.end());
    // "00007.flac" and "7.flac" in one folder both give 7, which is kept once; unique needs the
    // sorted order.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    out.emplace(t, std::move(numbers));
  }
  return out;
}

// Looks for an entry twice, by the given id and then by the id in the record, so that one session
// does not get two uploaders. The lock is held throughout, so two callers cannot both register it.
std::shared_ptr<SessionUploader> attach_stored_session(Recorder& r, const std::string& given_id) {
  auto lk = r.lock_state();
  RecorderState& st = r.state(lk);
  if (auto it = st.sessions.find(known_session_id(st, given_id)); it != st.sessions.end()) return it->second.uploader;
  auto record = store_load_session(*r.store, given_id);
  if (!record) return nullptr;
  // The record names the session as it was made, whatever the case of the folder's name given.
  const std::string id = text::ascii_iequals(record->id, given_id) ? record->id : given_id;
  if (auto it = st.sessions.find(id); it != st.sessions.end()) return it->second.uploader;
  for (auto& [track, numbers] : chunks_on_disk(*r.store, id)) {
    auto& map = record->chunks[std::string(track_word(track))];
    // What the record already says of a chunk stays; a file it does not know is added as false.
    for (auto n : numbers) map.try_emplace(n, false);
  }
  // Phases other than Processing and Failed are shown as uploading.
  SessionState state = SessionState::uploading();
  if (record->phase == SessionPhase::Processing)
    state = SessionState::processing();
  else if (record->phase == SessionPhase::Failed)
    state = SessionState::failed(SessionFailure::server_failed(record->error.value_or("")));
  auto uploader = uploader_start(r.api, r.store, *record, r.config.uploader);
  st.sessions[id] = SessionEntry{id, record->meeting_id, state, record->started_at, std::nullopt, true, uploader};
  r.notify_status(lk);
  return uploader;
}

// The store is listed before the lock is taken, so whether a session is in use is decided
// afterwards, under the lock.
void sweep_old_sessions(Recorder& r) {
  UtcTime now = r.clock->utc_now();
  std::vector<SessionRecord> expired;
  for (auto& rec : store_list_sessions(*r.store)) {
    if (rec.phase == SessionPhase::Done) continue;
    // A start so late that thirty days after it cannot be represented is never expired.
    if (rec.started_at > UtcTime::max() - retention_period) continue;
    // The limit itself counts: a session exactly 2592000 seconds old is expired.
    if (now >= rec.started_at + retention_period) expired.push_back(std::move(rec));
  }
  if (expired.empty()) return;
  auto lk = r.lock_state();
  RecorderState& st = r.state(lk);
  // While a session is being started the whole sweep is put off, not just that one session.
  if (st.starting) return;
  bool removed = false;
  for (auto& rec : expired) {
    if (st.live && st.live->id == rec.id) continue;
    auto it = st.sessions.find(rec.id);
    if (it != st.sessions.end() && it->second.state.busy()) continue;
    if (st.in_recovery.count(rec.id)) continue;
    if (it != st.sessions.end()) st.sessions.erase(it);
    if (st.current && *st.current == rec.id) st.current.reset();
    if (store_delete_session(*r.store, rec.id)) {
      // Indexed by the phase's numeric value, so the names must stay in the order of SessionPhase.
      static constexpr std::string_view names[] = {"Recording", "Uploading", "Processing", "Done", "Failed"};
      log::info(recorder_log_target, "session {}: deleted from this PC 30 days after it was recorded ({})", rec.id,
                names[static_cast<int>(rec.phase)]);
      removed = true;
    }
  }
  if (removed) r.notify_status(lk);
}

// The refusals come before any change. After them the entry goes even if the folder cannot be
// deleted; the result tells whether the store deleted it.
bool discard_session(Recorder& r, const std::string& given_id) {
  auto lk = r.lock_state();
  RecorderState& st = r.state(lk);
  const std::string id = known_session_id(st, given_id);
  if (st.live && st.live->id == id) return false;
  if (st.in_recovery.count(id)) return false;
  auto it = st.sessions.find(id);
  if (it != st.sessions.end()) {
    if (it->second.state.busy()) return false;
    st.sessions.erase(it);
  }
  if (st.current && *st.current == id) st.current.reset();
  bool deleted = store_delete_session(*r.store, id);
  r.notify_status(lk);
  return deleted;
}

}  // namespace vornu
