#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, ShutdownWithinDoesNotWaitPastItsLimitForARunningTask) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.spawn([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.shutdown_within(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(pool.spawn([&] { queued_ran = true; }));

  release.set_value();
  pool.shutdown();  // joins the straggler
  EXPECT_FALSE(queued_ran.load());
}

// Tasks spawned in quick succession, while workers that have just finished
// are polling for the next one, still each get a worker of their own: every
// round's tasks wait for one another, so they only finish if all of them run
// at the same time.
TEST(WorkerPoolTest, TasksSpawnedWhileWorkersPollRunSideBySide) {
  constexpr int kWorkers = 4;
  WorkerPool pool(kWorkers);
  for (int round = 0; round < 200; ++round) {
    const int width = 1 + round % kWorkers;
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    std::atomic<bool> met{true};
    for (int i = 0; i < width; ++i) {
      ASSERT_TRUE(pool.spawn([&] {
        ++arrived;
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < width && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        if (arrived.load() < width) met = false;
        ++finished;
      }));
    }
    while (finished.load() < width) std::this_thread::yield();
    ASSERT_TRUE(met.load()) << "round " << round << ": the tasks ran one after another";
  }
}

// A task offered only to an idle worker goes ahead of the queue when one is
// free, and stays with the caller when every worker is busy.
TEST(WorkerPoolTest, SpawnIfIdleTakesATaskOnlyWhenAWorkerIsFree) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i) {
    WorkerPool::Task hold = [&] {
      ++busy;
      released.wait();
    };
    ASSERT_TRUE(pool.spawn_if_idle(hold));
  }
  while (busy.load() < 2) std::this_thread::yield();

  std::atomic<int> order{0};
  std::atomic<int> queued_at{0};
  std::atomic<int> offered_at{0};
  WorkerPool::Task offered = [&] { offered_at = ++order; };
  EXPECT_FALSE(pool.spawn_if_idle(offered));
  EXPECT_TRUE(offered);  // still the caller's
  ASSERT_TRUE(pool.spawn([&] { queued_at = ++order; }));
  // One task waits for a worker: the one busy worker that comes free is
  // not "idle" for a second one.
  EXPECT_FALSE(pool.spawn_if_idle(offered));

  release.set_value();
  while (queued_at.load() == 0) std::this_thread::yield();
  // Both workers free now: an offered task is taken.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!pool.spawn_if_idle(offered) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  while (offered_at.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_EQ(offered_at.load(), 2);
  pool.shutdown();
  WorkerPool::Task late = [] {};
  EXPECT_FALSE(pool.spawn_if_idle(late));
}

// The shortage descriptor is readable exactly while tasks wait that no
// idle worker takes.
TEST(WorkerPoolTest, ShortageDescriptorTellsWhenTasksWaitForAWorker) {
  WorkerPool pool(2);
  ASSERT_GE(pool.shortage_fd(), 0);
  auto readable = [&] {
    pollfd watched{pool.shortage_fd(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  // The future is the task's own copy: a worker may still be leaving
  // `wait` when the test's locals go.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.spawn([&busy, released] {
      ++busy;
      released.wait();
    }));
  }
  while (busy.load() < 2) std::this_thread::yield();
  EXPECT_FALSE(readable()) << "every task has its worker";

  std::atomic<bool> waited_ran{false};
  ASSERT_TRUE(pool.spawn([&] { waited_ran = true; }));
  EXPECT_TRUE(readable());
  release.set_value();
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!waited_ran.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(waited_ran.load());
  EXPECT_FALSE(readable()) << "taken: no shortage any more";
}

// The threads of this process.
std::size_t thread_count_now() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A pool starts its workers as tasks need them: none before the first task,
// one for tasks that come one after another, a second only once a task
// waits while the first is busy.
TEST(WorkerPoolTest, WorkersStartAsTasksNeedThem) {
  const std::size_t before = thread_count_now();
  WorkerPool pool(8);
  EXPECT_EQ(thread_count_now(), before);
  std::mutex mutex;
  std::set<std::thread::id> workers;
  const auto note_worker = [&] {
    std::lock_guard lock(mutex);
    workers.insert(std::this_thread::get_id());
  };
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.spawn([&] {
      note_worker();
      done.set_value();
    }));
    done.get_future().wait();
    // Time for the worker to leave the task (it is then idle, polling or
    // asleep): it is the one that takes the next.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(workers.size(), 1u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.spawn([&, released] {
      note_worker();
      ++running;
      released.wait();
    }));
  }
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (running.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(running.load(), 2);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(workers.size(), 2u);
  }
  EXPECT_EQ(pool.thread_count(), 8u);
  release.set_value();
  pool.shutdown();
}

TEST(WorkerPoolTest, ShutdownWithinJoinsAnIdlePool) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.spawn([&] { ++ran; }));
  while (ran.load() < 3) std::this_thread::yield();
  EXPECT_TRUE(pool.shutdown_within(5s));
  EXPECT_FALSE(pool.spawn([] {}));
}

}  // namespace
}  // namespace tarsk::platform
