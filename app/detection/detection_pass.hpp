#pragma once
// The program's detection pass: the gate flags from the sign-in, the recorder and the
// settings, the core pass, and its effects on the windows once every lock is free.
#include "core/meeting_detect/detection.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::app {

GateFlags detection_gate_flags(const shell::App& app);
void run_detection_pass(const shell::App& app);
// The next local midnight after `now`, in the system's time zone.
UtcTime next_local_midnight(UtcTime now);

}  // namespace vornu::app
