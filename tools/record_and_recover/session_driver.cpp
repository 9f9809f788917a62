/*
 * Drives a recorder from an ordinary thread: it blocks on the recorder's tasks through the
 * runtime, polls the session's state afterwards, and reports each step as a line on stdout.
 * Recovery repeats whole passes over the stored sessions, while a recording goes through start,
 * timed wait, stop and a wait for the verdict. The caller keeps the runtime and recorder alive
 * throughout.
 */
#include "session_driver.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/session_failure/session_failure.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "core/recorder/stored_sessions.hpp"

namespace vornu::record_and_recover {
namespace {

using namespace std::chrono_literals;

std::optional<SessionState> state_of(Recorder& r, const std::string& id) {
  auto s = recorder_status(r);
  if (s.current && s.current->id == id) return s.current->state;
  for (auto& e : s.sessions)
    if (e.id == id) return e.state;
  return std::nullopt;
}

// "gone" means the recorder no longer lists the session; "busy" is what remains when the wait in
// record_once runs out.
std::string state_text(const std::optional<SessionState>& st) {
  if (!st) return "gone";
  if (st->kind == SessionState::Kind::Done) return "done";
  if (st->kind == SessionState::Kind::Failed) return "failed " + session_failure_fmt(*st->failure);
  return "busy";
}

}  // namespace

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

RecorderConfig short_run_config(double chunk_seconds) {
  RecorderConfig config;
  config.chunk_seconds = chunk_seconds;
  // The same chunk length counted in samples, 16000 to the second: 0.5 s gives 8000. It must
  // change together with chunk_seconds.
  config.uploader.chunk_samples = static_cast<std::uint64_t>(16000 * chunk_seconds);
  config.uploader.status_poll = 20ms;
  config.uploader.retry_wait = 200ms;
  config.uploader.backoff = [](std::uint32_t) -> rt::Duration { return 20ms; };
  config.uploader.request_timeout = 2s;
  return config;
}

void recover_until_settled(rt::Runtime& runtime, const std::shared_ptr<Recorder>& recorder) {
  // Another pass follows only if some session was kept with a failure of a retried kind; ten
  // passes are the limit, so a lasting failure cannot hold the run forever.
  for (int pass = 0; pass < 10; ++pass) {
    auto outcomes = runtime.block_on(recover_sessions(recorder, true));
    bool again = false;
    for (auto& [id, o] : outcomes) {
      say("recovered " + id + " " + session_outcome_debug(o));
      again = again || (o.kind == SessionOutcome::Kind::Kept && o.failure && is_retried_kind(o.failure->kind));
    }
    if (!again) break;
  }
}

int record_once(rt::Runtime& runtime, const std::shared_ptr<Recorder>& recorder, double seconds) {
  auto started = runtime.block_on(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
  if (started.kind != StartOutcome::Kind::Started) {
    std::fprintf(stderr, "the recording did not start%s%s\n", started.failure ? ": " : "",
                 started.failure ? started.failure->text.c_str() : "");
    return 1;
  }
  const std::string id = started.session_id;
  say("recording " + id);
  // This is the recorder's clock, which may be simulated: at 20x, 60 s pass in 3 real seconds. The
  // deadline after the stop is in real time.
  const auto until = recorder->clock->monotonic_now() +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  while (recorder->clock->monotonic_now() < until) std::this_thread::sleep_for(2ms);
  runtime.block_on(stop_current_session(recorder, api::StopTrigger::Manual));
  say("stopped " + id);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<SessionState> st;
  while ((st = state_of(*recorder, id)) && st->busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  say("finished " + id + " " + state_text(st));
  return st && st->kind == SessionState::Kind::Done ? 0 : 1;
}

}  // namespace vornu::record_and_recover
