/*
 * Closes a recording with the service: the uploader's queue is drained, the finish request is
 * posted, and chunks reported missing in a 409 go back on the queue for another round. Each round
 * subscribes to the status channel, kicks the upload loop and waits until nothing is queued or in
 * flight. The session record is changed and saved under the uploader's lock, and values needed
 * across awaits are copied out of it first. The resulting FinishOutcome either leads on to status
 * polling or is mapped here to a SessionFailure.
 */
#include "core/uploader/finish.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/api/client.hpp"
#include "core/api/errors.hpp"
#include "core/api/wire_time.hpp"
#include "core/base/log.hpp"
#include "core/store/session_store.hpp"
#include "core/uploader/upload_loop.hpp"

namespace vornu {
namespace {

constexpr std::string_view target = "vornu_core::uploader";

// Keeps "no list" apart from an empty list: none stays none, and an empty list stays an empty
// list.
std::optional<std::vector<api::SpeakerRun>> runs_of(const std::optional<std::vector<SpeakerEvent>>& events) {
  if (!events) return std::nullopt;
  std::vector<api::SpeakerRun> out;
  out.reserve(events->size());
  for (const auto& e : *events) out.push_back({e.name, e.start, e.end});
  return out;
}

// Unlike runs_of, an empty list becomes none here, so the record does not keep an empty list. The
// two structs order their fields differently, which matters for the brace initialisers.
std::optional<std::vector<SpeakerEvent>> events_of(const std::optional<std::vector<api::SpeakerRun>>& runs) {
  if (!runs || runs->empty()) return std::nullopt;
  std::vector<SpeakerEvent> out;
  out.reserve(runs->size());
  for (const auto& r : *runs) out.push_back({r.start, r.end, r.name});
  return out;
}

// The usable part of a 409's `missing`: per track, the numbers that are u32 values.
std::map<Track, std::vector<std::uint32_t>> missing_lists(const json::Value& body) {
  std::map<Track, std::vector<std::uint32_t>> out;
  const json::Value* missing = body.find_last("missing");
  if (!missing || !missing->is_object()) return out;
  for (Track t : all_tracks) {
    const json::Value* list = missing->find_last(track_word(t));
    if (!list || !list->is_array()) continue;
    std::vector<std::uint32_t> numbers;
    // Entries that are not u32 numbers are skipped one by one. A track left with no usable number
    // gets no entry, so an empty map tells the caller there is nothing to supply.
    for (const auto& e : list->as_array())
      if (e.is_number())
        if (auto n = e.as_number().to_u32()) numbers.push_back(*n);
    if (!numbers.empty()) out[t] = std::move(numbers);
  }
  return out;
}

}  // namespace

bool finish_goes_to_polling(const FinishOutcome& o) {
  using K = FinishOutcome::Kind;
  if (o.kind == K::Finished || o.kind == K::LeftToServer) return true;
  return o.kind == K::SessionIs &&
         (o.text == "done" || o.text == "failed" || o.text == "uploaded" || o.text == "processing");
}

// Saves the expected counts and the speaker events, then alternates between draining the queue and
// posting the finish. The inner request loop repeats the post on passing failures, and leaving it
// with `break` starts the next round.
rt::Task<FinishOutcome> finish_upload(std::shared_ptr<SessionUploader> u, std::map<Track, std::uint32_t> expected,
                                      api::SpeakerEventsAtStop speaker_events) {
  // Both references point into *u, which the shared_ptr in the coroutine frame keeps alive across
  // the awaits.
  const std::string& id = u->session_id;
  const auto& cfg = u->config;
  std::optional<std::vector<api::SpeakerRun>> send;
  std::optional<api::StopTrigger> trigger;
  std::optional<std::string> client_t0;
  {
    // Everything the request needs later is copied out in this block, because the lock must not be
    // held across an await.
    std::lock_guard lk(u->lock);
    auto& rec = u->state.record;
    TrackWordMap<std::uint32_t> words;
    for (const auto& [t, n] : expected) words[std::string(track_word(t))] = n;
    // The stored counts are replaced as a whole, so a track absent from `expected` loses its
    // earlier count.
    rec.expected = std::move(words);
    rec.phase = SessionPhase::Uploading;
    auto fields = api::finish_body_field(speaker_events, runs_of(rec.speaker_events), rec.speaker_events_sent);
    rec.speaker_events = events_of(fields.keep);
    // Set and saved before the request goes out, so the record says "sent" even if the answer
    // never arrives.
    if (fields.send && !fields.send->empty()) rec.speaker_events_sent = true;
    save_session_state(*u, rec);
    if (rec.stop_trigger) trigger = api::parse_stop_trigger(*rec.stop_trigger);
    client_t0 = rec.client_t0;
    send = std::move(fields.send);
  }

  // With zero rounds nothing is sent, but the record has already been saved in the Uploading
  // phase.
  if (cfg.finish_rounds == 0) co_return FinishOutcome::still_missing(0);
  std::uint32_t round = 0;
  for (;;) {
    ++round;
    // Subscribed before the kick, so a status published by the kick counts as a change. The loop
    // reads the current status before it waits, so a state already reached is not waited for.
    auto rx = u->subscribe();
    uploader_kick(u);
    for (;;) {
      UploadStatus s = rx.borrow();
      // Must come before the queue test: uploader_kick does not start the loop under a final
      // reason and the failed chunk is back on the queue, so the queue would not drain. Other
      // reasons keep waiting, as the retry timer restarts the loop.
      if (s.wait_reason && s.wait_reason->is_final()) {
        const auto& w = *s.wait_reason;
        if (w.kind == UploadError::Kind::Refused) co_return FinishOutcome::refused(w.text);
        if (w.kind == UploadError::Kind::Abandoned) co_return FinishOutcome::abandoned();
        co_return FinishOutcome::session_is(w.text);
      }
      // An empty queue is not enough, since a chunk is off the queue while it is being sent;
      // `running` falls when the loop ends.
      if (s.queued == 0 && !s.running) break;
      if (!co_await wait_status_change(rx)) break;
    }

    std::uint32_t tries = 0;
    for (;;) {
      // This preset error stands when the id is not a UUID, so such an id does not get into a
      // request path.
      std::expected<api::HttpResponse, api::ApiError> answer =
          std::unexpected(api::ApiError::unexpected("session id is not a UUID"));
      if (is_session_id(id)) {
        // Built anew for each attempt, because the current time in it would be stale after a long
        // retry wait. A stored start time that does not parse leaves the clock out.
        std::optional<api::ClientClock> clock;
        if (client_t0 && api::parse_wire_time(*client_t0))
          clock = api::ClientClock{*client_t0, api::format_client_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))};
        api::ApiCall call;
        call.method = api::ApiMethod::Post;
        call.path = fmt::format("/api/recordings/{}/finish", id);
        call.body = api::compact_json(api::finish_request_body(expected, send, trigger, clock));
        call.content_type = "application/json";
        // 409 is accepted so that its body comes back as an answer and `missing` can be read from
        // it.
        call.accepted = {202, 409};
        call.timeout = cfg.request_timeout;
        answer = co_await u->api->api_send(std::move(call));
      }

      std::optional<api::ApiError> failure;
      if (answer && answer->status == 202) {
        auto obj = api::json_object_body(answer->body);
        if (!obj) {
          failure = obj.error();
        } else {
          // A missing or non-string runId leaves this empty, and the finish still counts as
          // successful.
          std::string run_id;
          if (const json::Value* r = obj->find_last("runId"); r && r->is_string()) run_id = r->as_string();
          // Takes the lock itself, so it has to run before the guard below; the mutex is not
          // recursive.
          set_upload_wait_reason(*u, std::nullopt);
          {
            std::lock_guard lk(u->lock);
            auto& rec = u->state.record;
            rec.phase = SessionPhase::Processing;
            rec.run_id = run_id;
            rec.speaker_events.reset();
            rec.speaker_events_sent.reset();
            save_session_state(*u, rec);
          }
          co_return FinishOutcome::finished(std::move(run_id));
        }
      } else if (answer) {
        auto obj = api::json_object_body(answer->body);
        std::map<Track, std::vector<std::uint32_t>> missing;
        if (obj) missing = missing_lists(*obj);
        // A 409 that names no usable chunk is treated as an error and classified below.
        if (missing.empty()) {
          failure = api::api_error_from_response(answer->body, answer->status);
        } else {
          set_upload_wait_reason(*u, std::nullopt);
          std::uint64_t requeued = 0;
          std::uint64_t cannot_supply = 0;
          {
            std::lock_guard lk(u->lock);
            auto& st = u->state;
            for (const auto& [t, numbers] : missing) {
              // Valid numbers run from 0 to the expected count minus one: with 12 expected, 11 is
              // requeued and 12 is ignored. A track without a count has bound 0, so its numbers
              // are all ignored.
              auto bound_it = expected.find(t);
              // 64 bits: a count is at most 2^32 - 1, a number at most the same.
              const std::uint64_t bound = bound_it == expected.end() ? 0 : bound_it->second;
              for (std::uint32_t n : numbers) {
                if (std::uint64_t{n} >= bound) continue;
                // A dropped chunk was given up by the upload loop and its file removed, so it
                // cannot be sent again.
                if (session_chunk_dropped(st.record.dropped, t, n)) {
                  ++cannot_supply;
                  continue;
                }
                // State 0 in the saved record lets a later uploader_start queue the chunk again.
                // The search keeps a number listed twice, or still waiting, from being queued
                // twice.
                session_mark_chunk(st.record, t, n, 0);
                if (std::find(st.queue.begin(), st.queue.end(), ChunkRef{t, n}) == st.queue.end())
                  st.queue.emplace_back(t, n);
                ++requeued;
              }
            }
            save_session_state(*u, st.record);
            publish_upload_status(*u);
            if (requeued == 0)
              log::warn(target, "session {}: finish: {} missing chunk(s) cannot be supplied; left to the server", id,
                        cannot_supply);
          }
          // Nothing was put back, so another round would change nothing.
          if (requeued == 0) co_return FinishOutcome::left_to_server(cannot_supply);
          // In the last round the requeued chunks stay queued and saved as pending, but no upload
          // is started for them here. With 3 rounds, the third such 409 gives still_missing(3).
          if (round >= cfg.finish_rounds) co_return FinishOutcome::still_missing(cfg.finish_rounds);
          break;  // next round
        }
      } else {
        failure = answer.error();
      }

      const api::ApiError& err = *failure;
      auto cls = api::classify_api_error(err);
      using FK = api::ServerFailure::Kind;
      // A 409 is not repeated even when classified as transient; it falls through to Refused
      // below.
      const bool is_409 = err.kind == api::ApiError::Kind::Http && err.status == 409;
      if (cls.kind == FK::Transient && !is_409) {
        ++tries;
        // With 5 tries and the default backoff, failures 1 to 4 wait about 2, 4, 8 and 16 seconds.
        // The fifth publishes Paused, waits `retry_wait` and starts counting from zero.
        if (tries < cfg.max_tries) {
          co_await rt::sleep_for(cfg.backoff(tries));
        } else {
          tries = 0;
          set_upload_wait_reason(*u, UploadError::paused(api::api_error_fmt(err)));
          co_await rt::sleep_for(cfg.retry_wait);
        }
        continue;
      }
      if (cls.kind == FK::Transient || cls.kind == FK::Rejected || cls.kind == FK::InvalidChunk)
        co_return FinishOutcome::refused(api::api_error_fmt(err));
      // Signing in again may cure this, so the wait does not count as a try.
      if (cls.kind == FK::SignedOut) {
        set_upload_wait_reason(*u, UploadError::signed_out());
        co_await rt::sleep_for(cfg.retry_wait);
        continue;
      }
      if (cls.kind == FK::Abandoned) {
        std::lock_guard lk(u->lock);
        u->state.record.speaker_events.reset();
        u->state.record.speaker_events_sent.reset();
        save_session_state(*u, u->state.record);
        co_return FinishOutcome::abandoned();
      }
      // The service's word for the session is passed on; finish_goes_to_polling decides whether it
      // is a failure.
      co_return FinishOutcome::session_is(cls.reason);
    }
  }
}

