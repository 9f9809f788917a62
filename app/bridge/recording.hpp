#pragma once
// The single start of a recording, the page's start and stop, and the start that waits for
// the user's consent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/command.hpp"
#include "core/session_failure/session_failure.hpp"
#include "core/recorder/session_start.hpp"

namespace vornu::bridge {

struct StartOutcome {
  enum class Kind : std::uint8_t { Started, AlreadyStarting, Refused, Failed };
  Kind kind = Kind::Started;
  StartRefusal refusal = StartRefusal::UpdateRequired;  // Refused
  std::optional<SessionFailure> failure;                // Failed
};

// The user text of a refusal.
std::string_view start_refusal_text(bool english, StartRefusal refusal);

// Every start goes through here: stamps the start request, stops both set-up meters, has the
// recorder start the session and answers a refusal with the page where it can be resolved.
rt::Task<StartOutcome> start_recording(shell::App app, std::optional<std::string> meeting, std::optional<url::Url> page,
                                       bool tour, StartTrigger trigger);

// Takes the start that waits for consent out, leaving none.
std::optional<state::PendingStart> take_pending_start(state::AppState& st);

// The start that waited for consent, now given.
rt::Task<void> consent_start_task(shell::App app, state::PendingStart start);

}  // namespace vornu::bridge
