/*
 * Answers caption requests from scripted queues and keeps what each matched request sent. A
 * request enters through hook() or handle(), its path is split into a recording id and an action,
 * and the action together with the HTTP method picks the log to append to and the queue to draw
 * from. A request that matches nothing yields no reply, which leaves the answer to the caller. One
 * mutex guards queues and logs, so a test can script and read while another thread serves.
 */
#include "support/captions_service.hpp"

#include "core/json/json.hpp"

namespace vornu::testing {
namespace {

// "/api/recordings/{id}/captions/{what}" → (id, what).
std::optional<std::pair<std::string, std::string>> caption_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/recordings/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  // The id ends at the first slash and the remainder must go on with "/captions/":
  // "/api/recordings/a1/captions/token" gives (a1, token), while "/api/recordings/a1/finish" gives
  // nothing.
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string id(path.substr(0, slash));
  std::string_view rest = path.substr(slash);
  constexpr std::string_view mid = "/captions/";
  if (!rest.starts_with(mid)) return std::nullopt;
  return std::pair{id, std::string(rest.substr(mid.size()))};
}

Reply take(std::deque<Reply>& q, Reply fallback) {
  if (q.empty()) return fallback;
  // The caller holds the mutex, as the look at the front and the pop must be one step.
  Reply r = std::move(q.front());
  q.pop_front();
  return r;
}

}  // namespace

void CaptionsService::push_token(Reply reply) {
  std::lock_guard lk(mutex_);
  tokens_.push_back(std::move(reply));
}
void CaptionsService::set_default_token(Reply reply) {
  std::lock_guard lk(mutex_);
  default_token_ = std::move(reply);
}
void CaptionsService::push_transcript(Reply reply) {
  std::lock_guard lk(mutex_);
  transcript_replies_.push_back(std::move(reply));
}
void CaptionsService::push_usage(Reply reply) {
  std::lock_guard lk(mutex_);
  usage_replies_.push_back(std::move(reply));
}

Reply CaptionsService::mock_token() { return Reply::json(200, R"({"vendor":"mock"})"); }

Reply CaptionsService::vendor_token(std::string vendor, std::string ws_url, std::optional<double> session_max_sec) {
  json::Object o;
  o.push_back({"vendor", json::Value(std::move(vendor))});
  o.push_back({"wsUrl", json::Value(std::move(ws_url))});
  // Without a limit the member is left out rather than written as null.
  if (session_max_sec) o.push_back({"sessionMaxSec", json::Value(*session_max_sec)});
  return Reply::json(200, json::write(json::Value(std::move(o)), json::Layout::Compact));
}

Reply CaptionsService::refusal(std::uint16_t status, std::optional<std::string> error, std::optional<std::string> code,
                               std::optional<std::string> message) {
  json::Object o;
  if (error) o.push_back({"error", json::Value(*error)});
  if (code) o.push_back({"code", json::Value(*code)});
  if (message) o.push_back({"message", json::Value(*message)});
  return Reply::json(status, json::write(json::Value(std::move(o)), json::Layout::Compact));
}

std::vector<CaptionsService::Seen> CaptionsService::token_requests() const {
  std::lock_guard lk(mutex_);
  return token_requests_;
}
std::vector<CaptionsService::Seen> CaptionsService::transcripts() const {
  std::lock_guard lk(mutex_);
  return transcripts_;
}
std::vector<CaptionsService::Seen> CaptionsService::usage_reports() const {
  std::lock_guard lk(mutex_);
  return usage_;
}

std::optional<Reply> CaptionsService::handle(const RecordedRequest& r) {
  auto p = caption_path(r.path);
  if (!p) return std::nullopt;
  std::lock_guard lk(mutex_);
  const auto& [id, what] = *p;
  if (what == "token" && r.method == "POST") {
    // Logged before the reply is chosen, so requests answered with a scripted refusal are in the
    // list too.
    token_requests_.push_back({id, r.body});
    // The default is copied, not consumed, so it can answer again and again.
    return take(tokens_, default_token_.value_or(mock_token()));
  }
  if (what == "transcript" && r.method == "PUT") {
    transcripts_.push_back({id, r.body});
    return take(transcript_replies_, Reply::json(200, "{}"));
  }
  if (what == "usage" && r.method == "POST") {
    usage_.push_back({id, r.body});
    return take(usage_replies_, Reply::json(200, "{}"));
  }
  return std::nullopt;
}

Model CaptionsService::hook() {
  // Captures this, so the service must outlive whatever holds the hook.
  return [this](const RecordedRequest& r) { return handle(r); };
}

}  // namespace vornu::testing
