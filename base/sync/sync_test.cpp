// The sync primitives: the queue, the one-shot, the latest-value watch,
// the lock whose wait can end on another condition, and the call that runs
// pieces of work on a few threads.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/fifo.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/parallel_for.hpp"
#include "base/sync/wait_lock.hpp"
#include "base/sync/watch.hpp"

namespace tarsk::base::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncFifo, KeepsOrderHandsItemsBackAndClosesAfterTheLastItem) {
  auto [tx, rx] = fifo<int>();
  // The copy counts as a second sender, so the queue stays open until both are reset.
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  ASSERT_TRUE(tx.send(3));
  tx.reset();
  tx2.reset();
  // Every sender is gone, but nothing sent is lost.
  std::vector<int> got;
  while (auto item = rx.recv(Wait::within(10s))) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.recv().error(), WaitEnd::Closed);

  auto [tx3, rx3] = fifo<std::string>();
  EXPECT_FALSE(tx3.is_closed());
  // Closing only marks the receiver gone; `rx3` itself lives on, and the next send is refused.
  rx3.close();
  EXPECT_TRUE(tx3.is_closed());
  auto back = tx3.send("lost");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "lost");  // the producer learns its consumer is gone
}

TEST(SyncFifo, AWaitEndsOnItsDeadlineItsStopOrAnItemFromAnotherThread) {
  auto [tx, rx] = fifo<int>();
  // `tx` is still alive, so the empty queue cannot report Closed and the deadline ends the wait.
  EXPECT_EQ(rx.recv(Wait::within(1ms)).error(), WaitEnd::TimedOut);
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The stop may come before or during the wait; with nothing queued and a sender alive, both end
  // as Stopped.
  EXPECT_EQ(rx.recv(Wait::until_stopped(stop.get_token())).error(), WaitEnd::Stopped);
  stopper.join();
  // The thread sends through its own copy; the outer `tx` stays counted, so the copy's end does
  // not close the queue.
  std::thread producer([tx = tx] { (void)tx.send(7); });
  EXPECT_EQ(rx.recv(Wait::within(30s)).value(), 7);
  producer.join();
}

TEST(SyncOneShot, DeliversOnceClosesWhenTheSenderGoesUnsent) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("answer")); });
    EXPECT_EQ(rx.recv(Wait::within(30s)).value(), "answer");
    t.join();
    EXPECT_EQ(rx.recv().error(), WaitEnd::Closed);  // taken already
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Assigning an empty sender releases the old state, which marks the sender gone and wakes the
    // receiver.
    std::thread t([tx = std::move(tx)]() mutable { tx = {}; });
    EXPECT_EQ(rx.recv(Wait::within(30s)).error(), WaitEnd::Closed);
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // at most once
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(rx.recv(Wait::until_stopped(stopped.get_token())).value(), 1);  // a value wins
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(5).error(), 5);
  }
}

TEST(SyncWatch, WakesEveryReceiverKeepsOnlyTheNewestAndClosesWithTheLastSender) {
  auto [tx, rx] = watch(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each copy starts with version 0 as seen. A thread that begins to wait only after the send
    // finds version 1 and returns at once, so the start order does not matter.
    waiters.emplace_back([rx = rx, &woken]() mutable {
      if (rx.changed(Wait::within(30s))) ++woken;
    });
  }
  tx.send(1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);

  // Subscribes with version 1 as seen. The two sends raise it to 3, and one `changed` marks 3 as
  // seen, so the second wait below has nothing newer and times out.
  auto slow = tx.subscribe();
  tx.send(2);
  tx.send(3);
  ASSERT_TRUE(slow.changed(Wait::within(1s)));
  EXPECT_EQ(slow.borrow(), 3);  // the newest, never a queue of older ones
  EXPECT_EQ(slow.changed(Wait::within(1ms)).error(), WaitEnd::TimedOut);

  // This copy keeps the sender count at one after `tx.reset()`, so the channel is still open.
  auto other = tx;
  tx.reset();
  EXPECT_FALSE(slow.is_closed());
  std::thread closer([other = std::move(other)]() mutable { other.reset(); });
  // The value 3 never fits, so only the last sender's release can end this wait before its
  // deadline.
  EXPECT_EQ(slow.wait_for([](int v) { return v > 100; }, Wait::within(30s)).error(),
            WaitEnd::Closed);
  closer.join();
  EXPECT_EQ(slow.borrow(), 3);  // the last value stays readable
  // A fitting value is checked before Closed, so this succeeds with no sender left.
  EXPECT_EQ(slow.wait_for([](int v) { return v == 3; }).value(), 3);
}

