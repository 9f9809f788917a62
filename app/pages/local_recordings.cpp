// The recordings page: the list of recordings kept on this PC, opening one's folder, deleting
// one, and asking the service to process one again.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "app/bridge/families.hpp"
#include "app/bridge/shared_records.hpp"
#include "app/strings/user_texts.hpp"
#include "core/api/endpoints.hpp"
#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/store/session_store.hpp"
#include "core/uploader/upload_status.hpp"

namespace vornu::bridge {
namespace {

constexpr std::string_view recorder_target = recorder_log_target;

// Lets two server addresses that differ only in slashes at the end compare equal. A text made of
// slashes alone becomes empty.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "2026-01-31T00:00:00Z"; empty when the year has no four digits.
std::string utc_text(UtcTime t) {
  // Fractions of a second are dropped downwards, so 12:00:00.9 gives 12:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(secs)};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return {};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
}

// The first match wins. The pointer belongs to whoever owns the summaries, and is null when the id
// isn't among them.
const SessionSummary* find_summary(const std::vector<const SessionSummary*>& list, std::string_view id) {
  for (const auto* s : list)
    if (s->id == id) return s;
  return nullptr;
}

// Lists the stored records and lays the recorder's live state over them where it knows the
// session. Without a store the list is empty; without a recorder the stored values stand alone.
rt::Task<Reply> local_recordings(Call& call, const Args&) {
  auto& st = *call.state;
  bool english = st.english();
  RecorderStatus status;
  if (st.recorder) status = recorder_status(*st.recorder);
  // These pointers lead into status, which must stay unchanged and alive until the list is built.
  std::vector<const SessionSummary*> summaries;
  // The current session goes in first, so it is found before an entry with the same id in
  // sessions.
  if (status.current) summaries.push_back(&*status.current);
  for (const auto& s : status.sessions) summaries.push_back(&s);
  auto server = strip_trailing_slashes(st.server_url);
  json::Array list;
  if (st.sessions) {
    for (const auto& record : store_list_sessions(*st.sessions)) {
      const auto* summary = find_summary(summaries, record.id);
      bool busy = summary && summary->state.busy();
      std::optional<std::string> message = record.error;
      // A live failure replaces the stored error text, and it is worded in the user's language.
      if (summary && summary->state.kind == SessionState::Kind::Failed && summary->state.failure)
        message = strings::failure_text(english, *summary->state.failure);
      // The live counts are preferred; the record's own chunks are counted only when the recorder
      // has no summary for the session.
      std::uint64_t chunks = summary ? summary->chunks : count_chunks(record.chunks);
      std::uint64_t uploaded = summary ? summary->uploaded : count_uploaded_chunks(record.chunks);
      bool other_server = strip_trailing_slashes(record.server_base) != server;
      // Only a failure on the service's side can be retried there. server_failed may be unset, and
      // comparing with true keeps that case out.
      bool retryable = !busy && record.phase == SessionPhase::Failed && record.server_failed == true;
      json::Object view;
      view.push_back({"id", json::Value(record.id)});
      view.push_back({"startedAt", json::Value(utc_text(record.started_at))});
      view.push_back({"phase", json::Value(busy ? std::string("busy") : std::string(session_phase_word(record.phase)))});
      view.push_back({"chunks", json::Value(json::Number::from_u64(chunks))});
      view.push_back({"uploaded", json::Value(json::Number::from_u64(uploaded))});
      view.push_back({"message", text_or_null(message)});
      view.push_back({"otherServer", json::Value(other_server)});
      std::string delete_after;
      // Compared by subtraction before adding, because adding the period to a time near the
      // maximum would overflow. Such a record gets an empty text.
      if (record.started_at <= UtcTime::max() - retention_period) delete_after = utc_text(record.started_at + retention_period);
      view.push_back({"deleteAfter", json::Value(delete_after)});
      view.push_back({"retryable", json::Value(retryable)});
      list.push_back(json::Value(std::move(view)));
    }
  }
  co_return json::Value(std::move(list));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for the negative values a
  // plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The folder of the session as Windows finds it, whatever the case of the id's letters.
std::optional<std::filesystem::path> session_folder(const std::filesystem::path& recordings, std::string_view id) {
  // Tries the exact name first and scans the folder only when that fails. For the id "aB" the scan
  // also finds a folder named "Ab". An error while listing ends the scan, and the result is then
  // none. The status call doesn't follow links, so the caller can still tell a link from a folder.
  std::error_code ec;
  auto exact = recordings / std::string(id);
  if (std::filesystem::symlink_status(exact, ec).type() != std::filesystem::file_type::not_found && !ec) return exact;
  auto wanted = ascii_lower(id);
  for (std::filesystem::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
    if (ascii_lower(it->path().filename().string()) == wanted) return it->path();
  return std::nullopt;
}

// The id must have the form of a session id before it becomes part of a path, so a text with
// separators or dots can't lead out of the recordings folder.
rt::Task<Reply> local_open_folder(Call& call, const Args& args) {
  auto id = args.text("id");
  if (!is_session_id(id)) co_return std::unexpected(std::string("invalid id"));
  auto folder = session_folder(call.state->recordings, id);
  // A link in the session's place is not followed: the opener would show whatever it names.
  std::error_code ec;
  if (!folder || std::filesystem::symlink_status(*folder, ec).type() != std::filesystem::file_type::directory || ec)
    co_return std::unexpected(std::string("not found"));
  if (auto opened = call.app->opener().open_path(*folder); !opened) co_return std::unexpected(opened.error());
  co_return null_reply();
}

// Replies with true or false, not an error. With a recorder, discard_session decides; without one,
// the store deletes the record unless the linked recorder is recording that very session. No store
// gives false.
rt::Task<Reply> local_discard(Call& call, const Args& args) {
  auto& st = *call.state;
  auto id = args.text("id");
  if (st.recorder) co_return json::Value(discard_session(*st.recorder, id));
  // Without the program's own recorder only the session it reports as recording is in use.
  if (st.recorder_link && st.recorder_link->recording_session_id() == id) co_return json::Value(false);
  co_return json::Value(st.sessions && store_delete_session(*st.sessions, id));
}

Reply refuse_retry(bool english, const SessionFailure& failure) {
  return std::unexpected(strings::failure_text(english, failure));
}

// Asks the service to process a failed session again. An accepted request, and a conflict showing
// that the service already has the session in hand, both end in the same place: the record goes
// back to processing and a task follows it. Every other outcome is refused with a text in the
// user's language.
rt::Task<Reply> local_retry_on_server(Call& call, const Args& args) {
  auto& st = *call.state;
  bool english = st.english();
  auto id = args.text("id");
  auto recorder = st.recorder;
  // Without a recorder, or when the id can't be attached, there is no uploader and the session
  // counts as unknown.
  auto uploader = recorder ? attach_stored_session(*recorder, id) : nullptr;
  if (!uploader) co_return refuse_retry(english, SessionFailure::refused("unknown session"));
  // An unset value is refused too; only a failure recorded as the server's own goes on.
  if (session_record_snapshot(*uploader).server_failed != true) {
    log::warn(recorder_target, "session {}: retry on the server ignored, the server did not fail this session", id);
    co_return refuse_retry(english, SessionFailure::refused("not a failure on the server"));
  }
  log::info(recorder_target, "session {}: retry on the server requested", id);
  auto sent = co_await api::api_recording_retry(recorder->api, id);
  bool accepted = sent.has_value();
  if (accepted) {
    log::info(recorder_target, "session {}: retry accepted", id);
  } else {
    const auto& e = sent.error();
    // Only status 409 is looked into further, because it speaks about the session's state; its
    // text tells which case it is.
    bool conflict = e.kind == api::ApiError::Kind::Http && e.status == 409;
    if (conflict && e.text == "audio_gone") {
      log::warn(recorder_target, "session {}: retry refused (http 409 audio_gone)", id);
      {
        // With the audio gone no later retry can work, so the mark is cleared and the recordings
        // page stops offering one. Memory and disk change under one lock, so they stay in step.
        // The trashed-note case below leaves the mark, and a retry stays on offer.
        std::lock_guard lock(uploader->lock);
        uploader->state.record.server_failed.reset();
        save_session_state(*uploader, uploader->state.record);
      }
      co_return refuse_retry(english, SessionFailure::audio_gone());
    }
    if (conflict && e.text == "note_trashed") {
      log::warn(recorder_target, "session {}: retry refused (http 409 note_trashed)", id);
      co_return refuse_retry(english, SessionFailure::note_trashed());
    }
    // Network errors and other statuses end here with the record untouched, so the user can try
    // again.
    if (!conflict) {
      log::warn(recorder_target, "session {}: retry failed ({})", id, api::api_error_reason(e));
      co_return refuse_retry(english, session_error_from_api(e));
    }
    // A remaining conflict doesn't say what the session is doing, so its status is asked for. If
    // that can't be read either, the session is followed all the same, and the task finds out.
    auto status = co_await api::api_recording_status(recorder->api, id);
    if (!status) {
      log::info(recorder_target, "session {}: retry refused (http 409), status not read ({}); following it", id,
                api::api_error_reason(status.error()));
    } else if (status->status == "failed") {
      log::warn(recorder_target, "session {}: retry refused (http 409), the session is failed", id);
      // When the conflict's text only names the session's state, the reason stored on the server
      // tells the user more, so that is shown, or "processing failed" if there is none.
      if (is_session_state_message(e.text))
        co_return refuse_retry(english, SessionFailure::server_failed(status->error.value_or("processing failed")));
      // In these two states there is no processing to follow, so the conflict itself is reported.
      co_return refuse_retry(english, session_error_from_api(e));
    } else if (status->status == "recording" || status->status == "abandoned") {
      log::warn(recorder_target, "session {}: retry refused (http 409), the session is {}", id, status->status);
      co_return refuse_retry(english, session_error_from_api(e));
    } else {
      log::info(recorder_target, "session {}: retry refused (http 409), the session is {}; following it", id,
                session_status_name(status->status));
    }
  }
  {
    // The lock is taken only now, after the last co_await, so it is never held while waiting for
    // the network. Clearing server_failed along with the phase keeps the page from offering a
    // second retry while this one runs.
    std::lock_guard lock(uploader->lock);
    auto& record = uploader->state.record;
    record.phase = SessionPhase::Processing;
    record.error.reset();
    record.server_failed.reset();
    save_session_state(*uploader, record);
  }
  // Started after the record is saved, so the task finds it in the processing phase. The reply
  // doesn't wait for the result, and the task gets its own copies of the id and the two pointers.
  spawn(call, "retry-follow", follow_server_retry(id, recorder, uploader));
  co_return null_reply();
}

}  // namespace

// The three that act on one recording take its id as text; local_open_folder checks its form
// itself, and the others pass it on to be looked up.
std::vector<Command> local_recording_commands() {
  return {
      {"local_recordings", Gate::LocalPage, {}, local_recordings},
      {"local_open_folder", Gate::LocalPage, {{"id", ArgKind::Text}}, local_open_folder},
      {"local_discard", Gate::LocalPage, {{"id", ArgKind::Text}}, local_discard},
      {"local_retry_on_server", Gate::LocalPage, {{"id", ArgKind::Text}}, local_retry_on_server},
  };
}

}  // namespace vornu::bridge
