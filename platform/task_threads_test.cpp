#include "platform/task_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tarsk::platform {
namespace {

using namespace std::chrono_literals;

// Forty tasks that each wait until all of them run: only one thread per
// task lets them finish. A throwing task is caught and the rest go on.
TEST(TaskThreadsTest, EveryTaskRunsAtOnceOnAThreadOfItsOwn) {
  constexpr int kTasks = 40;
  TaskThreads threads;
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  ASSERT_TRUE(threads.spawn([] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(threads.spawn([&] {
      ++arrived;
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (arrived.load() < kTasks && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
      if (arrived.load() == kTasks) ++met;
    }));
  }
  threads.shutdown();
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_EQ(threads.running(), 0U);
  EXPECT_FALSE(threads.spawn([] {}));
}

TEST(TaskThreadsTest, ShutdownWithinLeavesAStragglerToTheNextShutdown) {
  TaskThreads threads;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(threads.spawn([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(threads.shutdown_within(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(threads.spawn([] {}));
  EXPECT_EQ(threads.running(), 1U);
  release.set_value();
  threads.shutdown();
  EXPECT_EQ(threads.running(), 0U);
}

// Finished threads are joined as new tasks come: a long series never piles
// up threads.
TEST(TaskThreadsTest, FinishedThreadsAreJoinedAsTasksCome) {
  TaskThreads threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(threads.spawn([&] { ++ran; }));
  }
  EXPECT_TRUE(threads.shutdown_within(10s));
  EXPECT_EQ(ran.load(), 500);
}

}  // namespace
}  // namespace tarsk::platform
