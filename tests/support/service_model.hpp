#pragma once
// An in-memory model of the service's endpoints that the API client's users call, to hang on
// a StandInServer with set_model(). Accounts are told apart by their credential: the bearer
// key, else the session token of the cookie; a request without either is answered 401.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace vornu::testing {

class ServiceModel {
 public:
  // GET /api/app/config answers this body (200).
  void set_app_config(std::string body);
  // GET /api/meetings/upcoming: {"meetings": <array>, "notificationPrefs": <the account's state>, <extra>}.
  void set_upcoming(std::string meetings_array, std::string extra_members = "");
  // The account's stored preferences (a JSON object), or none ("set": false).
  void set_account_prefs(const std::string& account, std::optional<std::string> prefs_object);
  std::optional<std::string> account_prefs(const std::string& account) const;
  // Every PUT /api/me/notification-prefs body, with the account it came from.
  std::vector<std::pair<std::string, std::string>> prefs_puts() const;
  // Every POST /api/app/logs body.
  std::vector<std::string> log_batches() const;
  // GET /api/recordings/{id} answers this body (200); other ids 404.
  void set_recording(const std::string& id, std::string body);

  std::optional<Reply> handle(const RecordedRequest& r);
  Model hook();

  // "key:vk_…" for a bearer key, "session:<token>" for a cookie, empty when neither.
  static std::string account_of(const RecordedRequest& r);

 private:
  mutable std::mutex mutex_;
  std::string app_config_ = "{}";
  std::string meetings_ = "[]";
  std::string upcoming_extra_;
  std::map<std::string, std::string> prefs_;
  std::vector<std::pair<std::string, std::string>> prefs_puts_;
  std::vector<std::string> log_batches_;
  std::map<std::string, std::string> recordings_;
  int meeting_counter_ = 0;
};

}  // namespace vornu::testing
