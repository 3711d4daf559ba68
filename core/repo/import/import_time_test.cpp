/*
 * Runs thread_stamps over a table of small threads and compares every resulting stamp, covering
 * falling, missing and absent times.
 */
#include "core/repo/import/import_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarsk::core {
namespace {

TEST(ThreadStamps, AThreadReadsInItsOwnOrder) {
  using Times = std::vector<std::optional<std::int64_t>>;
  using Stamps = std::vector<std::int64_t>;
  // No case has 99 among its times, so a 99 in a result can come from the fallback alone.
  constexpr std::int64_t kFallback = 99;
  const struct {
    const char* what;
    Times times;
    Stamps stamps;
  } cases[] = {
      {"rising times kept", {10, 11, 15}, {10, 11, 15}},
      {"equal times kept", {10, 10, 10}, {10, 10, 10}},
      {"a reply stamped before its question", {10, 9, 12}, {10, 10, 12}},
      {"falling times", {30, 20, 10}, {30, 30, 30}},
      {"a missing time in a timed thread", {10, std::nullopt, 12}, {10, 10, 12}},
      {"missing times first", {std::nullopt, std::nullopt, 7, 8}, {7, 7, 7, 8}},
      {"no time at all", {std::nullopt, std::nullopt}, {kFallback, kFallback}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // The case's text names the failing row, since all cases share this line.
    EXPECT_EQ(thread_stamps(c.times, kFallback), c.stamps) << c.what;
  }
}

}  // namespace
}  // namespace tarsk::core
