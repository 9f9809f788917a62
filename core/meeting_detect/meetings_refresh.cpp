#include "core/meeting_detect/meetings_refresh.hpp"

#include <algorithm>

#include "core/base/log.hpp"

namespace vornu {
namespace {
constexpr std::string_view target = "vornu::background";
}

std::chrono::milliseconds next_refresh_delay(UtcTime now, std::chrono::milliseconds jitter) {
  using std::chrono::milliseconds;
  const milliseconds lead = milliseconds(75'000) + std::clamp(jitter, milliseconds(0), milliseconds(29'000));
  const std::int64_t t = std::chrono::floor<milliseconds>(now).time_since_epoch().count() + lead.count();
  std::int64_t m = t % 300'000;
  if (m < 0) m += 300'000;
  return milliseconds(300'000 - m);
}

rt::Task<std::optional<rt::Duration>> refresh_meetings_pass(const MeetingsRefresh& deps) {
  if (deps.started) deps.started();
  auto reply = co_await deps.fetch();
  auto& d = *deps.detection;
  auto regular = [&]() -> std::optional<rt::Duration> {
    return next_refresh_delay(deps.clock->utc_now(), deps.jitter);
  };
  if (!reply) {
    switch (api::classify_api_error(reply.error()).kind) {
      case api::ServerFailure::Kind::SignedOut:
        d.signed_out.store(true);
        d.forget_upcoming_meetings();
        co_return std::nullopt;
      case api::ServerFailure::Kind::Transient:
        log::info(target, "meeting detection: upcoming meetings not refreshed: {}", api::api_error_fmt(reply.error()));
        co_return rt::Duration(refresh_retry_delay);
      default:
        log::info(target, "meeting detection: upcoming meetings refused: {}", api::api_error_fmt(reply.error()));
        co_return regular();
    }
  }
  auto& r = *reply;
  std::size_t by_colleague = 0;
  for (const auto& m : r.meetings) by_colleague += m.recordingBy.has_value();
  log::info(target, "meeting detection: {} upcoming meeting(s), {} live recording(s), {} recorded by a colleague",
            r.meetings.size(), r.live_recordings.size(), by_colleague);
  const auto& p = r.auto_record;
  const auto current = d.with_state([](DetectionState& s) { return s.policy; });
  if (current != p)
    log::info(target, "meeting detection: auto-record policy autoStart={} autoFinish={} live={}/{} callHoldSec={} stopAfterSec={}",
              p.autoStart, p.autoFinish, p.beforeStartSec, p.afterEndSec, p.callHoldSec, p.stopAfterSec);
  if (deps.store_policy) {
    auto cached = deps.cached_policy ? deps.cached_policy() : std::nullopt;
    if (!cached || auto_record::read_auto_record_policy(cached) != p)
      deps.store_policy(auto_record::auto_record_policy_json(p));
  }
  d.signed_out.store(false);
  d.set_reminder_meetings(r.meetings);
  d.with_state([&](DetectionState& s) {
    s.policy = p;
    s.live_recordings = r.live_recordings;
    s.upcoming = r.meetings;
  });
  d.meetings_loaded.store(true);
  co_return regular();
}

rt::Task<void> refresh_meetings_task(MeetingsRefresh deps) {
  for (;;) {
    auto delay = co_await refresh_meetings_pass(deps);
    co_await deps.wait(delay);
  }
}

}  // namespace vornu
