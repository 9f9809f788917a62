/*
 * Keeps a bounded list of caption lines and uploads the whole list each time, not just what is
 * new. transcript_push fills the list, caption_saver_loop copies it at intervals, and
 * caption_save_result turns each upload's outcome into new saver state. At the end
 * caption_saver_finish_and_wait has to come before caption_saver_final_save, so that the periodic
 * and the last upload do not overlap. The list, its counters and flags are shared under mu and the
 * task handle under task_mu; neither lock is held while an upload is awaited.
 */
#include "core/caption_save/saver.hpp"

#include <algorithm>

#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::caption_save {
namespace {

constexpr std::string_view kTarget = "vornu_core::caption_save";

}  // namespace

// Keys are pushed in their final sorted order, so a new key has to go into its alphabetical place.
// An absent language or speaker leaves its key out.
json::Value transcript_body(const std::vector<TranscriptLine>& lines) {
  json::Array arr;
  arr.reserve(lines.size());
  for (const auto& l : lines) {
    json::Object o;
    o.push_back({"endSec", json::Value(l.end)});
    if (l.language) o.push_back({"language", json::Value(*l.language)});
    o.push_back({"side", json::Value(track_word(l.side))});
    if (l.speaker) o.push_back({"speaker", json::Value(*l.speaker)});
    o.push_back({"startSec", json::Value(l.start)});
    o.push_back({"text", json::Value(l.text)});
    arr.emplace_back(std::move(o));
  }
  return json::Value(json::Object{{"lines", json::Value(std::move(arr))}});
}

SaveOutcome save_outcome_for(const api::ApiError& e) {
  using K = api::ApiError::Kind;
  switch (e.kind) {
    case K::NotSignedIn:
    case K::Network:
    case K::UnexpectedResponse: return {SaveOutcome::Kind::RetryLater, 0};
    case K::Quota: return {SaveOutcome::Kind::NotSaved, 429};
    case K::Http: break;
  }
  std::uint16_t s = e.status;
  // These are 4xx codes too, so they must be tested before the general 4xx case below. A plain 429
  // is tried again, while the Quota kind above ends as NotSaved.
  if (s == 401 || s == 408 || s == 425 || s == 429) return {SaveOutcome::Kind::RetryLater, 0};
  // caption_save_result closes the saver for these two, so nothing more is kept or sent for the
  // session.
  if (s == 404 || s == 409) return {SaveOutcome::Kind::SaveStopped, s};
  if (s >= 400 && s <= 499) return {SaveOutcome::Kind::NotSaved, s};
  return {SaveOutcome::Kind::RetryLater, 0};
}

rt::Task<SaveOutcome> upload_transcript(std::string session_id, std::shared_ptr<api::ApiClient> client,
                                        std::vector<TranscriptLine> lines) {
  // The id goes into the path as it stands, so only UUID text may pass.
  if (!api::is_uuid_text(session_id)) {
    std::string why = "session id is not a UUID";
    co_return save_outcome_for(api::ApiError::unexpected(std::move(why)));
  }
  std::string path = "/api/recordings/" + session_id + "/captions/transcript";
  json::Value body = transcript_body(lines);
  std::vector<std::uint16_t> accepted{200};
  auto r = co_await client->api_send_json(api::ApiMethod::Put, std::move(path), body, std::move(accepted));
  if (r) co_return SaveOutcome{SaveOutcome::Kind::Saved, 0};
  co_return save_outcome_for(r.error());
}

void transcript_push(TranscriptSaver& s, TranscriptLine line) {
  std::lock_guard lk(s.mu);
  if (s.closed || s.final_taken) return;
  auto max_chars = std::max<std::uint64_t>(s.settings.max_line_chars, 1);
  if (text::utf8_length(line.text) > max_chars) line.text = std::string(text::utf8_cut(line.text, max_chars));
  s.lines.push_back(std::move(line));
  auto max_lines = std::max<std::uint64_t>(s.settings.max_lines, 1);
  while (s.lines.size() > max_lines) s.lines.pop_front();
  // Counts accepted lines, including those since dropped from the front. With max_lines at 5000
  // the 5001st push leaves 5000 lines but makes this 5001, so the loop still sees something new.
  ++s.pushed;
}

void caption_save_result(TranscriptSaver& s, SaveOutcome outcome, std::uint64_t snapshot_count,
                         std::size_t lines_sent) {
  switch (outcome.kind) {
    case SaveOutcome::Kind::Saved:
      {
        std::lock_guard lk(s.mu);
        // snapshot_count is what pushed was when the list was copied. If it was 7 and two lines
        // came during the upload, saved becomes 7 against 9 pushed, and the next round saves
        // again.
        s.saved = std::max(s.saved, snapshot_count);
      }
      log::info(kTarget, "session {}: captions saved ({} lines)", s.session_id, lines_sent);
      break;
    case SaveOutcome::Kind::RetryLater:
      log::info(kTarget, "session {}: captions save failed; trying again later", s.session_id);
      break;
    case SaveOutcome::Kind::NotSaved:
      {
        std::lock_guard lk(s.mu);
        // A refused list counts as handled, so the same lines are not sent every interval; the
        // next pushed line makes the counts differ and the whole list goes out again.
        s.saved = std::max(s.saved, snapshot_count);
      }
      log::warn(kTarget, "session {}: captions not saved (HTTP {})", s.session_id, outcome.status);
      break;
    case SaveOutcome::Kind::SaveStopped:
      {
        std::lock_guard lk(s.mu);
        s.closed = true;
        s.lines.clear();
      }
      log::info(kTarget, "session {}: captions save stopped (HTTP {})", s.session_id, outcome.status);
      break;
  }
}

