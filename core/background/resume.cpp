/*
 * Decides when stored recordings are tried again and what the user is told about it. One pass runs
 * on request with a reason for the log, another also announces what is unsent and what failed. Two
 * endless loops trigger further attempts, one after the computer has slept and one at a fixed
 * interval. The passes hold their dependencies by shared pointer, so these stay alive across
 * suspensions.
 */
#include "core/background/resume.hpp"

#include "core/base/log.hpp"

namespace vornu::background {
namespace {

constexpr std::string_view target = "vornu::background";

void notice(const Resumption& d, ResumeNotice which, std::size_t n, bool english) {
  if (d.show_notice && d.notice_text) d.show_notice(d.notice_text(which, n, english));
}

}  // namespace

boost::asio::awaitable<void> resume_uploads_task(std::shared_ptr<const Resumption> deps, std::string reason) {
  if (deps->count_stored() == 0) co_return;
  RecoveryCounts r = co_await deps->recover_sessions();
  if (r.entries == 0) co_return;
  // The number left includes the failed sessions: 5 entries with 2 done log 3 left, whatever the
  // failed count is.
  log::info(target, "resume ({}): {} session(s), {} done, {} left", reason, r.entries, r.done, r.entries - r.done);
  if (r.done > 0) notice(*deps, ResumeNotice::Completed, r.done, deps->english ? deps->english() : true);
}

boost::asio::awaitable<void> send_unsent_recordings(std::shared_ptr<const Resumption> deps) {
  // Read once, so the notices of this pass share one language even if the setting changes while it
  // waits.
  bool english = deps->english ? deps->english() : true;
  if (deps->sweep_old_sessions) deps->sweep_old_sessions();
  // Counted after the sweep, so the number in the notice reflects what the sweep left.
  std::size_t stored = deps->count_stored();
  if (stored == 0) co_return;
  bool signed_in = deps->has_credential ? co_await deps->has_credential() : false;
  // Being signed out only suppresses this notice; the recovery below runs regardless.
  if (signed_in) notice(*deps, ResumeNotice::Unsent, stored, english);
  RecoveryCounts r = co_await deps->recover_sessions();
  if (r.done > 0) notice(*deps, ResumeNotice::Completed, r.done, english);
  if (r.failed > 0) notice(*deps, ResumeNotice::Failed, r.failed, english);
}

bool slept(rt::Duration wall, rt::Duration mono) {
  // Over a 2 s pause, wall 11.5 s against 1 s monotonic meets the first test. The second covers a
  // monotonic clock that also runs during sleep: 30 s on both shows no gap but exceeds 12 s.
  return wall > mono + std::chrono::seconds(10) || wall > std::chrono::seconds(12);
}

boost::asio::awaitable<void> sleep_watch_task(SleepWatch deps) {
  UtcTime prev_wall = deps.clock->utc_now();
  MonoTime prev_mono = deps.clock->monotonic_now();
  for (;;) {
    co_await deps.sleep(std::chrono::seconds(2));
    UtcTime wall_now = deps.clock->utc_now();
    MonoTime mono_now = deps.clock->monotonic_now();
    // A wall clock set back would give a negative span, so it counts as zero and not as sleep.
    rt::Duration wall = wall_now > prev_wall ? rt::Duration(wall_now - prev_wall) : rt::Duration::zero();
    rt::Duration mono = mono_now > prev_mono ? rt::Duration(mono_now - prev_mono) : rt::Duration::zero();
    // Stored before the check, so an interval is measured once whether or not it counted as sleep.
    prev_wall = wall_now;
    prev_mono = mono_now;
    if (!slept(wall, mono)) continue;
    log::info(target, "resumed after about {}s of sleep", std::chrono::duration_cast<std::chrono::seconds>(wall).count());
    // Awaited first, so the uploads and the refresh start only after the reopening has returned.
    if (deps.reopen_running_sources) co_await deps.reopen_running_sources();
    if (deps.resume_paused_uploads) deps.resume_paused_uploads();
    if (deps.resume_pending_uploads) deps.resume_pending_uploads("wake");
    if (deps.request_refresh) deps.request_refresh();
    if (deps.note_captions_resume) deps.note_captions_resume();
  }
}

boost::asio::awaitable<void> periodic_resume_task(PeriodicResume deps) {
  for (;;) {
    // Sleeping first puts the first attempt 300 s after the task starts, not at once.
    co_await deps.sleep(std::chrono::seconds(300));
    if (deps.resume_pending_uploads) deps.resume_pending_uploads("periodic");
  }
}

}  // namespace vornu::background
