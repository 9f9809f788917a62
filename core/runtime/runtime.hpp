#pragma once
// The shared asynchronous runtime: worker threads over one io_context, a blocking pool,
// named tasks that can be cancelled, sleeping and deadlines. Only the light awaitable header
// is included here; the rest of Asio stays in runtime.cpp.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace vornu::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// What a caller holds of a spawned task. Dropping the handle detaches the task; cancel()
// asks it to stop at its next await (which then fails with operation_aborted).
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel() const;
  bool finished() const;
  const std::string& name() const;
  // Completes once the task has ended, however it ended.
  Task<void> join() const;
  // For threads outside the runtime (main thread, tests). False when the wait ran out.
  bool wait_blocking(Duration limit) const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;          // 0: two (see runtime.cpp); otherwise at least 1
    std::size_t blocking_threads = 4;
    Duration shutdown_grace{std::chrono::seconds(2)};  // how long tasks get to unwind
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  Executor executor();
  // A fresh strand: work posted to it never runs on two threads at once.
  Executor make_strand();
  boost::asio::thread_pool& blocking_pool();

  // Runs `task` on its own strand. Whatever it throws is caught and logged with its name.
  TaskHandle spawn(std::string name, Task<void> task);

  // Drives `task` to its end from a thread that is not a worker of this runtime.
  template <class T>
  T block_on(Task<T> task);

  // Runs `fn` on the blocking pool and completes with its result (or rethrows what it threw)
  // without holding a worker thread. Abandoning the await does not stop `fn`.
  template <class F>
  auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>>;

  // Cancels every task, gives them the grace period to unwind, then stops the threads.
  // Called by the destructor; later calls do nothing.
  void shutdown();

  std::size_t live_tasks() const;

  // The runtime whose worker or blocking thread is calling, else null.
  static Runtime* current();

  struct Impl;

 private:
  void block_on_erased(Task<void> task);
  Task<void> run_blocking_erased(std::move_only_function<void()> fn);

  std::unique_ptr<Impl> impl_;
};

// Suspends the calling task; cancellable.
Task<void> sleep_for(Duration d);
Task<void> sleep_until(SteadyTime t);

// Ticks at a fixed period; ticks missed while the owner was busy are skipped, not made up.
class Interval {
 public:
  explicit Interval(Duration period, bool first_tick_now = true);
  Task<void> tick();

 private:
  Duration period_;
  SteadyTime next_;
};

namespace detail {
// Runs `op` and reports whether it ended before `limit` passed; on time-out `op` is cancelled.
Task<bool> finished_within(Task<void> op, Duration limit);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
inline Task<void> store_into_void(Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}
}  // namespace detail

// Awaits `task` for at most `limit`; on time-out the task is cancelled and TimedOut returned.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Duration limit, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    bool in_time = co_await detail::finished_within(detail::store_into_void(std::move(task), &done), limit);
    if (!in_time || !done) co_return std::unexpected(TimedOut{});
    co_return std::expected<void, TimedOut>{};
  } else {
    std::optional<T> out;
    bool in_time = co_await detail::finished_within(detail::store_into(std::move(task), &out), limit);
    if (!in_time || !out) co_return std::unexpected(TimedOut{});
    co_return std::move(*out);
  }
}

template <class T>
Task<std::expected<T, TimedOut>> with_deadline(SteadyTime deadline, Task<T> task) {
  auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  if (left < Duration::zero()) left = Duration::zero();
  auto out = co_await with_timeout(left, std::move(task));
  co_return out;
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(std::move(task));
  } else {
    std::optional<T> out;
    block_on_erased(detail::store_into(std::move(task), &out));
    return std::move(*out);
  }
}

template <class F>
auto Runtime::run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = std::move(fn);
    co_await run_blocking_erased(std::move(job));
  } else {
    // Shared, because an abandoned await must not leave `fn` writing into a dead frame.
    // (The job is built outside the co_await expression: g++ 12 mishandles temporaries there.)
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job = [out, f = std::move(fn)]() mutable { out->emplace(f()); };
    co_await run_blocking_erased(std::move(job));
    R result = std::move(**out);
    co_return result;
  }
}

}  // namespace vornu::rt
