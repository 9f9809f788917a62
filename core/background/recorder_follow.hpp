#pragma once
// The background tasks' view of the recorder: its status as the follower reads it, one pass of
// its recovery counted, and the wake of uploads that waited for a sign-in or the network.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/background/processed_notice.hpp"
#include "core/background/resume.hpp"
#include "core/recorder/recorder.hpp"
#include "core/session_failure/session_failure.hpp"
#include "core/recorder/stored_sessions.hpp"

namespace vornu::background {

// The user text of a failed recording, English or Japanese.
using FailureText = std::function<std::string(const SessionFailure& failure, bool english)>;

RecorderActivity recorder_activity(const RecorderStatus& status, const FailureText& text);
FollowedStatus followed_status(const RecorderStatus& status, const FailureText& text);

// Subscribes to the recorder's status: the follower's first status and its change source.
void follow_recorder(ProcessedNotice& deps, const std::shared_ptr<Recorder>& recorder, FailureText text);

// Finished outcomes count as done; kept failures that are not tried again as failed; the
// rest is left for a later attempt.
RecoveryCounts count_outcomes(const std::vector<std::pair<std::string, SessionOutcome>>& outcomes);

// Under the recorder's lock takes the uploaders of the sessions being recorded, uploaded or
// processed; then, without it, lets the paused ones go on.
void wake_waiting_uploads(Recorder& recorder);

}  // namespace vornu::background
