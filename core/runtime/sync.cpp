/*
 * Implements an event count and a single-permit notifier on a common wait queue. Each changes its
 * state and removes waiters under the queue's mutex, then completes those waiters after unlocking.
 * The awaiting side hands the queue a small predicate that tells whether the wait is already over.
 */
#include "core/runtime/sync.hpp"

#include "core/runtime/waiters.hpp"

namespace vornu::rt {

struct Signal::Impl : detail::WaitQueue {
  std::uint64_t epoch = 0;
};

namespace {
// Takes no lock itself, so mu must be held around the call. Inequality makes several bumps count
// as one: seen 4 and epoch 6 is simply moved.
struct EpochMoved {
  Signal::Impl* impl;
  std::uint64_t seen;
  bool operator()() const { return impl->epoch != seen; }
};
}  // namespace

Signal::Signal() : impl_(std::make_shared<Impl>()) {}
Signal::~Signal() {
  // Nobody may still wait once the owner goes; wake stragglers rather than strand them.
  bump();
}

std::uint64_t Signal::epoch() const {
  std::lock_guard lk(impl_->mu);
  return impl_->epoch;
}

void Signal::bump() {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->epoch;
    woken = impl_->take_all();
  }
  // Completed outside the lock, so whatever a completion sets off can take mu again.
  for (auto& w : woken) w->complete({});
}

boost::asio::awaitable<void> Signal::wait_past(std::uint64_t seen) {
  // The frame's own reference keeps the queue, and the raw pointer in the predicate, valid if the
  // Signal is destroyed during the wait.
  auto impl = impl_;
  EpochMoved moved{impl.get(), seen};
  co_await detail::wait_on(impl, moved);
}

boost::asio::awaitable<bool> Signal::wait_past_within(std::uint64_t seen, std::chrono::nanoseconds limit) {
  auto impl = impl_;
  EpochMoved until{impl.get(), seen};
  const bool moved = co_await detail::timed_wait_on(impl, until, limit);
  co_return moved;
}

std::size_t Signal::waiter_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->waiters.size();
}

struct Notify::Impl : detail::WaitQueue {
  bool permit = false;
};

namespace {
// Testing also consumes: with a permit stored, the first call returns true and the next false, so
// a true result must end the wait.
struct TakePermit {
  Notify::Impl* impl;
  bool operator()() const {
    if (!impl->permit) return false;
    impl->permit = false;
    return true;
  }
};
}  // namespace

Notify::Notify() : impl_(std::make_shared<Impl>()) {}
Notify::~Notify() { notify_waiters(); }

void Notify::notify_one() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->waiters.empty()) {
      impl_->permit = true;
      return;
    }
    // Taken off the queue under the lock, so two concurrent calls wake two different waiters and
    // neither leaves a permit.
    w = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
  }
  w->complete({});
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(impl_->mu);
    woken = impl_->take_all();
  }
  for (auto& w : woken) w->complete({});
}

boost::asio::awaitable<void> Notify::notified() {
  auto impl = impl_;
  TakePermit take{impl.get()};
  co_await detail::wait_on(impl, take);
}

boost::asio::awaitable<bool> Notify::notified_within(std::chrono::nanoseconds limit) {
  auto impl = impl_;
  TakePermit take{impl.get()};
  const bool woken = co_await detail::timed_wait_on(impl, take, limit);
  co_return woken;
}

bool Notify::has_permit() const {
  std::lock_guard lk(impl_->mu);
  return impl_->permit;
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->waiters.size();
}

}  // namespace vornu::rt
