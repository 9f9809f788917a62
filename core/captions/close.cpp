// The closing task of a stopped recording's captions: the sockets end, the saver's periodic
// task ends, usage is reported, the last transcript save is made.
#include <algorithm>

#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/captions/hub.hpp"

namespace vornu::captions {
namespace {

constexpr std::string_view kTarget = "vornu_core::captions";

rt::Task<std::expected<void, api::ApiError>> send_usage(CaptionHub& hub, const std::string& session_id, Track side,
                                                        const UsageTally& tally) {
  if (!api::is_uuid_text(session_id)) {
    std::string why = "session id is not a UUID";
    co_return std::unexpected(api::ApiError::unexpected(std::move(why)));
  }
  json::Value body = usage_body(side, tally);
  std::string path = "/api/recordings/" + session_id + "/captions/usage";
  // 409 is accepted like 200, so a report answered with a conflict is neither retried nor logged
  // as failed.
  std::vector<std::uint16_t> accepted{200, 409};
  auto r = co_await hub.client->api_send_json(api::ApiMethod::Post, std::move(path), body, std::move(accepted));
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, api::ApiError>{};
}

rt::Task<void> report_usage(CaptionHub& hub, const std::string& session_id, Track side, const UsageTally& tally) {
  std::string_view word = track_word(side);
  auto r = co_await send_usage(hub, session_id, side, tally);
  // Only a network failure gets a second try. The new result replaces the first, so the closing
  // log line speaks of the last attempt.
  if (!r && r.error().kind == api::ApiError::Kind::Network) {
    log::info(kTarget, "session {}: captions {}: usage report failed ({}); retrying once", session_id, word,
              usage_failure_label(r.error()));
    co_await hub.timer->sleep_for(hub.settings.usage_retry_delay);
    r = co_await send_usage(hub, session_id, side, tally);
  }
  if (r) {
    log::info(kTarget, "session {}: captions {}: reported {:.0f}s", session_id, word, tally.seconds);
  } else {
    log::warn(kTarget, "session {}: captions {}: usage report failed ({}); the server estimates it", session_id, word,
              usage_failure_label(r.error()));
  }
}

}  // namespace

json::Value usage_body(Track side, const UsageTally& tally) {
  json::Object body;
  // A negative tally is sent as 0.
  body.push_back({"seconds", json::Value(std::max(tally.seconds, 0.0))});
  body.push_back({"side", json::Value(track_word(side))});
  if (tally.vendor) body.push_back({"vendor", json::Value(*tally.vendor)});
  return json::Value(std::move(body));
}

std::string usage_failure_label(const api::ApiError& e) {
  using K = api::ApiError::Kind;
  switch (e.kind) {
    case K::NotSignedIn: return "signed out";
    case K::Network: return "network";
    case K::Http: return "HTTP " + std::to_string(e.status);
    case K::Quota: return "quota";
    case K::UnexpectedResponse: return "decode";
  }
  return "decode";
}

// The order matters: the socket tasks end first, so that their last lines and usage are in before
// anything is copied, and the final save runs once the periodic task is gone. The shared pointers
// are held by value because the helpers awaited here take plain references into the entry and the
// hub.
rt::Task<void> captions_close_task(std::vector<rt::TaskHandle> handles, std::shared_ptr<CaptionEntry> entry,
                                   std::shared_ptr<CaptionHub> hub, rt::OneshotSender<bool> done) {
  for (auto& h : handles) co_await h.join();
  co_await caption_save::caption_saver_finish_and_wait(*entry->saver);
  std::map<Track, UsageTally> usage;
  {
    std::lock_guard lk(entry->usage_mu);
    // Copied so that usage_mu is not held across the network calls below.
    usage = entry->usage;
  }
  for (Track side : all_tracks) {
    auto it = usage.find(side);
    // A side with no tally, or one that never received a token, has nothing to report.
    if (it == usage.end() || !it->second.token_received) continue;
    co_await report_usage(*hub, entry->session_id, side, it->second);
  }
  co_await caption_save::caption_saver_finish_and_wait(*entry->saver);
  co_await caption_save::caption_saver_final_save(*entry->saver);
  // Sent after the final save has ended, whether or not it succeeded; the value says that closing
  // is over, not that the transcript was stored.
  done.send(true);
  log::info(kTarget, "session {}: captions closed", entry->session_id);
}

}  // namespace vornu::captions
