#include "app/state/background_task_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tarsk::app {
namespace {

using namespace std::chrono_literals;

bool slot_settles(const BackgroundTaskSlot& slot, std::size_t running) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (slot.running_tasks() != running) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A stop asks the loop to end and returns at once; the loop's own pace
// decides when it has ended, and the slot joins it then.
TEST(BackgroundTaskSlotTest, StoppingDoesNotWaitForTheLoop) {
  std::atomic<bool> release{false};
  std::atomic<bool> saw_stop{false};
  BackgroundTaskSlot slot;
  {
    auto held = slot.lock();
    EXPECT_FALSE(held.filled());
    held.start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
      while (!release) std::this_thread::sleep_for(1ms);  // finishing a run
    });
    EXPECT_TRUE(held.filled());
    held.stop();
    EXPECT_FALSE(held.filled());
  }
  ASSERT_TRUE(slot_settles(slot, 1));  // still finishing, not waited for
  while (!saw_stop) std::this_thread::sleep_for(1ms);
  release = true;
  EXPECT_TRUE(slot_settles(slot, 0));

  // A new loop replaces the old one the same way; the ended one is joined.
  slot.lock().start([](std::stop_token stop) { wait_for_stop(stop, std::chrono::hours(1)); });
  slot.lock().start([](std::stop_token stop) { wait_for_stop(stop, std::chrono::hours(1)); });
  EXPECT_TRUE(slot_settles(slot, 1));
}

TEST(BackgroundTaskSlotTest, DestructionStopsAndJoinsEveryLoop) {
  std::atomic<int> ended{0};
  {
    BackgroundTaskSlot slot;
    for (int i = 0; i < 3; ++i) {
      slot.lock().start([&](std::stop_token stop) {
        // Years of waiting, taken a day at a time: a stop still ends it.
        wait_for_stop(stop, std::chrono::seconds(std::uint64_t{1} << 40));
        ++ended;
      });
    }
    slot.lock().start([](std::stop_token) { throw std::runtime_error("caught by the slot"); });
  }
  EXPECT_EQ(ended, 3);
}

TEST(BackgroundTaskSlotTest, WaitsEndAtTheirTimeOrAtAStop) {
  std::stop_source source;
  EXPECT_FALSE(wait_for_stop(source.get_token(), 0s));
  EXPECT_FALSE(wait_for_stop(source.get_token(), 1s));
  source.request_stop();
  EXPECT_TRUE(wait_for_stop(source.get_token(), std::chrono::hours(1)));
}

}  // namespace
}  // namespace tarsk::app
