/*
 * Checks the main loop, the worker pool and the exit-signal watcher with real threads and a real
 * signal. Loop tests queue closures or exits, often before the loop starts, then call `run` and
 * look at its exit code, the events its handler saw and what ran. Where another thread takes part,
 * it is joined before the test ends, because the closures and threads refer to the test's own
 * locals.
 */
#include "platform/main_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/invocation.hpp"
#include "platform/signals.hpp"
#include "platform/worker_pool.hpp"

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;

// The exit request is queued behind the three closures, so they run first and the order comes out
// as 0, 1, 2.
TEST(MainLoop, RunsClosuresInOrderOnTheLoopThread) {
  MainLoop loop;
  std::vector<int> order;
  std::atomic<bool> on_loop_thread{true};
  for (int i = 0; i < 3; ++i) {
    loop.post([&, i] {
      order.push_back(i);
      if (!loop.is_loop_thread()) on_loop_thread = false;
    });
  }
  loop.post([&] { loop.request_exit(7); });
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_loop_thread);
  // Once `run` has returned, a closure is refused.
  EXPECT_FALSE(loop.post([] {}));
}

TEST(MainLoop, ExitRequestCanBePreventedButExitNowCannot) {
  MainLoop loop;
  std::vector<std::pair<RunEventKind, std::optional<std::int32_t>>> seen;
  // The driver may get ahead of `run`; its exits wait in the queue in the order they were made.
  std::thread driver([&] {
    loop.request_exit();                      // prevented
    loop.request_exit(kRestartExitCode - 1);  // prevented
    loop.exit_now(143);                       // not offered
  });
  // The handler prevents both requests, so only the forced exit ends the loop: three events in
  // all, the last one Exit with 143.
  int code = loop.run([&](RunEvent& event) {
    seen.emplace_back(event.kind(), event.code());
    if (event.kind() == RunEventKind::ExitRequested) event.prevent_exit();
  });
  driver.join();
  EXPECT_EQ(code, 143);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(RunEventKind::ExitRequested, std::optional<std::int32_t>()));
  // One below the restart code, 2147483646, is an ordinary code and can still be prevented.
  EXPECT_EQ(seen[1].second, kRestartExitCode - 1);
  EXPECT_EQ(seen[2], std::pair(RunEventKind::Exit, std::optional<std::int32_t>(143)));
}

TEST(MainLoop, RunAndWaitReturnsAfterTheClosureRan) {
  MainLoop loop;
  std::thread runner([&] { loop.run(); });
  int value = 0;
  // This may come before the runner has entered `run`; the closure then waits for it.
  EXPECT_TRUE(loop.run_and_wait([&] { value = 42; }));
  EXPECT_EQ(value, 42);
  loop.exit_now(0);
  runner.join();
  EXPECT_FALSE(loop.run_and_wait([] {}));
}

TEST(MainLoop, ClosuresLeftAtExitAreDroppedAndTheirCallersAnswered) {
  MainLoop loop;
  std::promise<InvokeAnswer> answered;
  auto responder = std::make_shared<Responder>(
      [&](InvokeAnswer answer) { answered.set_value(std::move(answer)); });
  loop.exit_now(0);
  loop.post([responder] { responder->answer(InvokeAnswer::json("1")); });
  // The queued closure now holds the last reference, so dropping it unrun destroys the responder,
  // which answers with an error.
  responder.reset();
  loop.run();
  auto answer = answered.get_future().get();
  EXPECT_EQ(answer.kind, InvokeAnswer::Kind::Error);
  EXPECT_EQ(answer.body, "the command ended without an answer");
}

TEST(MainLoop, AWaitForAClosureDroppedAtExitEnds) {
  MainLoop loop;
  std::promise<bool> answered;
  // The closure is queued behind an exit: the loop drops it, and the
  // caller waiting for it learns so.
  loop.exit_now(0);
  std::thread caller([&] { answered.set_value(loop.run_and_wait([] {})); });
  while (loop.queued_for_testing() == 0) std::this_thread::yield();
  loop.run();
  auto result = answered.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  caller.join();
}

TEST(MainLoop, ThrowingClosureDoesNotStopTheLoop) {
  MainLoop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  // The exit sits in the second closure, so `after` is set only if the loop outlives the throw.
  loop.post([&] {
    after = true;
    loop.exit_now(0);
  });
  loop.run();
  EXPECT_TRUE(after);
}

TEST(WorkerPool, RunsTasksConcurrentlyAndSurvivesThrows) {
  WorkerPool pool(2);
  std::promise<void> both_running;
  std::atomic<int> started{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.spawn([] { throw std::runtime_error("boom"); });
  // Each task blocks until released, so the count reaches 2 only with both workers alive at once,
  // after the earlier throw.
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&, released] {
      if (++started == 2) both_running.set_value();
      released.wait();
    });
  }
  EXPECT_EQ(both_running.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  pool.shutdown();
  EXPECT_FALSE(pool.spawn([] {}));
}

TEST(ExitSignals, SigtermEndsTheLoopThroughExitNotThroughARequest) {
  block_exit_signals();
  MainLoop loop;
  ExitSignalWatcher watcher(loop);
  std::vector<RunEventKind> seen;
  // Raised from inside the loop, so that the signal arrives while `run` is active.
  loop.post([] { ::kill(::getpid(), SIGTERM); });
  int code = loop.run([&](RunEvent& event) {
    seen.push_back(event.kind());
    event.prevent_exit();  // the tray rules cannot hold a signal back
  });
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_EQ(seen, std::vector<RunEventKind>{RunEventKind::Exit});
}

}  // namespace
}  // namespace tarsk::platform
