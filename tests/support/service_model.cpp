#include "support/service_model.hpp"

#include <fmt/format.h>

#include "core/api/credential.hpp"
#include "core/json/json.hpp"

namespace vornu::testing {
namespace {

constexpr std::string_view default_prefs =
    R"({"remindBeforeMeetings":true,"notifyBeforeMeetings":true,"notifyOnCalls":true,"callApps":{},)"
    R"("autoStartRecording":false,"autoFinishRecording":true})";

}  // namespace

void ServiceModel::set_app_config(std::string body) {
  std::lock_guard lock(mutex_);
  app_config_ = std::move(body);
}

void ServiceModel::set_upcoming(std::string meetings_array, std::string extra_members) {
  std::lock_guard lock(mutex_);
  meetings_ = std::move(meetings_array);
  upcoming_extra_ = std::move(extra_members);
}

void ServiceModel::set_account_prefs(const std::string& account, std::optional<std::string> prefs_object) {
  std::lock_guard lock(mutex_);
  if (prefs_object) prefs_[account] = std::move(*prefs_object);
  else prefs_.erase(account);
}

std::optional<std::string> ServiceModel::account_prefs(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = prefs_.find(account);
  if (it == prefs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::string>> ServiceModel::prefs_puts() const {
  std::lock_guard lock(mutex_);
  return prefs_puts_;
}

std::vector<std::string> ServiceModel::log_batches() const {
  std::lock_guard lock(mutex_);
  return log_batches_;
}

void ServiceModel::set_recording(const std::string& id, std::string body) {
  std::lock_guard lock(mutex_);
  recordings_[id] = std::move(body);
}

std::string ServiceModel::account_of(const RecordedRequest& r) {
  auto auth = r.header("Authorization");
  if (auth.starts_with("Bearer ") && auth.size() > 7) return "key:" + auth.substr(7);
  if (auto token = api::session_token_from_cookies(r.header("Cookie"))) return "session:" + *token;
  return {};
}

std::optional<Reply> ServiceModel::handle(const RecordedRequest& r) {
  const bool known = r.path == "/api/app/config" || r.path == "/api/meetings/upcoming" ||
                     r.path == "/api/me/notification-prefs" || r.path == "/api/app/logs" ||
                     r.path == "/api/meetings" || r.path.starts_with("/api/recordings/");
  if (!known) return std::nullopt;
  auto account = account_of(r);
  if (account.empty()) return Reply::json(401, R"({"error":"unauthorized"})");
  std::lock_guard lock(mutex_);
  auto state_of = [&](const std::string& who, bool first_upload_answer) {
    auto it = prefs_.find(who);
    if (it == prefs_.end()) return fmt::format(R"({{"prefs":{},"set":false}})", default_prefs);
    return fmt::format(R"({{"prefs":{},"set":true{}}})", it->second, first_upload_answer ? R"(,"applied":true)" : "");
  };
  if (r.method == "GET" && r.path == "/api/app/config") return Reply::json(200, app_config_);
  if (r.method == "GET" && r.path == "/api/meetings/upcoming") {
    auto body = fmt::format(R"({{"meetings":{},"notificationPrefs":{}{}{}}})", meetings_, state_of(account, false),
                            upcoming_extra_.empty() ? "" : ",", upcoming_extra_);
    return Reply::json(200, body);
  }
  if (r.method == "PUT" && r.path == "/api/me/notification-prefs") {
    prefs_puts_.emplace_back(account, r.body);
    auto doc = json::parse(r.body);
    const json::Value* incoming = doc ? doc->find_first("prefs") : nullptr;
    if (!incoming || !incoming->is_object()) return Reply::json(400, R"({"error":"bad body"})");
    auto stored = prefs_.contains(account) ? json::parse(prefs_[account]) : json::parse(default_prefs);
    json::Value merged = stored ? *stored : json::Value(json::Object{});
    for (const auto& m : incoming->as_object()) {
      auto& obj = merged.as_object();
      std::erase_if(obj, [&](const json::Member& x) { return x.key == m.key; });
      obj.push_back(m);
    }
    prefs_[account] = json::write(merged, json::Layout::Compact);
    return Reply::json(200, state_of(account, doc->find_first("firstUpload") != nullptr));
  }
  if (r.method == "POST" && r.path == "/api/app/logs") {
    log_batches_.push_back(r.body);
    return Reply::text(202, "");
  }
  if (r.method == "POST" && r.path == "/api/meetings") {
    return Reply::json(201, fmt::format(R"({{"id":"00000000-0000-4000-8000-{:012}"}})", ++meeting_counter_));
  }
  if (r.method == "GET" && r.path.starts_with("/api/recordings/")) {
    auto it = recordings_.find(r.path.substr(std::string_view("/api/recordings/").size()));
    if (it == recordings_.end()) return Reply::json(404, R"({"error":"not found"})");
    return Reply::json(200, it->second);
  }
  return Reply::json(405, R"({"error":"method not allowed"})");
}

Model ServiceModel::hook() {
  return [this](const RecordedRequest& r) { return handle(r); };
}

}  // namespace vornu::testing
