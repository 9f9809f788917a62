/*
 * Runs the runtime's signalling types on a four-worker runtime: a notifier that stores one permit,
 * a watch that keeps the latest value, a bounded broadcast and a single-reply channel. Small
 * coroutines wrap the awaited calls, so that a test can run one through block_on or spawn it and
 * keep its handle. Spawned tasks get pointers to the test's locals, and the test waits on their
 * handles before it reads the results. Where a test must act on a waiting task, it first polls
 * waiter_count, because a spawned task links itself at a moment the test does not control. The
 * long limits only separate an answer from a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <set>
#include <thread>

#include "core/runtime/broadcast.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

using namespace std::chrono_literals;
using vornu::rt::Runtime;
using vornu::rt::Task;

namespace {

Runtime::Options opts() {
  Runtime::Options o;
  o.workers = 4;
  o.blocking_threads = 2;
  return o;
}

// An empty result from with_timeout means the limit passed, so has_value tells whether a wake-up
// came. A successful wait uses up the stored permit.
Task<bool> notified_within(vornu::rt::Notify* n, std::chrono::milliseconds d) {
  auto r = co_await vornu::rt::with_timeout(d, n->notified());
  co_return r.has_value();
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  Runtime rt(opts());
  vornu::rt::Notify n;
  n.notify_one();
  n.notify_one();  // coalesces with the first
  EXPECT_TRUE(n.has_permit());
  EXPECT_TRUE(rt.block_on(notified_within(&n, 1s)));
  // Two notify_one calls left a single permit, which the wait above took, so this one has to run
  // out its 20 ms.
  EXPECT_FALSE(rt.block_on(notified_within(&n, 20ms)));
  EXPECT_EQ(n.waiter_count(), 0u);  // the timed-out wait left nothing behind
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNoPermit) {
  Runtime rt(opts());
  vornu::rt::Notify n;
  n.notify_waiters();
  EXPECT_FALSE(n.has_permit());
  std::vector<vornu::rt::TaskHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(rt.spawn("w", n.notified()));
  // All three must be linked before the call below. notify_waiters leaves no permit, so a task
  // that arrived after it would wait on and its handle would not finish.
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 3; }));
  n.notify_waiters();
  for (auto& h : hs) EXPECT_TRUE(h.wait_blocking(30s));
  EXPECT_FALSE(n.has_permit());
}

// The tasks may resume on different workers, so the mutex guards the vector. It is taken after the
// await and is therefore not held while the coroutine is suspended.
Task<void> wait_and_record(vornu::rt::Notify* n, int id, std::vector<int>* order, std::mutex* mu) {
  co_await n->notified();
  std::lock_guard lk(*mu);
  order->push_back(id);
}

TEST(Notify, NotifyOneWakesExactlyOneWaiterInArrivalOrder) {
  Runtime rt(opts());
  vornu::rt::Notify n;
  std::vector<int> order;
  std::mutex mu;
  std::vector<vornu::rt::TaskHandle> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(rt.spawn("w", wait_and_record(&n, i, &order, &mu)));
    // Waiter i has to be in the queue before the next task is spawned. Without this, four workers
    // could link the tasks in another order and the expected 0, 1, 2 would mean nothing.
    ASSERT_TRUE(eventually([&] { return n.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  n.notify_one();
  ASSERT_TRUE(hs[0].wait_blocking(30s));
  // Gives a second waiter that was woken by mistake the time to finish and show up in the check
  // below.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(hs[1].finished());
  n.notify_one();
  ASSERT_TRUE(hs[1].wait_blocking(30s));
  n.notify_one();
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking(30s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(n.has_permit());
}

// With a single consumer, each wake-up adds one to the count, so the task ends after exactly
// `want` of them.
Task<void> consume_permits(vornu::rt::Notify* n, std::atomic<int>* got, int want) {
  while (got->load() < want) {
    co_await n->notified();
    got->fetch_add(1);
  }
}

TEST(Notify, NoWakeUpIsLostUnderConcurrentNotifiers) {
  // Each notify_one is answered before the next one is sent, so every one must be seen.
  Runtime rt(opts());
  vornu::rt::Notify n;
  std::atomic<int> got{0};
  constexpr int kRounds = 2000;
  auto h = rt.spawn("consumer", consume_permits(&n, &got, kRounds));
  for (int i = 0; i < kRounds; ++i) {
    n.notify_one();
    // Round i is answered when the count reaches i + 1: round 0 waits for 1, round 1 for 2.
    // Sending without this wait would let two calls merge into one permit, and the count would
    // fall short although no wake-up was lost.
    ASSERT_TRUE(eventually([&] { return got.load() > i; })) << "lost at " << i;
  }
  EXPECT_TRUE(h.wait_blocking(30s));
}

// Uses the notifier's own timed wait, not with_timeout as in the helper near the top, so the two
// ways of bounding a wait are tested apart.
Task<bool> timed_wait(vornu::rt::Notify* n, std::chrono::milliseconds d) {
  const bool woken = co_await n->notified_within(d);
  co_return woken;
}

TEST(Notify, TimedWaitAnswersWhetherAWakeUpCame) {
  struct Case {
    const char* name;
    bool permit;
    std::chrono::milliseconds limit;
    bool woken;
  };
  // The second row fixes the order of the checks inside the wait: the permit is looked at before
  // the limit, so 0 ms still answers true.
  const Case cases[] = {
      {"a stored permit is taken at once", true, 30s, true},
      {"a stored permit is taken even with no time to wait", true, 0ms, true},
      {"no permit and no time", false, 0ms, false},
      {"no permit: the time runs out", false, 20ms, false},
  };
  Runtime rt(opts());
  for (const auto& c : cases) {
    // A new notifier for each row keeps a permit left by one case from deciding the next.
    vornu::rt::Notify n;
    if (c.permit) n.notify_one();
    EXPECT_EQ(rt.block_on(timed_wait(&n, c.limit)), c.woken) << c.name;
    EXPECT_FALSE(n.has_permit()) << c.name;
    EXPECT_EQ(n.waiter_count(), 0u) << c.name;
  }
  vornu::rt::Notify n;
  std::thread later([&] {
    // Notifying before the wait is linked would only store a permit, and the test would repeat the
    // first table row instead of waking a suspended wait.
    ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
    n.notify_one();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.block_on(timed_wait(&n, 60s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  later.join();
}

// Cancellation reaches the await as an operation_aborted exception. It is noted and thrown on, so
// the task ends with it and does not return as if the wait had finished.
Task<void> timed_wait_forever(vornu::rt::Notify* n, std::atomic<bool>* cancelled) {
  try {
    (void)co_await n->notified_within(60s);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) cancelled->store(true);
    throw;
  }
}

TEST(Notify, TimedWaitEndsWithItsTaskAndKeepsLaterWakeUps) {
  Runtime rt(opts());
  vornu::rt::Notify n;
  std::atomic<bool> cancelled{false};
  auto h = rt.spawn("timed", timed_wait_forever(&n, &cancelled));
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
  h.cancel();
  // The flag and the waiter count are read only once the task has ended, since it unwinds on a
  // worker.
  ASSERT_TRUE(h.wait_blocking(30s));
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(n.waiter_count(), 0u);
  n.notify_one();  // nobody waits any more: it stays for the next wait
  EXPECT_TRUE(n.has_permit());
}

// The stop flag is looked at between waits. As a wait lasts about a millisecond at most, the task
// notices it soon without a last notify.
Task<void> count_timed_wakeups(vornu::rt::Notify* n, std::atomic<int>* got, std::atomic<bool>* stop) {
  while (!stop->load()) {
    bool woken = co_await n->notified_within(1ms);
    if (woken) got->fetch_add(1);
  }
}

TEST(Notify, NoWakeUpIsLostWhenTheTimeRunsOutAtTheSameMoment) {
  // Waits of a millisecond keep running out while the notifier sends: a wake-up either
  // completes the wait or stays as the permit for the next one.
  Runtime rt(opts());
  vornu::rt::Notify n;
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  auto h = rt.spawn("consumer", count_timed_wakeups(&n, &got, &stop));
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    n.notify_one();
    ASSERT_TRUE(eventually([&] { return got.load() > i; })) << "lost at " << i;
    // A pause of 900 microseconds in rounds 0, 7, 14 and so on moves the next send close to the
    // end of a 1 ms wait, where the two can collide.
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900));
  }
  stop = true;
  EXPECT_TRUE(h.wait_blocking(30s));
  // Equality also catches a wake-up counted twice, which the check inside the loop would let pass.
  EXPECT_EQ(got.load(), kRounds);
}

// changed() marks the value as seen, and borrow() only reads it. If changed() left it unseen, this
// loop would collect the same value again and again.
Task<std::vector<int>> watch_reader(vornu::rt::WatchReceiver<int> rx) {
  std::vector<int> seen;
  while (co_await rx.changed()) seen.push_back(rx.borrow());
  co_return seen;
}

TEST(Watch, ReceiverSeesTheLatestValueAndLearnsTheSenderIsGone) {
  Runtime rt(opts());
  auto [tx, rx] = vornu::rt::make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);  // a receiver that did not look in between sees only the latest
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.send(3);
  {
    auto drop = std::move(tx);  // the sender goes away with a value still unseen
  }
  EXPECT_FALSE(rx.sender_alive());
  // The receiver is copied with its place: 2 was already seen and 3 was not, so the copy reports 3
  // once and then the end.
  auto seen = rt.block_on(watch_reader(rx));
  EXPECT_EQ(seen, std::vector<int>{3});  // the last value first, then the end
}

// Reads before waiting, so a target already reached returns at once. Sends can overtake the
// reader, so it compares values and does not count changes. The answer -1 means the sender went
// away first.
Task<int> last_seen(vornu::rt::WatchReceiver<int> rx, int target) {
  int v = rx.borrow_and_update();
  while (v < target) {
    if (!co_await rx.changed()) co_return -1;
    v = rx.borrow_and_update();
  }
  co_return v;
}

TEST(Watch, ManyReceiversOnWorkersReachTheFinalValue) {
  Runtime rt(opts());
  vornu::rt::WatchSender<int> tx(0);
  std::vector<vornu::rt::TaskHandle> hs;
  std::vector<int> results(8, 0);
  // Each slot has its own allocation because the tasks keep its address while this vector still
  // grows and moves its elements.
  std::vector<std::unique_ptr<std::optional<int>>> outs;
  for (int i = 0; i < 8; ++i) {
    outs.push_back(std::make_unique<std::optional<int>>());
    // subscribe() runs here on the test's thread, before the first send, and store_into puts the
    // reader's answer into the slot.
    hs.push_back(rt.spawn("reader", vornu::rt::detail::store_into(last_seen(tx.subscribe(), 500), outs.back().get())));
  }
  for (int i = 1; i <= 500; ++i) tx.send(i);
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking(30s));
  // -2 stands for a slot that was not filled, which keeps it apart from the reader's own -1.
  for (auto& o : outs) EXPECT_EQ(o->value_or(-2), 500);
  // The callback's answer decides the result. The value is 500 after the loop, so the increment
  // gives 501 and true.
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v == 501; }));
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
}

// Takes a pointer, so what one call marks as seen still counts as seen in the next call.
Task<std::optional<bool>> changed_within(vornu::rt::WatchReceiver<int>* rx, std::chrono::milliseconds d) {
  auto r = co_await rx->changed_within(d);
  co_return r;
}

TEST(Watch, TimedWaitAnswersChangedGoneOrNothing) {
  Runtime rt(opts());
  vornu::rt::WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_EQ(rt.block_on(changed_within(&rx, 20ms)), std::nullopt) << "nothing sent: the time runs out";
  EXPECT_EQ(rt.block_on(changed_within(&rx, 0ms)), std::nullopt) << "no time at all";
  tx.send(1);
  EXPECT_EQ(rt.block_on(changed_within(&rx, 0ms)), std::optional<bool>(true)) << "an unseen value needs no wait";
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_EQ(rt.block_on(changed_within(&rx, 0ms)), std::nullopt) << "that value is seen now";

  // A value sent while the receiver waits wakes it long before its limit.
  std::thread later([&] {
    // The pause lets the main thread get into its wait. If it is late, the value is simply unseen
    // and the answer is the same.
    std::this_thread::sleep_for(20ms);
    tx.send(2);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(changed_within(&rx, 60s)), std::optional<bool>(true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  later.join();
  EXPECT_EQ(rx.borrow(), 2);

  // The sender going away while the receiver waits ends the wait as well.
  std::thread gone([&, sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // The closure owns the sender, so moving it into a local ends it here, after the pause.
    auto drop = std::move(sender);
  });
  EXPECT_EQ(rt.block_on(changed_within(&rx, 60s)), std::optional<bool>(false)) << "the sender is gone";
  gone.join();
}

// Writes values, losses and the end into one list, so their order can be compared too. It returns
// only on the closed result, so the senders must be gone or block_on would not come back.
Task<std::vector<std::string>> drain(vornu::rt::BroadcastReceiver<int> rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      out.push_back(std::to_string(*r));
    } else if (r.error().kind == vornu::rt::RecvError::Kind::Lagged) {
      // A lag is not the end: the next recv goes on with the oldest value still kept.
      out.push_back("lag" + std::to_string(r.error().skipped));
    } else {
      out.push_back("closed");
      co_return out;
    }
  }
}

TEST(Broadcast, SlowReceiverIsToldHowManyValuesItLost) {
  Runtime rt(opts());
  vornu::rt::BroadcastReceiver<int> fast, slow;
  {
    // The block ends the sender while both receivers live on, which gives each drain its "closed".
    vornu::rt::BroadcastSender<int> tx(3);
    EXPECT_EQ(tx.send(99), 0u);  // nobody listens: not kept
    slow = tx.subscribe();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 1u);
    fast = tx.subscribe();  // subscribes after the first five: sees only what follows
    tx.send(6);
  }
  // Three places hold 4, 5 and 6 after the sixth send, so the slow receiver lost 1, 2 and 3.
  EXPECT_EQ(rt.block_on(drain(slow)), (std::vector<std::string>{"lag3", "4", "5", "6", "closed"}));
  EXPECT_EQ(rt.block_on(drain(fast)), (std::vector<std::string>{"6", "closed"}));
}

// Adding the skipped values makes the total independent of speed: it is what was sent since
// subscribing. `lagged` counts the reports, not the values.
Task<std::size_t> count_values(vornu::rt::BroadcastReceiver<int> rx, std::atomic<int>* lagged) {
  std::size_t n = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      ++n;
    } else if (r.error().kind == vornu::rt::RecvError::Kind::Lagged) {
      n += r.error().skipped;
      lagged->fetch_add(1);
    } else {
      co_return n;
    }
  }
}

TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
  Runtime rt(opts());
  std::atomic<int> lagged{0};
  std::vector<std::unique_ptr<std::optional<std::size_t>>> outs;
  std::vector<vornu::rt::TaskHandle> hs;
  {
    // Sixteen places against 4000 sends make lagging likely, but the test does not require it.
    vornu::rt::BroadcastSender<int> tx(16);
    for (int i = 0; i < 4; ++i) {
      outs.push_back(std::make_unique<std::optional<std::size_t>>());
      // Subscribing before the sender threads start entitles each receiver to all 4 x 1000 values.
      hs.push_back(rt.spawn("rx", vornu::rt::detail::store_into(count_values(tx.subscribe(), &lagged), outs.back().get())));
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      // Each thread sends through its own copy. Once the threads are joined and `tx` leaves the
      // block, no sender remains and the receivers' loops can end.
      senders.emplace_back([tx2 = vornu::rt::BroadcastSender<int>(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx2.send(i);
      });
    }
    for (auto& s : senders) s.join();
  }
  for (auto& h : hs) ASSERT_TRUE(h.wait_blocking(30s));
  for (auto& o : outs) EXPECT_EQ(o->value_or(0), 4000u);  // received plus reported lost
}

Task<std::optional<std::string>> receive(vornu::rt::OneshotReceiver<std::string> rx) {
  co_return co_await rx.receive();
}

Task<void> reply_later(vornu::rt::OneshotSender<std::string> tx) {
  co_await vornu::rt::sleep_for(5ms);
  tx.send("done");
}

// The sender is a parameter, so it lives in the coroutine's frame and goes away unsent when the
// coroutine ends.
Task<void> drop_later(vornu::rt::OneshotSender<std::string> tx) {
  co_await vornu::rt::sleep_for(5ms);
  (void)tx;
}

TEST(Oneshot, DeliversTheReplyOrReportsTheSenderGone) {
  Runtime rt(opts());
  {
    auto [tx, rx] = vornu::rt::make_oneshot<std::string>();
    rt.spawn("reply", reply_later(std::move(tx)));
    EXPECT_EQ(rt.block_on(receive(std::move(rx))), std::optional<std::string>("done"));
  }
  {
    auto [tx, rx] = vornu::rt::make_oneshot<std::string>();
    rt.spawn("drop", drop_later(std::move(tx)));
    EXPECT_EQ(rt.block_on(receive(std::move(rx))), std::nullopt);
  }
  {
    auto [tx, rx] = vornu::rt::make_oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("nobody"));
  }
  {
    auto [tx, rx] = vornu::rt::make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    // Sending uses the sender up even though `tx` is still in scope, and the value stays available
    // to the receiver.
    EXPECT_TRUE(rx.sender_gone());
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("early"));
  }
}

}  // namespace
