#pragma once
// A transport that answers from a script and records what it was asked.
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/api/credential.hpp"
#include "core/api/transport.hpp"

namespace vornu::testing {

class FakeTransport final : public api::HttpTransport {
 public:
  using Answer = std::expected<api::HttpResponse, std::string>;
  void push(std::uint16_t status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    answers_.push_back(api::HttpResponse{status, {}, std::move(body)});
  }
  void push_error(std::string text) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::unexpected(std::move(text)));
  }
  boost::asio::awaitable<Answer> http_transport_send(api::ApiRequest request) override {
    // Called before the lock is taken, so the callback may itself use push or count; the mutex is
    // not recursive and would otherwise deadlock.
    if (on_send) on_send(request);
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    // An unscripted request succeeds with an empty object.
    if (answers_.empty()) co_return api::HttpResponse{200, {}, "{}"};
    Answer a = answers_.front();
    answers_.pop_front();
    co_return a;
  }
  // Direct access takes no lock; while sends may still be running, use count and request instead.
  std::vector<api::ApiRequest> requests;
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return requests.size();
  }
  api::ApiRequest request(std::size_t i) {
    std::lock_guard lock(mutex_);
    return requests.at(i);
  }
  std::function<void(const api::ApiRequest&)> on_send;  // runs before the answer is taken

 private:
  std::mutex mutex_;
  std::deque<Answer> answers_;
};

// A cookie reader whose successive reads return scripted results (the last one repeats).
class ScriptedCookieReader final : public api::CookieReader {
 public:
  explicit ScriptedCookieReader(std::vector<api::CookieRead> reads = {}) : reads_(std::move(reads)) {}
  boost::asio::awaitable<api::CookieRead> read_cookies() override {
    ++count;
    if (reads_.empty()) co_return api::CookieRead{};
    api::CookieRead r = reads_.front();
    // The last entry is never erased, so later reads keep finding it.
    if (reads_.size() > 1) reads_.erase(reads_.begin());
    co_return r;
  }
  int count = 0;

 private:
  std::vector<api::CookieRead> reads_;
};

}  // namespace vornu::testing
