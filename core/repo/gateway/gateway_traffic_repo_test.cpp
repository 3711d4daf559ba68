#include "core/repo/gateway/gateway_traffic_repo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class GatewayTrafficRepoTest : public db_testing::MigratedDatabaseTest {};

TEST_F(GatewayTrafficRepoTest, ARefusedRowLeavesTheOtherWritten) {
  // No gateway key "ghost": its usage row breaks the foreign key, its log
  // row does not.
  record_gateway_usage_and_log(pool(), {"ghost", "p", std::nullopt, 1, 2},
                               {"ghost", "cli", "POST", "/v1/chat/completions", std::nullopt,
                                std::nullopt, 200, 5, 1, 2, std::nullopt});
  auto logs = list_gateway_request_logs(pool(), 10, 0);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].id.size(), 36u);
  EXPECT_EQ((*logs)[0].model, std::nullopt);
  EXPECT_EQ(gateway_usage_totals(pool(), std::nullopt)->requests, 0);
  EXPECT_FALSE(record_gateway_usage(pool(), "ghost", "p", std::nullopt, 1, 2));

  // The rows are written without a flush per commit, and the connection
  // they used (the pool hands out the one last given back) is back at the
  // full sync level.
  auto lease = pool().acquire();
  ASSERT_TRUE(lease);
  auto stmt = (*lease)->prepare("PRAGMA synchronous");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->get_int64("synchronous").value_or(-1), 2);
}

// Rows handed to the writer from several threads are all written: by a
// flush, by a reader (which waits for what the writer holds), and by the
// writer's end right after the last hand-over. A refused usage row leaves
// its log row written. None of these commits counts as a change of what the
// gateway caches.
TEST_F(GatewayTrafficRepoTest, TheWriterLosesNoRowAndReadersSeeWhatWasHandedOver) {
  exec(
      "INSERT INTO gateway_keys (id, name, key_hash, key_prefix, enabled, created_at) VALUES "
      "('k1', 'cli', 'h', 'p', 1, 0)");
  const std::uint64_t generation = pool().write_generation();
  const auto rows = [](std::string key, int i) {
    return std::pair{GatewayUsageInput{key, "p", "m", i, 1},
                     GatewayRequestLogInput{key, "cli", "POST", "/v1/chat/completions", "m", "p",
                                            200, 1, i, 1, std::nullopt}};
  };
  {
    GatewayTrafficWriter writer(pool());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          auto [usage, log] = rows(t == 3 ? "ghost" : "k1", i);
          writer.record(std::move(usage), std::move(log));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(value("SELECT count(*) FROM gateway_request_logs"), "1000");
    EXPECT_EQ(value("SELECT count(*) FROM gateway_usage"), "750");

    auto [usage, log] = rows("k1", 1);
    writer.record(std::nullopt, std::move(log));
    EXPECT_EQ(gateway_usage_totals(pool(), std::nullopt)->requests, 750);
    EXPECT_EQ(list_gateway_request_logs(pool(), 2000, 0)->size(), 1001u);

    for (int i = 0; i < 100; ++i) {
      auto [more_usage, more_log] = rows("k1", i);
      writer.record(std::move(more_usage), std::move(more_log));
    }
  }
  EXPECT_EQ(value("SELECT count(*) FROM gateway_request_logs"), "1101");
  EXPECT_EQ(value("SELECT count(*) FROM gateway_usage"), "850");
  EXPECT_EQ(pool().write_generation(), generation);
}

}  // namespace
}  // namespace tarsk::core