TEST(SyncWatch, StopWhenFiresOnTheCurrentValueALaterOneOrTheClose) {
  auto [tx, rx] = watch<std::uint64_t>(4);
  EXPECT_TRUE(
      rx.stop_when([](std::uint64_t n) { return n >= 4; }).fired());  // the current value counts
  auto later = rx.stop_when([](std::uint64_t n) { return n >= 5; });
  // Neither 4 nor 5 satisfies the condition, so only the close can fire this one.
  auto on_close = rx.stop_when([](std::uint64_t n) { return n >= 100; }, true);
  EXPECT_FALSE(later.fired());
  // The stops are requested inside `send`, on this thread, so the checks below need no waiting.
  tx.send(5);
  EXPECT_TRUE(later.fired());
  EXPECT_FALSE(on_close.fired());
  tx.reset();
  EXPECT_TRUE(on_close.fired());
}

TEST(SyncWaitLock, ServesInArrivalOrderAndSkipsThoseWhoGaveUp) {
  WaitLock lock;
  auto first = lock.lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  // The first guard has ticket 0 and waiter i draws ticket i + 1. The loop waits until i + 2 are
  // queued, holder included, before it starts the next thread, which fixes the arrival order.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = lock.lock(Wait::within(60s));
      ASSERT_TRUE(guard);
      // `guard` is still held during the push, so `order` records the order in which the lock was
      // granted.
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    while (lock.queued_for_testing() < static_cast<std::size_t>(i + 2)) std::this_thread::yield();
  }
  // Draws ticket 5 and abandons it. When ticket 4 is released, `serving_` moves to 5 and then
  // skips to 6, which equals `next_`, as `try_lock` below requires.
  EXPECT_EQ(lock.lock(Wait::within(5ms)).error(), WaitEnd::TimedOut);
  first->unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(lock.try_lock());  // the abandoned ticket was skipped
}

// The turn lock of a prompt: "the lock, or the cancellation reaching my turn".
TEST(SyncWaitLock, AWaitEndsWhenAWatchedConditionComesFirst) {
  WaitLock turn_lock;
  auto [cancel_tx, cancel_rx] = watch<std::uint64_t>(0);
  auto held = turn_lock.lock();
  ASSERT_TRUE(held);

  const std::uint64_t my_turn = 3;
  auto cancelled = cancel_rx.stop_when([&](std::uint64_t n) { return n >= my_turn; }, true);
  // Waits until the holder and the main thread are both queued, so the stop arrives during the
  // wait and not before it.
  std::thread canceller([&, tx = cancel_tx] {
    while (turn_lock.queued_for_testing() < 2) std::this_thread::yield();
    tx.send(2);  // not yet my turn
    tx.send(3);
  });
  auto got = turn_lock.lock({.stop = cancelled.token()});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), WaitEnd::Stopped);

  // A condition that already holds wins over a free lock.
  held->unlock();
  EXPECT_FALSE(turn_lock.is_locked());
  // Returns before drawing a ticket, so nothing is left in the queue.
  EXPECT_EQ(turn_lock.lock({.stop = cancelled.token()}).error(), WaitEnd::Stopped);
  // The value is 3, so this condition is unmet and the free lock is granted. The temporary
  // `StopWhen` stays registered until the whole expression ends.
  EXPECT_TRUE(turn_lock.lock(
      {.stop = cancel_rx.stop_when([](std::uint64_t n) { return n >= 4; }).token()}));
}

// Every index runs once, whatever the number of threads asked for, and
// no more threads than asked work at once.
TEST(SyncParallelFor, RunsEachIndexOnceOnAtMostTheThreadsAsked) {
  // Covers no work at all, a single index, the caller working alone, more work than threads, and
  // more threads than work.
  const struct {
    std::size_t count, threads;
  } cases[] = {{0, 4}, {1, 4}, {7, 1}, {100, 3}, {5, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " on " << c.threads);
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<std::size_t> busy{0}, most{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallel_for(c.count, c.threads, [&](std::size_t i) {
      const std::size_t now = ++busy;
      // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
      // the comparison is repeated with the current peak.
      for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Keeps the task counted in `busy` for a while, so that threads working side by side overlap
      // and show in `most`.
      std::this_thread::sleep_for(1ms);
      ++runs[i];
      --busy;
    });
    // The helpers are joined by now, so the counts are final.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
    EXPECT_LE(most, std::max<std::size_t>(1, c.threads));
    EXPECT_LE(threads.size(), std::max<std::size_t>(1, c.threads));
  }
}

}  // namespace
}  // namespace tarsk::base::sync
