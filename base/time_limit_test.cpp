/*
 * Checks run_with_time_limit with a call that returns early, one that outlasts its limit and one
 * that throws.
 */
#include "base/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tarsk::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeLimitTest, StopsTheCallOnlyWhenItRunsOver) {
  EXPECT_FALSE(
      run_with_time_limit(5s, [](std::stop_token stop) { EXPECT_FALSE(stop.stop_requested()); }));
  std::atomic<bool> saw_stop{false};
  EXPECT_TRUE(run_with_time_limit(50ms, [&](std::stop_token stop) {
    // A fallback deadline: if no stop ever came, the loop would still end and the test fail rather
    // than hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    saw_stop = stop.stop_requested();
  }));
  EXPECT_TRUE(saw_stop);
}

TEST(TimeLimitTest, AnExceptionOfTheCallPassesThrough) {
  // The long limit keeps the timeout out of play.
  EXPECT_THROW(
      run_with_time_limit(5s, [](std::stop_token) { throw std::runtime_error("call failed"); }),
      std::runtime_error);
}

}  // namespace
}  // namespace tarsk::base
