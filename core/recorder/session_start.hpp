#pragma once
// The start of a recording session: the guard, the checks, the registration with the
// service and the set-up that makes the session the running one.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/recorder/recorder.hpp"
#include "core/recorder/start_trigger.hpp"

namespace vornu {

enum class StartRefusal : std::uint8_t { UpdateRequired = 0, SignedOut = 1, ConsentNeeded = 2, InvalidMeeting = 3 };

struct StartOutcome {
  enum class Kind : std::uint8_t { Started = 0, AlreadyActive = 1, NotAllowed = 2, Failed = 3 };
  Kind kind = Kind::Started;
  StartRefusal refusal = StartRefusal::UpdateRequired;  // NotAllowed
  std::optional<SessionFailure> failure;                // Failed
  std::string session_id;                               // Started

  static StartOutcome started(std::string id) { return {Kind::Started, {}, {}, std::move(id)}; }
  static StartOutcome already_active() { return {Kind::AlreadyActive}; }
  static StartOutcome not_allowed(StartRefusal r) { return {Kind::NotAllowed, r}; }
  static StartOutcome failed(SessionFailure f) { return {Kind::Failed, {}, std::move(f)}; }
};

// The recorder's one way to begin a recording.
rt::Task<StartOutcome> start_session(std::shared_ptr<Recorder> recorder, std::optional<std::string> meeting,
                                     StartTrigger trigger, bool tour);

struct Registration {
  std::string session_id;
  std::string meeting_id;
  bool mic_only = false;
  bool joining = false;
};

// Creates the note when there is no meeting reference, then POST /api/recordings.
rt::Task<std::expected<Registration, api::ApiError>> register_recording(std::shared_ptr<Recorder> recorder,
                                                                        std::optional<std::string> meeting,
                                                                        StartTrigger trigger, bool tour);

// "process-loopback" or "endpoint-loopback" from the blocking pool; "unknown" when that fails.
rt::Task<std::string> query_capture_mode(std::shared_ptr<Recorder> recorder, bool tour);

// Everything of the session on this computer, ending with the session live and its runner started.
rt::Task<std::expected<void, SessionFailure>> set_up_session(std::shared_ptr<Recorder> recorder,
                                                             const Registration& reg, bool tour);

}  // namespace vornu
