#pragma once
// What takes unsent recordings up again: the sleep watch, the periodic resumption, one
// resumption with its reason, and the sending at start-up and after a sign-in.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/background/change_events.hpp"
#include "core/base/clock.hpp"

namespace vornu::background {

// What one pass of the recorder's recovery did: entries taken up, finished, failed.
struct RecoveryCounts {
  std::size_t entries = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
};

enum class ResumeNotice { Completed, Unsent, Failed };

struct Resumption {
  // The stored sessions that are not done.
  std::function<std::size_t()> count_stored;
  std::function<rt::Task<RecoveryCounts>()> recover_sessions;
  std::function<void()> sweep_old_sessions;
  std::function<rt::Task<bool>()> has_credential;
  std::function<bool()> english;
  std::function<std::string(ResumeNotice, std::size_t count, bool english)> notice_text;
  std::function<void(const std::string& body)> show_notice;
};

boost::asio::awaitable<void> resume_uploads_task(std::shared_ptr<const Resumption> deps, std::string reason);
boost::asio::awaitable<void> send_unsent_recordings(std::shared_ptr<const Resumption> deps);

// A wall-clock advance of more than mono + 10 s, or of more than 12 s, is a sleep.
bool slept(rt::Duration wall, rt::Duration mono);

struct SleepWatch {
  std::shared_ptr<const Clock> clock;
  SleepFn sleep = rt::sleep_for;
  // Takes the running session's sources out, reopens them on the blocking pool, puts them back.
  std::function<rt::Task<void>()> reopen_running_sources;
  std::function<void()> resume_paused_uploads;
  std::function<void(std::string_view reason)> resume_pending_uploads;
  std::function<void()> request_refresh;
  // Tells the running recording's captions of the wake, so their sockets reconnect at once.
  std::function<void()> note_captions_resume;
};

boost::asio::awaitable<void> sleep_watch_task(SleepWatch deps);

struct PeriodicResume {
  SleepFn sleep = rt::sleep_for;
  std::function<void(std::string_view reason)> resume_pending_uploads;
};

boost::asio::awaitable<void> periodic_resume_task(PeriodicResume deps);

}  // namespace vornu::background
