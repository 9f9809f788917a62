#pragma once
// The finish of a recording: every chunk sent, POST /api/recordings/{}/finish, missing chunks
// supplied again.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/api/finish.hpp"
#include "core/session_failure/session_failure.hpp"
#include "core/uploader/session_uploader.hpp"

namespace vornu {

struct FinishOutcome {
  enum class Kind : std::uint8_t {
    Finished = 0,      // text: the run id (empty when none)
    LeftToServer = 1,  // count: missing chunks found in `dropped`
    StillMissing = 2,  // count: rounds
    Refused = 3,       // text: the error's display text
    Abandoned = 4,
    SessionIs = 5,     // text: the service's word
    ServerFailed = 6,  // text (status polling only)
    TimedOut = 7,      // (status polling only)
  };
  Kind kind = Kind::Finished;
  std::string text;
  std::uint64_t count = 0;

  static FinishOutcome finished(std::string run_id) { return {Kind::Finished, std::move(run_id), 0}; }
  static FinishOutcome left_to_server(std::uint64_t n) { return {Kind::LeftToServer, {}, n}; }
  static FinishOutcome still_missing(std::uint64_t rounds) { return {Kind::StillMissing, {}, rounds}; }
  static FinishOutcome refused(std::string text) { return {Kind::Refused, std::move(text), 0}; }
  static FinishOutcome abandoned() { return {Kind::Abandoned, {}, 0}; }
  static FinishOutcome session_is(std::string word) { return {Kind::SessionIs, std::move(word), 0}; }
  static FinishOutcome server_failed(std::string text) { return {Kind::ServerFailed, std::move(text), 0}; }
  static FinishOutcome timed_out() { return {Kind::TimedOut, {}, 0}; }

  bool operator==(const FinishOutcome&) const = default;
};

// Finished, LeftToServer, and SessionIs "done", "failed", "uploaded" or "processing": the
// service has the recording, so status polling follows. Anything else is a session failure.
bool finish_goes_to_polling(const FinishOutcome& outcome);

// Runs until it has an outcome; transient failures and a signed-out state are retried
// without limit.
rt::Task<FinishOutcome> finish_upload(std::shared_ptr<SessionUploader> uploader, std::map<Track, std::uint32_t> expected,
                                      api::SpeakerEventsAtStop speaker_events);

// The same step for a stored session taken up again (expected may lack a track or be empty).
rt::Task<FinishOutcome> finish_recovered_session(api::SpeakerEventsAtStop speaker_events,
                                                 std::shared_ptr<SessionUploader> uploader,
                                                 std::map<Track, std::uint32_t> expected);

// The failure end of an upload as the recorder's failure: Refused "HTTP 404…"/"HTTP 403…"
// is OtherAccount, Abandoned Superseded, the other upload errors Refused with their display
// text, StillMissing, ServerFailed with its text, TimedOut Timeout.
SessionFailure session_error_from_upload(const UploadError& e);
SessionFailure session_error_from_upload(const FinishOutcome& outcome);

}  // namespace vornu
