/*
 * Checks price selection, the mapping of each token kind to its price, and the adding up of counts
 * and times.
 */
#include "cadrel-kit/costtracker/cost_tracker.hpp"

#include <gtest/gtest.h>

namespace cadrel {
namespace {

// One million tokens of a kind cost exactly its listed price, so `cost` can be read off the price
// row. The last row adds two kinds: 1 for cache writes and 0.08 for cache reads.
TEST(CostTracker, PricesByTheFirstMatchingWord) {
  static const struct {
    const char* model;
    Usage usage;
    double cost;
  } cases[] = {
      {"claude-opus-4", {1'000'000, 0, 0, 0}, 15},
      {"claude-haiku-4", {1'000'000, 0, 0, 0}, 0.8},
      {"gpt-4o", {1'000'000, 0, 0, 0}, 3},
      {"opus-haiku", {0, 1'000'000, 0, 0}, 75},   // opus wins over haiku
      {"claude-Opus", {0, 1'000'000, 0, 0}, 15},  // case-sensitive: default row
      {"sonnet", {0, 0, 0, 1'000'000}, 0.3},      // cache read
      {"sonnet", {0, 0, 1'000'000, 0}, 3.75},     // cache creation = cache write
      {"haiku", {0, 0, 1'000'000, 1'000'000}, 1.08},
  };
  for (const auto& c : cases) {
    CostTracker tracker;
    tracker.add_usage(c.model, c.usage);
    EXPECT_DOUBLE_EQ(tracker.total_cost(), c.cost) << c.model;
  }
}

TEST(CostTracker, AddsUpPerModelNameAndKeepsTimes) {
  CostTracker tracker;
  EXPECT_EQ(tracker.total_cost(), 0);
  tracker.add_usage("m", {1, 2, 3, 4});
  tracker.add_usage("m", {1, 2, 3, 4});
  tracker.add_usage("opus", {500'000, 0, 0, 0});
  const auto usage = tracker.model_usage();
  ASSERT_EQ(usage.size(), 2u);
  // `Usage` lists cache creation before cache read, while `ModelUsage` has them the other way
  // round. Two additions of {1, 2, 3, 4} therefore give 8 cache reads and 6 cache creations.
  EXPECT_EQ(usage.at("m"), (ModelUsage{.input_tokens = 2,
                                       .output_tokens = 4,
                                       .cache_read_input_tokens = 8,
                                       .cache_creation_input_tokens = 6}));
  tracker.add_api_duration(5);
  tracker.add_api_duration(7);
  tracker.add_tool_duration(3);
  EXPECT_EQ(tracker.total_api_duration_ms(), 12u);
  EXPECT_EQ(tracker.total_tool_duration_ms(), 3u);
}

}  // namespace
}  // namespace cadrel
