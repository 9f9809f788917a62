#pragma once
// Sessions of earlier runs: their chunk files, their registration with the recorder, the
// 30-day retention sweep and the recovery that brings them to an end.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/recorder/recorder.hpp"

namespace vornu {

// Chunk numbers of the finished chunk files per track, ascending; a track without any is
// absent. 4294967295 is left out: its chunk count would not fit in 32 bits.
std::map<Track, std::vector<std::uint32_t>> chunks_on_disk(const SessionStore& store, std::string_view session_id);

// The session's uploader, registering a stored session first when the recorder has no entry
// for it; none when there is no entry and its record cannot be read.
std::shared_ptr<SessionUploader> attach_stored_session(Recorder& recorder, const std::string& session_id);

inline constexpr std::chrono::seconds retention_period{2'592'000};

// Deletes sessions that never reached the service 30 days after they started, unless in use.
void sweep_old_sessions(Recorder& recorder);

// Removes a session the user discarded: its entry and its folder. Refused (false) for the
// running session, one being started, and one this run is busy with.
bool discard_session(Recorder& recorder, const std::string& session_id);

struct SessionOutcome {
  enum class Kind : std::uint8_t { Done, WaitingForSignIn, OtherServer, NeedsDecision, Empty, Kept };
  Kind kind = Kind::Empty;
  std::optional<std::string> meeting_id;  // Done
  std::optional<SessionFailure> failure;  // Kept

  static SessionOutcome done(std::optional<std::string> m) { return {Kind::Done, std::move(m), {}}; }
  static SessionOutcome waiting_for_sign_in() { return {Kind::WaitingForSignIn}; }
  static SessionOutcome other_server() { return {Kind::OtherServer}; }
  static SessionOutcome needs_decision() { return {Kind::NeedsDecision}; }
  static SessionOutcome empty() { return {Kind::Empty}; }
  static SessionOutcome kept(SessionFailure f) { return {Kind::Kept, {}, std::move(f)}; }
  bool operator==(const SessionOutcome&) const = default;
};

// `Done { meeting_id: Some("…") }`, `Kept(Timeout)`, `Empty`, …
std::string session_outcome_debug(const SessionOutcome& o);

// One pass over the stored sessions; the outcomes of the sessions taken (and, with
// `report_all`, of those held back) in the store's order.
rt::Task<std::vector<std::pair<std::string, SessionOutcome>>> recover_sessions(std::shared_ptr<Recorder> recorder,
                                                                               bool report_all);
rt::Task<SessionOutcome> recover_session(SessionRecord record, std::shared_ptr<Recorder> recorder);
// After the service was asked to process a failed recording again: waits for its verdict.
rt::Task<void> follow_server_retry(std::string session_id, std::shared_ptr<Recorder> recorder,
                                   std::shared_ptr<SessionUploader> uploader);

}  // namespace vornu
