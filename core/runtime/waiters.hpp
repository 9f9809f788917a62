#pragma once
// Internal to core/runtime: a list of suspended tasks behind an owner's mutex. A waiter is
// resumed on its own executor; a cancelled waiter unlinks itself. Not for other modules.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vornu::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter {
  virtual ~Waiter() = default;
  // Schedules the resumption on the waiter's executor; call without the owner's lock.
  virtual void complete(error_code ec) = 0;
};

template <class Handler>
class WaiterImpl final : public Waiter, public std::enable_shared_from_this<WaiterImpl<Handler>> {
 public:
  explicit WaiterImpl(Handler h) : handler_(std::move(h)) {}

  void complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, Resume{this->shared_from_this(), ec});
  }
  asio::cancellation_slot slot() { return asio::get_associated_cancellation_slot(handler_); }

 private:
  struct Resume {
    std::shared_ptr<WaiterImpl> self;
    error_code ec;
    void operator()() {
      // Runs on the waiter's executor, where the slot is also emitted, so clearing is safe.
      asio::get_associated_cancellation_slot(self->handler_).clear();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec);
    }
  };
  Handler handler_;
};

// The part every owner of waiters shares: guard `mu` and the queue.
struct WaitQueue {
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Waiter>> waiters;

  bool unlink(const Waiter* w) {
    auto it = std::find_if(waiters.begin(), waiters.end(), [w](const auto& p) { return p.get() == w; });
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
  }
  std::vector<std::shared_ptr<Waiter>> take_all() {
    std::vector<std::shared_ptr<Waiter>> out(waiters.begin(), waiters.end());
    waiters.clear();
    return out;
  }
};

template <class Owner>
struct CancelWaiter {
  std::shared_ptr<Owner> owner;
  std::weak_ptr<Waiter> weak;
  void operator()(asio::cancellation_type) const {
    auto w = weak.lock();
    if (!w) return;
    bool was_linked;
    {
      std::lock_guard lk(owner->mu);
      was_linked = owner->unlink(w.get());
    }
    if (was_linked) w->complete(asio::error::operation_aborted);
  }
};

// Initiation: `ready()` runs under the owner's lock; true completes at once, false queues.
template <class Owner, class Ready>
struct WaitInit {
  std::shared_ptr<Owner> owner;
  Ready ready;
  template <class Handler>
  void operator()(Handler handler) {
    auto w = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
    std::unique_lock lk(owner->mu);
    if (ready()) {
      lk.unlock();
      w->complete({});
      return;
    }
    owner->waiters.push_back(w);
    auto slot = w->slot();
    if (slot.is_connected()) slot.assign(CancelWaiter<Owner>{owner, w});
  }
};

template <class Owner, class Ready>
asio::awaitable<void> wait_on(std::shared_ptr<Owner> owner, Ready ready) {
  WaitInit<Owner, Ready> init{std::move(owner), std::move(ready)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init),
                                                                                  asio::use_awaitable);
}

}  // namespace vornu::rt::detail
