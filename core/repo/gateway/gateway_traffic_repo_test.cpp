#include "core/repo/gateway/gateway_traffic_repo.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarsk::core