rt::Task<void> caption_saver_loop(std::shared_ptr<TranscriptSaver> s) {
  for (;;) {
    co_await s->timer->sleep_for(s->settings.save_interval);
    std::vector<TranscriptLine> snapshot;
    std::uint64_t count = 0;
    {
      std::lock_guard lk(s->mu);
      if (s->closed || s->finishing || s->final_taken) co_return;
      if (s->pushed != s->saved && !s->lines.empty()) {
        // Raised under the same lock that checked finishing, so caption_saver_finish either sees
        // this save or can rely on none starting.
        s->saving = true;
        snapshot.assign(s->lines.begin(), s->lines.end());
        count = s->pushed;
      }
    }
    if (snapshot.empty()) continue;
    std::size_t sent = snapshot.size();
    SaveOutcome outcome = co_await s->upload(std::move(snapshot));
    {
      std::lock_guard lk(s->mu);
      s->saving = false;
    }
    caption_save_result(*s, outcome, count, sent);
    {
      std::lock_guard lk(s->mu);
      if (s->closed || s->finishing || s->final_taken) co_return;
    }
  }
}

void caption_saver_start(const std::shared_ptr<TranscriptSaver>& s, rt::Runtime& runtime) {
  {
    std::lock_guard lk(s->mu);
    if (s->closed) return;
  }
  std::lock_guard lk(s->task_mu);
  if (s->task_started) return;
  // Stays set after the task is cancelled, so a saver gets one periodic task in its life.
  s->task_started = true;
  s->task = runtime.spawn("caption-saver", caption_saver_loop(s));
}

void caption_saver_close(TranscriptSaver& s, std::string_view reason) {
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.lines.clear();
  }
  {
    std::lock_guard lk(s.task_mu);
    if (s.task) {
      s.task->cancel();
      s.task.reset();
    }
  }
  log::info(kTarget, "session {}: captions save closed ({})", s.session_id, reason);
}

void caption_saver_finish(TranscriptSaver& s) {
  bool saving;
  {
    std::lock_guard lk(s.mu);
    s.finishing = true;
    saving = s.saving;
  }
  // Only an idle loop is cancelled here. An upload under way goes on, and its handle stays for
  // caption_saver_finish_and_wait.
  if (!saving) {
    std::lock_guard lk(s.task_mu);
    if (s.task) {
      s.task->cancel();
      s.task.reset();
    }
  }
}

rt::Task<void> caption_saver_finish_and_wait(TranscriptSaver& s) {
  caption_saver_finish(s);
  std::optional<rt::TaskHandle> task;
  {
    std::lock_guard lk(s.task_mu);
    // Taken out so that the join below runs without task_mu. A moved-from optional still holds a
    // value, hence the reset.
    task = std::move(s.task);
    s.task.reset();
  }
  if (!task) co_return;
  bool saving;
  {
    std::lock_guard lk(s.mu);
    saving = s.saving;
  }
  if (saving) {
    bool ended = co_await captions::within_void(*s.timer, s.settings.finish_wait, task->join());
    if (ended) co_return;
  }
  task->cancel();
  co_await task->join();
  std::lock_guard lk(s.mu);
  // A cancelled loop may not have reached the step that lowers this flag.
  s.saving = false;
}

rt::Task<void> caption_saver_final_save(TranscriptSaver& s) {
  std::vector<TranscriptLine> snapshot;
  std::uint64_t count = 0;
  {
    std::lock_guard lk(s.mu);
    if (s.closed || s.final_taken) co_return;
    // Set before the upload: from here transcript_push refuses lines, the loop ends, and a second
    // final save returns at once.
    s.final_taken = true;
    if (s.lines.empty()) co_return;
    snapshot.assign(s.lines.begin(), s.lines.end());
    count = s.pushed;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The snapshot is passed as a copy because the second attempt needs it again. A time-out
    // counts as RetryLater; with the default settings both attempts and the pause take about 8 + 2
    // + 8 = 18 seconds at most.
    auto got = co_await captions::within(*s.timer, s.settings.final_attempt_limit, s.upload(snapshot));
    SaveOutcome outcome = got ? *got : SaveOutcome{SaveOutcome::Kind::RetryLater, 0};
    caption_save_result(s, outcome, count, snapshot.size());
    if (outcome.kind != SaveOutcome::Kind::RetryLater) co_return;
    if (attempt == 1) {
      co_await s.timer->sleep_for(s.settings.retry_delay);
    } else {
      log::warn(kTarget, "session {}: captions final save gave up ({} lines)", s.session_id, snapshot.size());
    }
  }
}

}  // namespace vornu::caption_save
