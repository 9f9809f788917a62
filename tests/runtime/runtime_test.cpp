#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <latch>
#include <thread>

#include "core/runtime/sync.hpp"
#include "core/runtime/thread.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using vornu::rt::Runtime;
using vornu::rt::Task;

namespace {

Runtime::Options small(std::size_t workers = 2) {
  Runtime::Options o;
  o.workers = workers;
  o.blocking_threads = 2;
  return o;
}

// Polls `done` for up to 30 s: a loaded machine may start a task late, never this late.
template <class F>
void wait_until(F done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

Task<int> answer() { co_return 42; }

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt(small());
  EXPECT_EQ(rt.block_on(answer()), 42);
}

Task<int> blocking_sum(Runtime* rt, std::latch* release) {
  // With one worker, the blocking job would deadlock if it held the worker while waiting.
  int v = co_await rt->run_blocking([release] {
    release->wait();
    return 7;
  });
  co_return v;
}

Task<void> count_down(std::latch* l) {
  l->count_down();
  co_return;
}

TEST(Runtime, BlockingWorkDoesNotHoldAWorker) {
  Runtime rt(small(1));
  std::latch release(1);
  auto h = rt.spawn("releaser-later", vornu::rt::sleep_for(20ms));
  rt.spawn("releaser", count_down(&release));
  EXPECT_EQ(rt.block_on(blocking_sum(&rt, &release)), 7);
  EXPECT_TRUE(h.wait_blocking(30s));
}

Task<int> blocking_throws(Runtime* rt) {
  co_return co_await rt->run_blocking([]() -> int { throw std::runtime_error("boom"); });
}

TEST(Runtime, BlockingFailureReachesTheAwaiter) {
  Runtime rt(small());
  EXPECT_THROW(rt.block_on(blocking_throws(&rt)), std::runtime_error);
}

Task<void> slow_flagged(std::atomic<bool>* cancelled, std::atomic<bool>* finished) {
  try {
    co_await vornu::rt::sleep_for(60s);
    finished->store(true);
  } catch (const boost::system::system_error&) {
    cancelled->store(true);
    throw;
  }
}

Task<int> delayed_value(std::chrono::milliseconds d, int v) {
  co_await vornu::rt::sleep_for(d);
  co_return v;
}

struct TimeoutOutcome {
  bool timed_out = false;
  int value = 0;
};

Task<TimeoutOutcome> timeout_probe(std::chrono::milliseconds work, std::chrono::milliseconds limit) {
  auto r = co_await vornu::rt::with_timeout(limit, delayed_value(work, 5));
  TimeoutOutcome out;
  out.timed_out = !r.has_value();
  if (r) out.value = *r;
  co_return out;
}

Task<bool> void_timeout(std::atomic<bool>* cancelled, std::atomic<bool>* finished) {
  auto r = co_await vornu::rt::with_timeout(30ms, slow_flagged(cancelled, finished));
  co_return r.has_value();
}

TEST(Runtime, WithTimeoutReturnsInTimeOrCancelsTheLateOperation) {
  Runtime rt(small());
  auto fast = rt.block_on(timeout_probe(1ms, 2s));
  EXPECT_FALSE(fast.timed_out);
  EXPECT_EQ(fast.value, 5);

  // The late operation would take a minute; the bound only has to tell that apart.
  auto start = std::chrono::steady_clock::now();
  auto slow = rt.block_on(timeout_probe(60s, 30ms));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  std::atomic<bool> cancelled{false}, finished{false};
  EXPECT_FALSE(rt.block_on(void_timeout(&cancelled, &finished)));
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(finished.load());
}

Task<void> throws_late() {
  co_await vornu::rt::sleep_for(1ms);
  throw std::runtime_error("inner failure");
}

Task<bool> timeout_of_failing() {
  try {
    co_await vornu::rt::with_timeout(2s, throws_late());
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

TEST(Runtime, WithTimeoutPassesTheOperationsFailureOn) {
  Runtime rt(small());
  EXPECT_TRUE(rt.block_on(timeout_of_failing()));
}

Task<void> wait_forever(vornu::rt::Notify* n, std::atomic<bool>* cancelled) {
  try {
    co_await n->notified();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) cancelled->store(true);
    throw;
  }
}

TEST(Runtime, CancelStopsATaskAtItsAwaitAndUnlinksTheWaiter) {
  vornu::testing::LogCapture logs;
  Runtime rt(small());
  vornu::rt::Notify n;
  std::atomic<bool> cancelled{false};
  auto h = rt.spawn("waiter", wait_forever(&n, &cancelled));
  wait_until([&] { return n.waiter_count() != 0; });
  ASSERT_EQ(n.waiter_count(), 1u);
  h.cancel();
  ASSERT_TRUE(h.wait_blocking(30s));
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(n.waiter_count(), 0u);
  EXPECT_FALSE(n.has_permit());
  EXPECT_FALSE(logs.contains("failed"));  // cancellation is not a failure
}

Task<void> wait_bounded_then_flag(vornu::rt::Notify* n, std::atomic<bool>* went_on) {
  (void)co_await vornu::rt::with_timeout(60s, n->notified());
  went_on->store(true);
}

TEST(Runtime, CancelReachesATaskWaitingUnderATimeout) {
  vornu::testing::LogCapture logs;
  Runtime rt(small());
  vornu::rt::Notify n;
  std::atomic<bool> went_on{false};
  auto h = rt.spawn("bounded", wait_bounded_then_flag(&n, &went_on));
  wait_until([&] { return n.waiter_count() != 0; });
  h.cancel();
  ASSERT_TRUE(h.wait_blocking(30s));
  EXPECT_FALSE(went_on.load());  // the timeout's end is not taken for the time running out
  EXPECT_EQ(n.waiter_count(), 0u);
  EXPECT_FALSE(logs.contains("failed"));
}

Task<void> fails() {
  co_await vornu::rt::sleep_for(1ms);
  throw std::runtime_error("disk on fire");
}

TEST(Runtime, ATaskFailureIsLoggedWithItsNameAndTheRuntimeGoesOn) {
  vornu::testing::LogCapture logs;
  Runtime rt(small());
  auto h = rt.spawn("vornu-test-task", fails());
  ASSERT_TRUE(h.wait_blocking(30s));
  EXPECT_TRUE(logs.contains("task vornu-test-task failed: disk on fire"));
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(Runtime, ShutdownCancelsTasksThatStillWait) {
  auto n = std::make_shared<vornu::rt::Notify>();
  std::atomic<bool> cancelled{false};
  {
    Runtime rt(small());
    rt.spawn("stuck", wait_forever(n.get(), &cancelled));
    wait_until([&] { return n->waiter_count() != 0; });
    ASSERT_EQ(rt.live_tasks(), 1u);
  }
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(n->waiter_count(), 0u);
}

Task<void> joiner(vornu::rt::TaskHandle h, std::atomic<int>* order) {
  co_await h.join();
  order->fetch_add(10);
}

Task<void> step(std::atomic<int>* order) {
  co_await vornu::rt::sleep_for(10ms);
  order->fetch_add(1);
}

TEST(Runtime, JoinWaitsForTheTask) {
  Runtime rt(small());
  std::atomic<int> order{0};
  auto h = rt.spawn("step", step(&order));
  rt.block_on(joiner(h, &order));
  EXPECT_EQ(order.load(), 11);
}

struct StalledTicks {
  bool yielded_for_the_late_tick = true;
  std::chrono::nanoseconds three_ticks_after_it{0};
};

Task<void> mark(std::atomic<bool>* ran) {
  ran->store(true);
  co_return;
}

// Timers never fire early, so only lower bounds on the waits are asserted; whatever the
// machine's load adds only lengthens them.
Task<StalledTicks> ticks_after_a_stall(Runtime* rt) {
  constexpr auto period = 50ms;
  vornu::rt::Interval iv(period);
  co_await iv.tick();  // immediate
  std::this_thread::sleep_for(6 * period + period / 2);  // the owner was busy for six periods and more
  std::atomic<bool> other_ran{false};
  // The only worker is ours: the other task runs only once this one gives the thread up.
  rt->spawn("other", mark(&other_ran));
  auto before = std::chrono::steady_clock::now();
  co_await iv.tick();  // the missed ticks collapse into one, at once
  StalledTicks out;
  out.yielded_for_the_late_tick = other_ran.load();
  for (int i = 0; i < 3; ++i) co_await iv.tick();  // then a wait for each period again
  out.three_ticks_after_it = std::chrono::steady_clock::now() - before;
  co_return out;
}

TEST(Runtime, IntervalSkipsMissedTicks) {
  Runtime rt(small(1));
  StalledTicks t = rt.block_on(ticks_after_a_stall(&rt));
  // Skipping: the first of the three waits for the next period's start, the other two a whole
  // period each. Making the missed six up would fire all three at once.
  EXPECT_GT(t.three_ticks_after_it, 100ms);
}

}  // namespace

namespace {

Task<bool> abandon_blocking(Runtime* rt, std::atomic<bool>* release, std::atomic<bool>* finished) {
  auto r = co_await vornu::rt::with_timeout(20ms, rt->run_blocking([release, finished] {
    // Held until the test lets it go (at most a minute), so it cannot end before the awaiter.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!release->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    finished->store(true);
    return std::string(1000, 'x');  // written into shared state, not into the gone frame
  }));
  co_return !r.has_value();
}

TEST(Runtime, AnAbandonedBlockingJobDoesNotHoldItsAwaiter) {
  std::atomic<bool> release{false}, finished{false};
  Runtime rt(small());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(abandon_blocking(&rt, &release, &finished)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the job alone would hold it a minute
  EXPECT_FALSE(finished.load());
  release.store(true);
  wait_until([&] { return finished.load(); });
  EXPECT_TRUE(finished.load());  // the job itself ran to its end
}

Task<int> throws_now() {
  co_await vornu::rt::sleep_for(1ms);
  throw std::logic_error("bad");
}

Task<bool> deadline_passed() {
  auto r = co_await vornu::rt::with_deadline(std::chrono::steady_clock::now() - 1s, delayed_value(50ms, 1));
  co_return !r.has_value();
}

TEST(Runtime, BlockOnRethrowsAndDeadlinesInThePastTimeOutAtOnce) {
  Runtime rt(small());
  EXPECT_THROW(rt.block_on(throws_now()), std::logic_error);
  EXPECT_TRUE(rt.block_on(deadline_passed()));
}

TEST(Runtime, NamedThreadsKeepTheirFullNameAndCatchFailures) {
  vornu::testing::LogCapture logs;
  std::string seen;
  auto t = vornu::rt::spawn_thread("vornu-writer-theirs", [&] {
    seen = vornu::rt::thread_name();
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    seen += "|" + std::string(os);
    throw std::runtime_error("encoder gone");
  });
  t.join();
  EXPECT_EQ(seen, "vornu-writer-theirs|vornu-writer-th");
  EXPECT_TRUE(logs.contains("thread vornu-writer-theirs failed: encoder gone"));
}

// Names longer than the OS's 15 bytes still start their thread: the OS gets a copy cut at a
// character boundary, the full name stays for logs.
TEST(Runtime, LongThreadNamesStartWithACutCopyForTheOs) {
  struct Case {
    std::string name, os;
  };
  for (const Case& c : {Case{"vornu-speaker-tags", "vornu-speaker-t"}, Case{"vornu-speaker-dump", "vornu-speaker-d"},
                        Case{"vornu-speaker-\xE4\xBC\x9A\xE8\xAD\xB0", "vornu-speaker-"},
                        Case{"short", "short"}}) {
    SCOPED_TRACE(c.name);
    std::string full, os_name;
    auto t = vornu::rt::start_named_thread(c.name, [&] {
      full = vornu::rt::thread_name();
      char os[32] = {};
      pthread_getname_np(pthread_self(), os, sizeof os);
      os_name = os;
    });
    ASSERT_TRUE(t.has_value()) << t.error();
    t->join();
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(os_name, c.os);
  }
}

}  // namespace
