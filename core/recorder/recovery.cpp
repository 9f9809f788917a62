/*
 * Resumes sessions left in the store: sends what the server lacks, asks it to finish, then polls
 * for the verdict. `recover_sessions` sorts the stored sessions into ones held back with an
 * outcome and ones it claims in `in_recovery`, spawns a task per claimed session and joins them in
 * list order. Each task runs `recover_session`, which corrects the record from the server's
 * status, gives up unreadable chunks at the end and finishes the upload. `follow_server_retry`
 * does only the polling part, for an uploader it is given. Recorder state and uploader state have
 * separate locks, and neither is held across a `co_await`.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "core/api/endpoints.hpp"
#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/uploader/finish.hpp"
#include "core/uploader/status_poll.hpp"

namespace vornu {

namespace {

// Drops every trailing slash so that two spellings of a base address compare equal: "host/app//"
// becomes "host/app", and "/" becomes empty.
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A chunk count is the highest number plus one, so number 4294967295 would need a count of
// 4294967296, one more than 32 bits hold.
constexpr std::uint32_t uncountable = std::numeric_limits<std::uint32_t>::max();

// Takes the id out of `in_recovery` on every way out of the task.
struct RecoveryGuard {
  std::shared_ptr<Recorder> r;
  std::string id;
  ~RecoveryGuard() {
    auto lk = r->lock_state();
    r->state(lk).in_recovery.erase(id);
  }
};

struct ResumingGuard {
  std::shared_ptr<Recorder> r;
  ~ResumingGuard() {
    auto lk = r->lock_state();
    auto& n = r->state(lk).resuming;
    // The test stops the count at zero instead of letting it go below.
    if (n > 0) --n;
    r->notify_status(lk);
  }
};


// Erases every entry equal to `ref`; a queue without it stays as it was.
void remove_from_queue(std::deque<ChunkRef>& q, ChunkRef ref) { q.erase(std::remove(q.begin(), q.end(), ref), q.end()); }

}  // namespace

// Renders an outcome for the log line, for example Done { meeting_id: Some("m1") }. A `Kept`
// outcome must carry its failure, because it is dereferenced without a test.
std::string session_outcome_debug(const SessionOutcome& o) {
  switch (o.kind) {
    case SessionOutcome::Kind::Done:
      return fmt::format("Done {{ meeting_id: {} }}", o.meeting_id ? "Some(" + quote_text(*o.meeting_id) + ")" : "None");
    case SessionOutcome::Kind::WaitingForSignIn: return "WaitingForSignIn";
    case SessionOutcome::Kind::OtherServer: return "OtherServer";
    case SessionOutcome::Kind::NeedsDecision: return "NeedsDecision";
    case SessionOutcome::Kind::Empty: return "Empty";
    case SessionOutcome::Kind::Kept: return "Kept(" + session_failure_debug(*o.failure) + ")";
  }
  return "Empty";
}

// Takes one session from its stored record to an outcome. The id should already be in
// `in_recovery`; the guard takes it out however the coroutine ends. Failures of the upload or the
// polling come back as `Kept`, while exceptions pass to the caller.
rt::Task<SessionOutcome> recover_session(SessionRecord record, std::shared_ptr<Recorder> recorder) {
  const std::string id = record.id;
  RecoveryGuard guard{recorder, id};
  Recorder& r = *recorder;

  auto on_disk = chunks_on_disk(*r.store, id);
  // With no chunks on disk there is nothing to send, so the session is deleted. A record in
  // `Processing` is past sending and still has a verdict to fetch, so it goes on without files.
  if (on_disk.empty() && record.phase != SessionPhase::Processing) {
    store_delete_session(*r.store, id);
    co_return SessionOutcome::empty();
  }
  // A failed status request does not end the recovery: `status` stays empty, the sent marks in the
  // record are used as they are, and only the phase decides `settled`.
  std::optional<api::RecordingStatus> status;
  if (auto s = co_await api::api_recording_status(r.api, id); s) {
    status = std::move(*s);
  } else {
    log::info(recorder_log_target, "session {}: recovery: no status from the server ({}); sending what is pending", id,
              api::api_error_fmt(s.error()));
  }
  static const std::set<std::string, std::less<>> settled_words{"done", "failed", "uploaded", "processing"};
  // A settled session skips both sending and finishing and goes straight to polling. "failed"
  // counts as settled too, so the polling decides how that session ends.
  bool settled = record.phase == SessionPhase::Processing || (status && settled_words.count(status->status));

  auto uploader = attach_stored_session(r, id);
  if (!uploader) co_return SessionOutcome::empty();

  std::map<Track, std::uint32_t> expected;
  if (!settled) {
    if (status && status->received) {
      std::uint64_t held = 0;
      std::size_t queued = 0;
      {
        // The server's list overrides the local marks. If the record has 0 and 1 sent and 2
        // unsent, and the server lists 0, 2 and 3, then 1 becomes unsent again, 2 becomes sent and
        // 3 is added as sent. A track absent from the list has all its chunks marked unsent.
        std::lock_guard lk(uploader->lock);
        SessionRecord& rec = uploader->state.record;
        for (Track t : all_tracks) {
          std::set<std::uint32_t> s;
          if (auto it = status->received->find(t); it != status->received->end()) {
            for (auto n : it->second) {
              // A number whose count would not fit in 32 bits is not taken from the service.
              if (n == uncountable) continue;
              s.insert(n);
            }
          }
          std::string word(track_word(t));
          auto cit = rec.chunks.find(word);
          if (cit != rec.chunks.end())
            for (auto& [n, sent] : cit->second) sent = s.count(n) > 0;
          for (auto n : s) {
            // A chunk given up earlier stays dropped even when the server lists it; adding it
            // again would undo that decision.
            if (session_has_chunk(rec.dropped, t, n)) continue;
            auto& map = rec.chunks[word];
            map.try_emplace(n, true);
          }
        }
        for (auto& [t, list] : *status->received) held += list.size();
        auto pending = collect_pending_chunks(rec.chunks);
        // The queue is replaced, not extended, because marks may have changed in both directions.
        uploader->state.queue.assign(pending.begin(), pending.end());
        queued = uploader->state.queue.size();
        save_session_state(*uploader, rec);
        publish_upload_status(*uploader);
      }
      log::info(recorder_log_target, "session {}: recovery: the server holds {} chunk(s); {} to send", id, held, queued);
    }

    // Working on a snapshot lets the chunk files be verified without holding the uploader's lock.
    SessionRecord copy = session_record_snapshot(*uploader);
    std::vector<ChunkRef> give_up;
    std::map<Track, std::optional<std::uint32_t>> last_good;
    for (Track t : all_tracks) {
      auto cit = copy.chunks.find(track_word(t));
      if (cit == copy.chunks.end()) continue;
      std::vector<std::uint32_t> candidates;
      std::optional<std::uint32_t> good;
      for (auto& [n, sent] : cit->second) {
        if (n == uncountable) continue;  // cannot be counted; never a good chunk
        // A chunk the server holds is good without a look at its file; an unsent one needs a file
        // that passes verification. `good` ends as the highest such number, which relies on the
        // map running in ascending order.
        bool ok = sent;
        if (!ok) {
          auto path = chunk_path(*r.store, id, t, n);
          ok = path && verify_chunk_file(*path).has_value();
        }
        if (ok)
          good = n;
        else
          candidates.push_back(n);
      }
      last_good[t] = good;
      // Only bad chunks after the last good one are given up. With 0 sent, 1 bad, 2 good and 3
      // bad, just 3 goes; 1 stays in the record, since dropping it would hide a gap in the middle.
      // With no good chunk, all candidates go.
      for (auto n : candidates)
        if (!good || n > *good) give_up.push_back({t, n});
    }
    if (!give_up.empty()) {
      std::size_t ours = 0, theirs = 0;
      for (auto& [t, n] : give_up) (t == Track::Ours ? ours : theirs)++;
      log::warn(recorder_log_target, "session {}: recovery: giving up unclosed chunk(s) at the end: ours={} theirs={}",
                id, ours, theirs);
      std::lock_guard lk(uploader->lock);
      for (auto& ref : give_up) {
        if (auto path = chunk_path(*r.store, id, ref.first, ref.second)) {
          std::error_code ec;
          auto target = *path;
          target += ".corrupt";
          // An earlier set-aside copy is kept as it is.
          if (!std::filesystem::exists(target, ec)) std::filesystem::rename(*path, target, ec);
        }
        // The drop happens whether or not a file was found or renamed, and it leaves both record
        // and queue, so the chunk is not offered for sending again.
        session_drop_chunk(uploader->state.record, ref.first, ref.second);
        remove_from_queue(uploader->state.queue, ref);
      }
      save_session_state(*uploader, uploader->state.record);
      publish_upload_status(*uploader);
    }
    for (Track t : all_tracks) {
      // `copy` predates the drops, so a track whose chunks were all given up is still listed, with
      // a count of 0.
      bool listed = copy.chunks.count(track_word(t)) || (copy.expected && copy.expected->count(track_word(t)));
      if (!listed) continue;
      std::uint64_t count = 0;
      if (auto g = last_good[t]) count = std::uint64_t(*g) + 1;  // never above 2^32 - 1: the last is refused
      // A count already in the record can only lower the result: last good chunk 4 gives 5, and a
      // recorded 3 makes it 3.
      if (copy.expected)
        if (auto e = copy.expected->find(track_word(t)); e != copy.expected->end())
          count = std::min<std::uint64_t>(count, e->second);
      expected[t] = static_cast<std::uint32_t>(count);
    }
  }

  bool tags_on = r.prefs && r.prefs->speaker_tags_enabled();
  std::optional<std::vector<SpeakerEvent>> stored_runs = session_record_snapshot(*uploader).speaker_events;
  if (stored_runs)
    log::info(recorder_log_target, "session {}: recovery: speakerEvents={} {}", id, stored_runs->size(),
              tags_on ? "sent" : "withdrawn");

  // The failure is copied into the recorded result first, so it can still be moved into the
  // outcome afterwards.
  auto fail = [&](SessionFailure f) {
    record_upload_result(r, id, *uploader, std::unexpected(f));
    return SessionOutcome::kept(std::move(f));
  };
  if (!settled) {
    r.publish_status(id, SessionState::uploading());
    api::SpeakerEventsAtStop events;
    if (tags_on)
      events = api::SpeakerEventsStored{};
    else
      events = api::SpeakerEventsWithdrawn{};
    FinishOutcome fin = co_await finish_recovered_session(std::move(events), uploader, expected);
    if (!finish_goes_to_polling(fin)) co_return fail(session_error_from_upload(fin));
  }
  r.publish_status(id, SessionState::processing());
  auto verdict = co_await uploader_status_retry(uploader);
  if (!verdict) co_return fail(session_error_from_upload(verdict.error()));
  // Local files go only once a verdict is in; the failure paths above return before this line and
  // leave them stored.
  if (!r.keep_originals()) store_delete_session(*r.store, id);
  r.publish_status(id, SessionState::done(*verdict));
  co_return SessionOutcome::done(*verdict);
}

// Recovers the stored sessions that are free to be taken. Held-back sessions appear in the result
// only with `report_all`; live, busy or already claimed ones are left out either way.
rt::Task<std::vector<std::pair<std::string, SessionOutcome>>> recover_sessions(std::shared_ptr<Recorder> recorder,
                                                                               bool report_all) {
  using Result = std::vector<std::pair<std::string, SessionOutcome>>;
  Recorder& r = *recorder;
  sweep_old_sessions(r);
  std::vector<SessionRecord> listed = store_list_sessions(*r.store);
  if (listed.empty()) co_return Result{};
  bool signed_in = co_await r.api->api_has_credential();
  std::string base = strip_slashes(r.api->config().base_url);

  struct Item {
    std::string id;
    std::optional<SessionOutcome> held;  // held back with this outcome
    std::optional<SessionRecord> taken;
  };
  std::vector<Item> items;
  {
    // The checks come after the last wait before spawning, and share one lock with the insertion
    // into `in_recovery`, so two overlapping calls cannot claim the same session.
    auto lk = r.lock_state();
    RecorderState& st = r.state(lk);
    if (st.starting) co_return Result{};
    for (auto& rec : listed) {
      if (st.live && st.live->id == rec.id) continue;
      if (auto it = st.sessions.find(rec.id); it != st.sessions.end() && it->second.state.busy()) continue;
      if (st.in_recovery.count(rec.id)) continue;
      // The order sets which reason is reported: a failed session of another server counts as
      // `OtherServer`, and a failed one needs a decision even when nobody is signed in.
      if (strip_slashes(rec.server_base) != base)
        items.push_back({rec.id, SessionOutcome::other_server(), {}});
      else if (rec.phase == SessionPhase::Failed)
        items.push_back({rec.id, SessionOutcome::needs_decision(), {}});
      else if (!signed_in)
        items.push_back({rec.id, SessionOutcome::waiting_for_sign_in(), {}});
      else {
        st.in_recovery.insert(rec.id);
        items.push_back({rec.id, std::nullopt, rec});
      }
    }
  }
  bool any_taken = std::any_of(items.begin(), items.end(), [](const Item& i) { return i.taken.has_value(); });
  std::optional<ResumingGuard> resuming;
  if (any_taken) {
    auto lk = r.lock_state();
    ++r.state(lk).resuming;
    r.notify_status(lk);
    resuming.emplace(ResumingGuard{recorder});
  }
  // The result cells are shared with the task, so they stay valid for it even if this coroutine's
  // frame goes first.
  struct Slot {
    std::shared_ptr<std::optional<SessionOutcome>> out = std::make_shared<std::optional<SessionOutcome>>();
    std::shared_ptr<std::string> failure = std::make_shared<std::string>();
    rt::TaskHandle handle;
  };
  std::vector<Slot> slots(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].taken) continue;
    auto out = slots[i].out;
    auto failure = slots[i].failure;
    // The lambda captures nothing and takes everything as parameters, which are copied into the
    // coroutine frame. Captures would dangle, as the lambda object dies at the end of the loop
    // pass.
    auto body = [](SessionRecord rec, std::shared_ptr<Recorder> rc, std::shared_ptr<std::optional<SessionOutcome>> o,
                   std::shared_ptr<std::string> why) -> rt::Task<void> {
      try {
        *o = co_await recover_session(std::move(rec), rc);
      } catch (const std::exception& e) {
        *why = e.what();
        throw;
      }
    };
    slots[i].handle = r.runtime().spawn(fmt::format("recover {}", items[i].id),
                                        body(std::move(*items[i].taken), recorder, out, failure));
  }
  Result result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SessionOutcome outcome;
    if (items[i].held) {
      if (!report_all) continue;
      outcome = *items[i].held;
    } else {
      co_await slots[i].handle.join();
      if (*slots[i].out) {
        outcome = **slots[i].out;
      } else {
        {
          // A task that ended before entering `recover_session` never built its guard, so the
          // claim is released here; erasing an id that is already gone does nothing.
          auto lk = r.lock_state();
          r.state(lk).in_recovery.erase(items[i].id);
        }
        std::string why = slots[i].failure->empty() ? std::string("cancelled") : *slots[i].failure;
        outcome = SessionOutcome::kept(SessionFailure::refused("resume task: " + why));
      }
    }
    log::info(recorder_log_target, "session {}: recovery: {}", items[i].id, session_outcome_debug(outcome));
    result.emplace_back(items[i].id, std::move(outcome));
  }
  co_return result;
}

// Waits for the server's verdict without sending any chunks. On success the stored session is
// deleted, unless originals are kept, before the result is recorded; on failure it stays in the
// store.
rt::Task<void> follow_server_retry(std::string id, std::shared_ptr<Recorder> recorder,
                                   std::shared_ptr<SessionUploader> uploader) {
  recorder->publish_status(id, SessionState::processing());
  auto verdict = co_await uploader_status_retry(uploader);
  if (verdict) {
    log::info(recorder_log_target, "session {}: retry done", id);
    if (!recorder->keep_originals()) store_delete_session(*recorder->store, id);
    record_upload_result(*recorder, id, *uploader, UploadResult(*verdict));
    co_return;
  }
  record_upload_result(*recorder, id, *uploader, std::unexpected(session_error_from_upload(verdict.error())));
}

}  // namespace vornu
