#pragma once
// Where the caption tasks take their time from, so tests can drive hours of reconnection and
// saving without waiting. Every wait goes through one of these.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::captions {

// A computed wait that came out at or below zero would make its loop spin.
inline rt::Duration at_least_1ms(rt::Duration d) {
  return d < std::chrono::milliseconds(1) ? rt::Duration(std::chrono::milliseconds(1)) : d;
}

class CaptionTimer {
 public:
  virtual ~CaptionTimer() = default;
  virtual MonoTime now() const = 0;
  // Cancellable; an instant in the past still waits 1 ms.
  virtual rt::Task<void> sleep_until(MonoTime t) = 0;
  rt::Task<void> sleep_for(rt::Duration d) { return sleep_until(now() + at_least_1ms(d)); }
};

// The steady clock and the runtime's timers.
std::shared_ptr<CaptionTimer> steady_caption_timer();

// Awaits `task` for at most `limit` on `timer`; none when the limit passed first (the task is
// then cancelled).
template <class T>
rt::Task<std::optional<T>> within(CaptionTimer& timer, rt::Duration limit, rt::Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer stands first: asio flattens a variant result on the left of ||.
  auto which = co_await (timer.sleep_for(limit) || std::move(task));
  if (which.index() == 1) co_return std::optional<T>(std::move(std::get<1>(which)));
  co_return std::nullopt;
}
inline rt::Task<bool> within_void(CaptionTimer& timer, rt::Duration limit, rt::Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto which = co_await (std::move(task) || timer.sleep_for(limit));
  co_return which.index() == 0;
}

}  // namespace vornu::captions
