/*
 * Runs coroutines as named tasks on worker threads that share one io_context, with a separate pool
 * for calls that block. A spawned task is entered in a list, driven on its own strand and, when it
 * ends, marked done, announced to its waiters and taken off the list. Shutdown cancels what the
 * list holds, waits for it to empty and then stops the threads. Awaiting code reads a Signal's
 * epoch before it checks a done flag, and the finishing side sets the flag before it bumps.
 */
#include "core/runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/thread.hpp"

namespace vornu::rt {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vornu_core::runtime";
thread_local Runtime* t_current = nullptr;

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

struct TaskHandle::State {
  State(std::string n, Executor s) : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  Executor strand;
  asio::cancellation_signal cancel_signal;  // touched only on `strand`
  std::atomic<bool> done{false};
  Signal done_sig;
  std::mutex mu;
  std::condition_variable cv;
};

// Emission is posted because the signal may not be touched while the task runs on another thread.
// The call returns before the task has reacted; the lambda's copy keeps the state alive if the
// handle is dropped.
void TaskHandle::cancel() const {
  if (!state_ || state_->done.load()) return;
  auto st = state_;
  asio::post(st->strand, [st] { st->cancel_signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

Task<void> TaskHandle::join() const {
  auto st = state_;
  if (!st) co_return;
  for (;;) {
    // Reading the epoch first closes a gap: epoch 0 is read, done is still false, TaskDone sets
    // done and bumps to 1, and wait_past(0) finds the epoch already moved.
    std::uint64_t epoch = st->done_sig.epoch();
    if (st->done.load()) co_return;
    co_await st->done_sig.wait_past(epoch);
  }
}

bool TaskHandle::wait_blocking(Duration limit) const {
  if (!state_) return true;
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] { return state_->done.load(); });
}

struct Runtime::Impl {
  explicit Impl(Options o) : options(o), pool(o.blocking_threads ? o.blocking_threads : 1) {}
  Options options;
  asio::io_context io;
  // Without outstanding work io.run() returns, so this guard keeps idle workers alive until
  // shutdown resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool pool;

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::list<std::shared_ptr<TaskHandle::State>> tasks;
  bool stopped = false;
};

namespace {
struct TaskDone {
  std::shared_ptr<TaskHandle::State> st;
  Runtime::Impl* impl;
  void operator()(std::exception_ptr e) const {
    if (e) {
      if (is_cancellation(e))
        log::debug(kTarget, "task {} cancelled", st->name);
      else
        log::error(kTarget, "task {} failed: {}", st->name, describe(e));
    }
    {
      // wait_blocking tests done under this mutex, so storing it under the lock keeps the
      // notification from falling between that test and the sleep.
      std::lock_guard lk(st->mu);
      st->done.store(true);
    }
    st->cv.notify_all();
    st->done_sig.bump();
    {
      // Removal comes after the signalling, so a task that shutdown no longer finds in the list
      // has already set done and woken its waiters.
      std::lock_guard lk(impl->tasks_mu);
      impl->tasks.remove(st);
    }
    impl->tasks_cv.notify_all();
  }
};

void worker_body(Runtime* rt, asio::io_context* io) {
  t_current = rt;
  set_thread_name("vornu-runtime-worker");
  // A handler's exception leaves run() and would end the thread; run() may be entered again
  // without a restart. A normal return means stopped or out of work.
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "runtime worker: {}", e.what());
    } catch (...) {
      log::error(kTarget, "runtime worker: unknown exception");
    }
  }
}
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  std::size_t n = options.workers;
  // The tasks mostly wait on sockets and timers, and heavy work goes to the blocking pool or a
  // named thread, so two workers keep up. Each further one wakes for a share of the handlers
  // and keeps freed memory of its own (glibc's per-thread cache): with one per core, the idle
  // program's resident set grew for hours as its tasks reached every worker's cache.
  if (n == 0) n = 2;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) impl_->workers.emplace_back(worker_body, this, &impl_->io);
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }
Executor Runtime::executor() { return impl_->io.get_executor(); }
Executor Runtime::make_strand() { return asio::make_strand(impl_->io); }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
Runtime* Runtime::current() { return t_current; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lk(impl_->tasks_mu);
  return impl_->tasks.size();
}

TaskHandle Runtime::spawn(std::string name, Task<void> task) {
  auto st = std::make_shared<TaskHandle::State>(std::move(name), make_strand());
  {
    // The stopped test and the insertion share one lock, so a task is either in the list shutdown
    // copies or refused. A refused task's handle is already done, so joining it returns at once.
    std::lock_guard lk(impl_->tasks_mu);
    if (impl_->stopped) {
      log::warn(kTarget, "task {} not started: the runtime is shutting down", st->name);
      st->done.store(true);
      return TaskHandle(st);
    }
    impl_->tasks.push_back(st);
  }
  // Started only once listed: a short task can finish before co_spawn returns, and its TaskDone
  // would find nothing to remove, leaving a stale entry.
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->cancel_signal.slot(), TaskDone{st, impl_.get()}));
  return TaskHandle(st);
}

