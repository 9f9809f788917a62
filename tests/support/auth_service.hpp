#pragma once
// The stand-in service's sign-in and background endpoints, hung on a StandInServer as routes:
// the code exchange, the change-event long poll (held open for its `wait`), and the update
// feed with its package. Faults are scripted per endpoint.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace vornu::testing {

class AuthService {
 public:
  // Installs the routes; the service must outlive the server's use of them.
  void attach(StandInServer& server);

  // POST /api/app/token: a code that answers with this cookie when the verifier's SHA-256
  // (base64url) equals `challenge`; otherwise 400 {"error":"invalid_grant"}.
  void expect_code(std::string code, std::string challenge, std::string cookie_name, std::string cookie_value);
  // The next exchange answers this reply instead.
  void fail_next_exchange(Reply reply);
  std::size_t exchanges() const;
  // True when an exchange request carried a Cookie or Authorization header.
  bool exchange_saw_credential() const;

  // GET /api/events: each request takes the next scripted answer; with none left it is held
  // for `wait` seconds times `hold_scale` and answered with the current cursor and no kinds.
  void push_kinds(std::vector<std::string> kinds);  // cursor + 1, these kinds
  void push_reply(Reply reply);                     // a fault or a custom body
  void set_hold_scale(double ms_per_second);
  // A broken service: once the scripted answers are used up, every request is answered at
  // once, never held, with the next cursor and these kinds.
  void flood_kinds(std::vector<std::string> kinds);
  std::uint64_t cursor() const;

  // GET /api/app/updates/windows/latest.json and the package path it names.
  void set_feed(std::string body);
  void set_package(std::string path, std::string bytes);  // after attach

 private:
  Reply exchange(const RecordedRequest& r);
  Reply events(const RecordedRequest& r);

  mutable std::mutex mutex_;
  struct Code {
    std::string code, challenge, name, value;
  };
  std::vector<Code> codes_;
  std::optional<Reply> exchange_fault_;
  std::size_t exchanges_ = 0;
  bool exchange_credential_ = false;
  std::deque<Reply> event_replies_;
  std::uint64_t cursor_ = 0;
  std::uint64_t assigned_ = 0;
  double hold_ms_per_s_ = 1000.0;
  std::optional<std::string> flood_kinds_;  // the "kinds" array's JSON text
  std::string feed_ = "{}";
  StandInServer* server_ = nullptr;
};

}  // namespace vornu::testing
