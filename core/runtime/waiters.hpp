#pragma once
// Internal to core/runtime: a list of suspended tasks behind an owner's mutex. A waiter is
// resumed on its own executor; a cancelled waiter unlinks itself. Not for other modules.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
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

// A waiter that also gives up when its time runs out. Its handler takes (error, woken): a
// wake-up gives true, the end of the time false, and only a cancellation an error, so that a
// wait that simply ran out does not unwind the waiting task. Whoever unlinks the waiter from
// the queue completes it; the timer lives on the handler's executor, armed under the owner's
// lock and cancelled by the completion, so no two threads touch it at once.
template <class Owner, class Handler>
class TimedWaiterImpl final : public Waiter, public std::enable_shared_from_this<TimedWaiterImpl<Owner, Handler>> {
 public:
  TimedWaiterImpl(Handler h, std::shared_ptr<Owner> owner)
      : handler_(std::move(h)), owner_(std::move(owner)), timer_(asio::get_associated_executor(handler_)) {}

  void complete(error_code ec) override { finish(ec, !ec); }
  asio::cancellation_slot slot() { return asio::get_associated_cancellation_slot(handler_); }

  // Call under the owner's lock, after queueing.
  void arm(std::chrono::nanoseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait(Expired{this->shared_from_this()});
  }

  void finish(error_code ec, bool woken) {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, Resume{this->shared_from_this(), ec, woken});
  }

 private:
  struct Expired {
    std::shared_ptr<TimedWaiterImpl> self;
    void operator()(error_code ec) const {
      if (ec == asio::error::operation_aborted) return;
      bool was_linked;
      {
        std::lock_guard lk(self->owner_->mu);
        was_linked = self->owner_->unlink(self.get());
      }
      if (was_linked) self->finish({}, false);
    }
  };
  struct Resume {
    std::shared_ptr<TimedWaiterImpl> self;
    error_code ec;
    bool woken;
    void operator()() {
      self->timer_.cancel();
      asio::get_associated_cancellation_slot(self->handler_).clear();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec, woken);
    }
  };
  Handler handler_;
  std::shared_ptr<Owner> owner_;
  asio::steady_timer timer_;
};

template <class Owner, class Ready>
struct TimedWaitInit {
  std::shared_ptr<Owner> owner;
  Ready ready;
  std::chrono::nanoseconds limit;
  template <class Handler>
  void operator()(Handler handler) {
    auto w = std::make_shared<TimedWaiterImpl<Owner, Handler>>(std::move(handler), owner);
    std::unique_lock lk(owner->mu);
    if (ready()) {
      lk.unlock();
      w->finish({}, true);
      return;
    }
    if (limit <= std::chrono::nanoseconds::zero()) {
      lk.unlock();
      w->finish({}, false);
      return;
    }
    owner->waiters.push_back(w);
    auto slot = w->slot();
    if (slot.is_connected()) slot.assign(CancelWaiter<Owner>{owner, w});
    w->arm(limit);
  }
};

template <class Owner, class Ready>
asio::awaitable<bool> timed_wait_on(std::shared_ptr<Owner> owner, Ready ready, std::chrono::nanoseconds limit) {
  TimedWaitInit<Owner, Ready> init{std::move(owner), std::move(ready), limit};
  const bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
      std::move(init), asio::use_awaitable);
  co_return woken;
}

template <class Owner, class Ready>
asio::awaitable<void> wait_on(std::shared_ptr<Owner> owner, Ready ready) {
  WaitInit<Owner, Ready> init{std::move(owner), std::move(ready)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init),
                                                                                  asio::use_awaitable);
}

}  // namespace vornu::rt::detail
