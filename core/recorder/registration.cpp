/*
 * Registers a new recording with the server and turns the reply into a `Registration`.
 * `register_recording` first settles the meeting id, then asks `query_capture_mode` for the system
 * audio mode, posts both with the device details, and checks the reply before using it. API
 * failures and malformed replies come back as `ApiError` values, while cancellation passes through
 * as an exception.
 */
#include "core/api/endpoints.hpp"
#include "core/base/log.hpp"
#include "core/recorder/session_start.hpp"

namespace vornu {

std::string_view start_trigger_text(StartTrigger t) {
  switch (t) {
    case StartTrigger::Manual: return "manual";
    case StartTrigger::Calendar: return "calendar";
    case StartTrigger::Mic: return "mic";
    case StartTrigger::Auto: return "auto";
  }
  return "manual";
}

namespace {

// Built outside the coroutine: g++ 12 mishandles braced lists of literals inside one.
json::Value registration_body(const api::ApiClientConfig& c, const std::string& meeting_id, const std::string& mode,
                              StartTrigger trigger) {
  json::Object meta;
  meta.push_back({"appVersion", json::Value(c.version)});
  meta.push_back({"arch", json::Value(c.arch)});
  meta.push_back({"captureMode", json::Value(mode)});
  meta.push_back({"host", json::Value(c.device_name)});
  meta.push_back({"os", json::Value(c.os_version)});
  meta.push_back({"startTrigger", json::Value(std::string(start_trigger_text(trigger)))});
  json::Object body;
  body.push_back({"channels", json::Value(2)});
  body.push_back({"device", json::Value(c.platform)});
  body.push_back({"format", json::Value(std::string("flac"))});
  body.push_back({"meetingId", json::Value(meeting_id)});
  body.push_back({"meta", json::Value(std::move(meta))});
  return json::Value(std::move(body));
}

}  // namespace

// Runs the platform query through `run_blocking`, so the coroutine is suspended meanwhile. The
// mode is only a detail of the registration, so a failed query gives "unknown" and does not stop
// the start.
rt::Task<std::string> query_capture_mode(std::shared_ptr<Recorder> recorder, bool tour) {
  auto platform = recorder->platform;
  try {
    // Built outside the co_await: g++ 12 mishandles temporaries there.
    auto job = [platform, tour] { return platform->system_audio_mode_for(tour); };
    auto task = recorder->runtime().run_blocking(std::move(job));
    std::string mode = co_await std::move(task);
    // The `system_error` handler has to stand before the catch-all, which would otherwise turn a
    // cancelled start into mode "unknown" and let it go on.
    co_return mode;
  } catch (const boost::system::system_error&) {
    throw;  // cancellation ends the start
  } catch (...) {
    co_return std::string("unknown");
  }
}

// Creates an untitled meeting only when the caller names none; if that fails, no recording is
// posted.
rt::Task<std::expected<Registration, api::ApiError>> register_recording(std::shared_ptr<Recorder> recorder,
                                                                        std::optional<std::string> meeting,
                                                                        StartTrigger trigger, bool tour) {
  Registration reg;
  if (meeting) {
    reg.meeting_id = *meeting;
  } else {
    auto created = co_await api::api_create_meeting(recorder->api, recorder->config.untitled_title);
    if (!created) co_return std::unexpected(created.error());
    reg.meeting_id = *created;
  }
  std::string mode = co_await query_capture_mode(recorder, tour);
  json::Value body = registration_body(recorder->api->config(), reg.meeting_id, mode, trigger);
  std::string path = "/api/recordings";
  // Both 200 and 201 count as success, so a reply about an existing recording need not look like a
  // newly created one.
  std::vector<std::uint16_t> accepted{200, 201};
  auto reply = co_await recorder->api->api_send_json(api::ApiMethod::Post, std::move(path), body, std::move(accepted));
  if (!reply) co_return std::unexpected(reply.error());
  auto obj = api::json_object_body(reply->body);
  if (!obj) co_return std::unexpected(obj.error());
  // A missing `sessionId`, one that is not a string and one that is not a UUID are all refused, so
  // `reg.session_id` holds UUID text whenever a registration is returned.
  const json::Value* sid = obj->find_first("sessionId");
  if (!sid || !sid->is_string()) co_return std::unexpected(api::ApiError::unexpected("sessionId"));
  if (!api::is_uuid_text(sid->as_string()))
    co_return std::unexpected(api::ApiError::unexpected("session id is not a UUID"));
  reg.session_id = sid->as_string();
  // `capture` and `joining` are optional: if absent or of another type, they count as not set and
  // do not fail the start.
  const json::Value* capture = obj->find_first("capture");
  bool mic_requested = capture && capture->is_string() && capture->as_string() == "mic";
  const json::Value* joining = obj->find_first("joining");
  reg.joining = joining && joining->is_object();
  if (mic_requested) {
    // The server's request for "mic" gives `mic_only` true on a normal start and false on a tour.
    // For any other capture value the field keeps its default, even when joining.
    reg.mic_only = !tour;
    log::info(recorder_log_target, "session {}: joining a colleague's recording (capture={})", reg.session_id,
              std::string_view(tour ? "both (the tour keeps both)" : "mic"));
  } else if (reg.joining) {
    log::info(recorder_log_target, "session {}: joining a colleague's recording (capture={})", reg.session_id,
              std::string_view("both"));
  }
  co_return reg;
}

}  // namespace vornu
