#pragma once
// Where the caption tasks take their time from, so tests can drive hours of reconnection and
// saving without waiting. Every wait goes through one of these.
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

// Awaits `task` for at most `limit` on `timer`; false when the limit passed first (the task is
// then cancelled). The racing of the two stays in timer.cpp: Asio's awaitable operators are
// heavy to compile in every unit that includes this.
rt::Task<bool> within_void(CaptionTimer& timer, rt::Duration limit, rt::Task<void> task);

// As within_void, with the task's result; none when the limit passed first.
template <class T>
rt::Task<std::optional<T>> within(CaptionTimer& timer, rt::Duration limit, rt::Task<T> task) {
  std::optional<T> out;
  const bool in_time = co_await within_void(timer, limit, rt::detail::store_into(std::move(task), &out));
  if (!in_time) co_return std::nullopt;
  co_return out;
}

}  // namespace vornu::captions