void Runtime::block_on_erased(Task<void> task) {
  assert(t_current != this && "block_on from a worker of the same runtime would deadlock");
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(make_strand(), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  fut.get();
}

namespace {
// Shared by the pool thread and the awaiting coroutine. error needs no lock: it is written before
// done is set and read only after done was seen true.
struct BlockingJob {
  explicit BlockingJob(std::move_only_function<void()> f) : fn(std::move(f)) {}
  std::move_only_function<void()> fn;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  Signal sig;
};
}  // namespace

Task<void> Runtime::run_blocking_erased(std::move_only_function<void()> fn) {
  auto job = std::make_shared<BlockingJob>(std::move(fn));
  asio::post(impl_->pool, [job] {
    try {
      job->fn();
    } catch (...) {
      job->error = std::current_exception();
    }
    // Destroys the callable and its captures on the pool thread, before the awaiting side can
    // learn that the job ended.
    job->fn = nullptr;
    job->done.store(true);
    job->sig.bump();
  });
  for (;;) {
    std::uint64_t epoch = job->sig.epoch();
    if (job->done.load()) break;
    co_await job->sig.wait_past(epoch);
  }
  if (job->error) std::rethrow_exception(job->error);
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<TaskHandle::State>> live;
  {
    std::lock_guard lk(impl_->tasks_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    live.assign(impl_->tasks.begin(), impl_->tasks.end());
  }
  for (auto& st : live) TaskHandle(st).cancel();
  live.clear();
  {
    // TaskDone notifies after each removal, so this ends as soon as the list is empty; the full
    // grace period is spent only when some task lingers.
    std::unique_lock lk(impl_->tasks_mu);
    if (!impl_->tasks_cv.wait_for(lk, impl_->options.shutdown_grace, [&] { return impl_->tasks.empty(); })) {
      for (auto& st : impl_->tasks) log::warn(kTarget, "task {} did not end before shutdown", st->name);
    }
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  // Queued jobs that have not begun are dropped, but join() waits for running ones, so the grace
  // period does not bound a long blocking call.
  impl_->pool.stop();
  impl_->pool.join();
}

Task<void> sleep_for(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(SteadyTime t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// A zero or negative period becomes 1 ns, since tick() divides by it; next_ is initialised after
// period_ and uses the corrected value.
Interval::Interval(Duration period, bool first_tick_now)
    : period_(period.count() > 0 ? period : Duration(1)),
      next_(std::chrono::steady_clock::now() + (first_tick_now ? Duration::zero() : period_)) {}

Task<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  if (next_ > now) {
    co_await sleep_until(next_);
    now = std::chrono::steady_clock::now();
  }
  // Skips missed ticks but keeps the phase. With period 10, next_ at 20 and now at 45, behind is
  // 25, 25 / 10 + 1 gives 3, and next_ becomes 50. A cancelled sleep throws before this and leaves
  // next_ unchanged.
  auto behind = std::chrono::duration_cast<Duration>(now - next_);
  next_ += period_ * (behind / period_ + 1);
}

namespace detail {
namespace {
// The || operator waits for a branch to succeed, and one that throws does not count. Storing the
// exception lets a failing operation end the race at once instead of waiting out the limit.
Task<void> guarded(Task<void> op, std::exception_ptr* error) {
  try {
    co_await std::move(op);
  } catch (...) {
    *error = std::current_exception();
  }
}

// The bound's timer: when the operation wins, its cancellation is routine and ends it with a
// code rather than an exception, which would cost an unwind on every timely operation.
Task<void> bound(Duration limit, boost::system::error_code* ec) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [got] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *ec = got;
}
}  // namespace

Task<bool> finished_within(Task<void> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr error;
  boost::system::error_code timer_ec;
  auto first = guarded(std::move(op), &error);
  auto second = bound(limit, &timer_ec);
  // Resumes only after both branches have ended, the loser by cancellation, so the pointers to
  // error and timer_ec stay valid. An operation slow to react to cancellation delays the return
  // past the limit.
  auto which = co_await (std::move(first) || std::move(second));
  if (which.index() == 0) {
    if (error) std::rethrow_exception(error);
    co_return true;
  }
  // The timer ended first without running out: the caller's task is being cancelled.
  if (timer_ec == asio::error::operation_aborted) throw boost::system::system_error(timer_ec);
  co_return false;
}
}  // namespace detail

}  // namespace vornu::rt