rt::Task<FinishOutcome> finish_recovered_session(api::SpeakerEventsAtStop speaker_events,
                                                 std::shared_ptr<SessionUploader> uploader,
                                                 std::map<Track, std::uint32_t> expected) {
  // With an empty `expected` every reported number is out of range, so a 409 that lists chunks
  // ends as left_to_server(0).
  co_return co_await finish_upload(std::move(uploader), std::move(expected), std::move(speaker_events));
}

SessionFailure session_error_from_upload(const UploadError& e) {
  // The status is recognised by the start of the display text, so this depends on the wording of
  // api_error_fmt.
  if (e.kind == UploadError::Kind::Refused && (e.text.starts_with("HTTP 404") || e.text.starts_with("HTTP 403")))
    return SessionFailure::other_account();
  if (e.kind == UploadError::Kind::Abandoned) return SessionFailure::superseded();
  return SessionFailure::refused(upload_error_fmt(e));
}

SessionFailure session_error_from_upload(const FinishOutcome& o) {
  using K = FinishOutcome::Kind;
  switch (o.kind) {
    case K::Refused: return session_error_from_upload(UploadError::refused(o.text));
    case K::Abandoned: return session_error_from_upload(UploadError::abandoned());
    case K::SessionIs: return session_error_from_upload(UploadError::session_is(o.text));
    case K::ServerFailed: return SessionFailure::server_failed(o.text);
    case K::TimedOut: return SessionFailure::timeout();
    case K::StillMissing:
    case K::Finished:
    // These two go to polling in upload_session before any mapping; they are listed to keep the
    // switch complete.
    case K::LeftToServer: break;
  }
  return SessionFailure::still_missing();
}

}  // namespace vornu
