#pragma once
// What both runs of record_and_recover share: the progress lines, the recorder settings of a
// run that lasts seconds, the recovery passes and the one recording.
#include <memory>
#include <string>

#include "core/recorder/recorder.hpp"

namespace vornu::record_and_recover {

// One line to stdout, flushed at once.
void say(const std::string& line);

// Chunks of `chunk_seconds`; short waits: a run lasts seconds, not minutes.
RecorderConfig short_run_config(double chunk_seconds);

// Passes over the stored sessions until none is left that a later pass would take again; says
// "recovered <id> <outcome>" for each session of each pass.
void recover_until_settled(rt::Runtime& runtime, const std::shared_ptr<Recorder>& recorder);

// Records `seconds` of the recorder's clock, stops, and follows the session to its verdict,
// saying "recording", "stopped" and "finished" lines. 0 when it ended done.
int record_once(rt::Runtime& runtime, const std::shared_ptr<Recorder>& recorder, double seconds);

// The run of the whole program (`--program`), with the arguments after that flag.
int run_program(int argc, char** argv);

}  // namespace vornu::record_and_recover
