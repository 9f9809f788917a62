#pragma once
// What the caption tests share: a clock that moves only when told, an in-process transport
// that answers from the stand-in captions service, and a hub wired to both.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/api/client.hpp"
#include "core/api/credential.hpp"
#include "core/captions/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "support/captions_service.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace vornu::testing {

using namespace std::chrono_literals;

class ManualTimer final : public captions::CaptionTimer {
 public:
  MonoTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  rt::Task<void> sleep_until(MonoTime t) override {
    {
      std::lock_guard lk(mu_);
      if (t <= now_) t = now_ + 1ms;
      deadlines_.insert(t);
    }
    struct Unregister {
      ManualTimer* self;
      MonoTime t;
      ~Unregister() {
        std::lock_guard lk(self->mu_);
        auto it = self->deadlines_.find(t);
        if (it != self->deadlines_.end()) self->deadlines_.erase(it);
      }
    } unregister{this, t};
    for (;;) {
      auto e = sig_.epoch();
      if (now() >= t) co_return;
      co_await sig_.wait_past(e);
    }
  }
  void advance(rt::Duration d) {
    if (d <= rt::Duration::zero()) return;  // the clock never goes back
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    sig_.bump();
  }
  std::optional<MonoTime> next_deadline() const {
    std::lock_guard lk(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
  }
  std::size_t sleepers() const {
    std::lock_guard lk(mu_);
    return deadlines_.size();
  }
  // Sleepers whose time has come but which have not run yet.
  std::size_t due() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::distance(deadlines_.begin(), deadlines_.upper_bound(now_)));
  }
  // Seconds since the timer was made.
  double elapsed() const { return std::chrono::duration<double>(now() - start_).count(); }

 private:
  mutable std::mutex mu_;
  MonoTime start_ = MonoTime{} + std::chrono::hours(1000);
  MonoTime now_ = start_;
  std::multiset<MonoTime> deadlines_;
  rt::Signal sig_;
};

class NoCookies final : public api::CookieReader {
 public:
  boost::asio::awaitable<api::CookieRead> read_cookies() override { co_return api::CookieRead{}; }
};

// Answers each request from a model in process; a reply's delay passes on the manual timer
// and `drop` becomes a transport failure.
class ModelTransport final : public api::HttpTransport {
 public:
  ModelTransport(Model model, std::shared_ptr<ManualTimer> timer) : model_(std::move(model)), timer_(std::move(timer)) {}
  boost::asio::awaitable<std::expected<api::HttpResponse, std::string>> http_transport_send(
      api::ApiRequest request) override {
    RecordedRequest r;
    r.method = std::string(api::method_text(request.method));
    auto scheme_end = request.url.find("://");
    auto path_start = request.url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    r.target = path_start == std::string::npos ? "/" : request.url.substr(path_start);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.headers = request.headers;
    r.body = std::string(request.body_bytes());
    {
      std::lock_guard lk(mu_);
      times_.emplace_back(r.path, timer_->elapsed());
    }
    auto reply = model_(r);
    if (!reply) reply = Reply::json(404, R"({"error":"not_found"})");
    if (reply->delay > 0ms) co_await timer_->sleep_for(reply->delay);
    if (reply->drop) co_return std::unexpected(std::string("connection reset by peer"));
    co_return api::HttpResponse{reply->status, reply->headers, reply->body};
  }
  // Requests answered so far.
  std::size_t answered() const {
    std::lock_guard lk(mu_);
    return times_.size();
  }
  // (path, manual seconds) of every request, in order.
  std::vector<std::pair<std::string, double>> times() const {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  Model model_;
  std::shared_ptr<ManualTimer> timer_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, double>> times_;
};

inline constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct CaptionRig {
  explicit CaptionRig(bool signed_in = true, captions::CaptionSettings settings = {}) {
    transport = std::make_shared<ModelTransport>(service.hook(), timer);
    auto creds = std::make_shared<api::CredentialSource>(std::make_shared<NoCookies>(),
                                                         signed_in ? std::optional<std::string>("vk_test_key_1234")
                                                                   : std::nullopt);
    client = std::make_shared<api::ApiClient>(
        api::default_client_config("https://svc.example", "windows 10", "PC"), transport, creds);
    app_config = std::make_shared<api::AppConfigCache>(api::Version{0, 4, 8});
    captions::CaptionHubParts parts;
    parts.runtime = &runtime;
    parts.client = client;
    parts.app_config = app_config;
    parts.timer = timer;
    parts.settings = std::move(settings);
    hub = captions::make_caption_hub(std::move(parts));
  }
  ~CaptionRig() { runtime.shutdown(); }

  // Waits until every sleeper whose time has come has run and the set of sleepers then stops
  // changing for a moment: the tasks have gone as far as they can without time passing. The
  // moment is long enough for a loaded machine's scheduler.
  void settle() {
    std::size_t last = timer->sleepers();
    auto quiet_since = std::chrono::steady_clock::now();
    auto end = quiet_since + 5000ms;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      std::size_t n = timer->sleepers();
      if (n != last || timer->due() > 0) {
        last = n;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > 100ms) {
        return;
      }
    }
  }
  // Moves the clock from deadline to deadline until `pred` holds or `limit` of manual time
  // has passed. With no deadline left within the limit, work may still be under way: it waits
  // (in real time) for it rather than giving up.
  bool run_until(const std::function<bool()>& pred, rt::Duration limit) {
    MonoTime stop_at = timer->now() + limit;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      settle();
      if (pred()) return true;
      auto next = timer->next_deadline();
      if (next && *next <= stop_at) {
        timer->advance(*next - timer->now());
        idle_since = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - idle_since > 3000ms) return pred();
    }
  }
  void run_for(rt::Duration d) {
    MonoTime stop_at = timer->now() + d;
    for (;;) {
      settle();
      auto next = timer->next_deadline();
      if (!next || *next > stop_at) break;
      timer->advance(*next - timer->now());
    }
    if (timer->now() < stop_at) timer->advance(stop_at - timer->now());
    settle();
  }

  rt::Runtime runtime{rt::Runtime::Options{3, 2}};
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  CaptionsService service;
  std::shared_ptr<ModelTransport> transport;
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<api::AppConfigCache> app_config;
  std::shared_ptr<captions::CaptionHub> hub;
};

}  // namespace vornu::testing
