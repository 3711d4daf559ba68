#include "platform/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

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
