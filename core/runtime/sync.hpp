#pragma once
// Wake-up primitives that tasks await. Any thread may signal them; waiting is cancellable
// (a cancelled wait fails with operation_aborted and leaves nothing behind).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vornu::rt {

// An event count: a counter that waiters can watch move. Read epoch(), check your own
// condition, and if it does not hold await wait_past(epoch): a bump() that happened after the
// read is never missed. The channels are built on it.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  std::uint64_t epoch() const;
  void bump();  // moves the epoch and wakes every waiter
  boost::asio::awaitable<void> wait_past(std::uint64_t seen);
  // As wait_past, for at most `limit`: false when the time ran out first.
  boost::asio::awaitable<bool> wait_past_within(std::uint64_t seen, std::chrono::nanoseconds limit);
  std::size_t waiter_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Stores at most one wake-up: notify_one() wakes the longest waiter, or, when nobody waits,
// leaves a permit that the next notified() consumes at once. Requests therefore coalesce.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes everyone waiting now and stores no permit.
  void notify_waiters();
  boost::asio::awaitable<void> notified();
  // Waits at most `limit`: true when a wake-up came, false when the time ran out. Running out
  // is an answer, not a failure: only a cancellation of the waiting task throws.
  boost::asio::awaitable<bool> notified_within(std::chrono::nanoseconds limit);
  bool has_permit() const;
  std::size_t waiter_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornu::rt
