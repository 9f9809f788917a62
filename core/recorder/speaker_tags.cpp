/*
 * Starts the speaker-tags reader for a session on a detached thread of its own. The caller gets a
 * handle with the state the reader shares and the sending end of a stop channel, whose receiving
 * end moves into the thread. The callbacks in the deps give the reader the session's clock and the
 * current settings. Each way of not starting logs one line and gives none.
 */
#include "core/recorder/speaker_tags.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"
#include "core/runtime/thread.hpp"
#include "core/speaker_tags/session_clock_wait.hpp"

namespace vornu {

namespace st = speaker_tags;

std::optional<st::SpeakerReaderHandle> start_speaker_tags(Recorder& r, const std::string& session_id, MonoTime start) {
  if (!r.prefs || !r.prefs->speaker_tags_enabled()) {
    log::info(recorder_log_target, "session {}: speaker tags: off (setting)", session_id);
    return std::nullopt;
  }
  std::unique_ptr<st::SpeakerTagsOpener> opener = r.platform ? r.platform->speaker_reader_opener(0) : nullptr;
  if (!opener) {
    log::info(recorder_log_target, "session {}: speaker tags: not available on this platform", session_id);
    return std::nullopt;
  }
  // Copied out so that the callbacks capture these two and not the recorder, which the detached
  // thread has no hold on.
  auto prefs = r.prefs;
  auto clock = r.clock;
  st::SpeakerReaderConfig config = r.config.speaker_tags;
  const double lag = prefs->speaker_tags_lag_sec();
  // A NaN would pass through the clamp unchanged, so anything not finite becomes 0 first, infinity
  // included; 7.5 becomes 5 and -1 becomes 0.
  config.lag_sec = std::isfinite(lag) ? std::clamp(lag, 0.0, 5.0) : 0.0;
  auto shared = std::make_shared<st::SpeakerReaderShared>();
  auto [sender, receiver] = st::make_stop_channel();

  st::SpeakerReaderDeps deps;
  deps.session_clock = [clock, start] { return std::max(0.0, seconds_between(start, clock->monotonic_now())); };
  deps.now = [] { return st::ReaderClock::now(); };
  // Asks the setting at each call, so a change made during the recording reaches the running
  // reader.
  deps.enabled = [prefs] { return prefs->speaker_tags_enabled(); };
  deps.guesses = [prefs] { return prefs->speaker_tags_debug(); };
  deps.shared = shared;
  deps.config = config;
  // The opener and the receiving end move into the thread; the reader is opened there, as UI
  // Automation wants it on the thread that uses it.
  auto body = [opener = std::shared_ptr<st::SpeakerTagsOpener>(std::move(opener)),
               receiver = std::make_shared<st::SpeakerStopReceiver>(std::move(receiver)),
               deps = std::make_shared<st::SpeakerReaderDeps>(std::move(deps))]() mutable {
    try {
      deps->reader = st::open_speaker_reader(*opener);
      opener.reset();
      // Ticks follow the recording's clock, which a simulated audio system runs faster than
      // the steady one; deadlines and budgets stay on the steady clock the reader's calls take.
      st::SessionClockWait wait(deps->session_clock,
                                [&receiver](st::ReaderClock::time_point until) { return receiver->wait_until(until); });
      // The wait must take the session clock before this line moves the deps away.
      st::SpeakerReaderLoop loop(std::move(*deps));
      loop.run_on_session_clock([&wait](double until) { return wait(until); });
    } catch (const std::exception& e) {
      log::error(st::reader_log_target, "speaker tags: the reader failed: {}", e.what());
    } catch (...) {
      log::error(st::reader_log_target, "speaker tags: the reader failed");
    }
  };
  auto thread = rt::start_named_thread(speaker_reader_thread_name, std::move(body));
  if (!thread) {
    log::warn(recorder_log_target, "session {}: speaker tags: cannot start the reader: {}", session_id, thread.error());
    return std::nullopt;
  }
  // Nobody joins this thread: a stop goes through the handle's channel, and stop_session waits a
  // limited time for the reply.
  thread->detach();
  log::info(recorder_log_target, "session {}: speaker tags: reading the meeting app", session_id);
  return st::SpeakerReaderHandle(std::move(shared), std::move(sender));
}

}  // namespace vornu
