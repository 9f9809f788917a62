/*
 * Answers code exchanges, event polls and update feed requests for a test server from state that
 * the test prepares. Tests queue codes, faults and event replies through the setters, and the
 * handlers registered by attach use them up as requests arrive. One mutex guards that state, so it
 * can be changed while requests are being answered. Packages are different: they become routes of
 * the server directly, so attach has to come first.
 */
#include "support/auth_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/json/json.hpp"
#include "core/pairing/pairing.hpp"
#include "core/url/url.hpp"

namespace vornu::testing {

// The handlers capture this object and the server is kept as a plain pointer, so each must live as
// long as the other uses it.
void AuthService::attach(StandInServer& server) {
  server_ = &server;
  server.route("POST", "/api/app/token", [this](const RecordedRequest& r) { return exchange(r); });
  server.route("GET", "/api/events", [this](const RecordedRequest& r) { return events(r); });
  server.route("GET", "/api/app/updates/windows/latest.json", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return Reply::json(200, feed_);
  });
}

void AuthService::expect_code(std::string code, std::string challenge, std::string cookie_name,
                              std::string cookie_value) {
  std::lock_guard lock(mutex_);
  codes_.push_back({std::move(code), std::move(challenge), std::move(cookie_name), std::move(cookie_value)});
}

void AuthService::fail_next_exchange(Reply reply) {
  std::lock_guard lock(mutex_);
  exchange_fault_ = std::move(reply);
}

std::size_t AuthService::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

bool AuthService::exchange_saw_credential() const {
  std::lock_guard lock(mutex_);
  return exchange_credential_;
}

Reply AuthService::exchange(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  // Counted before anything can fail, so refused and faulted exchanges are included.
  ++exchanges_;
  if (r.has_header("Cookie") || r.has_header("Authorization")) exchange_credential_ = true;
  // A prepared fault is used once and answers before the body is read, so it does not use up a
  // code.
  if (exchange_fault_) {
    Reply f = std::move(*exchange_fault_);
    exchange_fault_.reset();
    return f;
  }
  auto doc = json::parse(r.body);
  auto bad = Reply::json(400, R"({"error":"invalid_grant"})");
  if (!doc || !doc->is_object()) return bad;
  const json::Value* code = doc->find_first("code");
  const json::Value* verifier = doc->find_first("code_verifier");
  if (!code || !code->is_string() || !verifier || !verifier->is_string()) return bad;
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (it->code != code->as_string()) continue;
    // A wrong verifier leaves the code in place, so a later try with the right one can still
    // succeed.
    if (pairing::code_challenge(verifier->as_string()) != it->challenge) return bad;
    json::Object o;
    o.push_back({"cookieName", json::Value(it->name)});
    o.push_back({"cookieValue", json::Value(it->value)});
    codes_.erase(it);  // one use
    return Reply::json(200, json::write(json::Value(std::move(o)), json::Layout::Compact));
  }
  return bad;
}

// Numbers are given out at queueing time. With both counters at 4, two pushes get 5 and 6, even if
// neither has been fetched yet.
void AuthService::push_kinds(std::vector<std::string> kinds) {
  std::lock_guard lock(mutex_);
  json::Array a;
  for (auto& k : kinds) a.push_back(json::Value(std::move(k)));
  // The cursor moves when the answer is given out, so a held request sees the later value.
  assigned_ = std::max(assigned_, cursor_) + 1;
  json::Object o;
  o.push_back({"cursor", json::Value(assigned_)});
  o.push_back({"kinds", json::Value(std::move(a))});
  event_replies_.push_back(Reply::json(200, json::write(json::Value(std::move(o)), json::Layout::Compact)));
}

void AuthService::push_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  event_replies_.push_back(std::move(reply));
}

void AuthService::flood_kinds(std::vector<std::string> kinds) {
  json::Array a;
  for (auto& k : kinds) a.push_back(json::Value(std::move(k)));
  std::lock_guard lock(mutex_);
  flood_kinds_ = json::write(json::Value(std::move(a)), json::Layout::Compact);
}

void AuthService::set_hold_scale(double ms_per_second) {
  std::lock_guard lock(mutex_);
  hold_ms_per_s_ = ms_per_second;
}

std::uint64_t AuthService::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

// Queued replies go first, then the flood if one is set, and otherwise an empty answer with a
// delay.
Reply AuthService::events(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!event_replies_.empty()) {
    Reply next = std::move(event_replies_.front());
    event_replies_.pop_front();
    // An error reply, or one without an unsigned integer cursor, leaves the cursor where it was.
    if (next.status == 200)
      if (auto doc = json::parse(next.body); doc && doc->is_object())
        if (const json::Value* c = doc->find_first("cursor"); c && c->is_number())
          if (auto n = c->as_number().to_u64()) cursor_ = *n;
    return next;
  }
  if (flood_kinds_) {
    // Both counters move together, so a later push gets a number above those already used by the
    // flood.
    cursor_ = std::max(assigned_, cursor_) + 1;
    assigned_ = cursor_;
    return Reply::json(200, fmt::format(R"({{"cursor":{},"kinds":{}}})", cursor_, *flood_kinds_));
  }
  double wait = 0;
  if (auto u = url::Url::parse("http://x/?" + r.query))
    for (const auto& [k, v] : u->query_pairs())
      if (k == "wait") wait = std::atof(v.c_str());
  Reply held = Reply::json(200, fmt::format(R"({{"cursor":{},"kinds":[]}})", cursor_));
  // With wait=25 and a scale of 10 the delay is 250 ms. It is just stored in the reply, so the
  // mutex is not held for that time.
  held.delay = std::chrono::milliseconds(static_cast<long long>(wait * hold_ms_per_s_));
  return held;
}

void AuthService::set_feed(std::string body) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(body);
}

void AuthService::set_package(std::string path, std::string bytes) {
  // Does nothing before attach has supplied a server.
  if (server_) server_->route("GET", std::move(path), Reply{200, {{"Content-Type", "application/octet-stream"}}, std::move(bytes)});
}

}  // namespace vornu::testing
