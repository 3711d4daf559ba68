#pragma once

// A migrated database in a temporary folder for the conversation store's
// tests, with one held connection and helpers that write rows in plain SQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::testing_support {

class ConversationDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_database((dir_ / "tarsk.db").string());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease) << lease.error().display();
    lease_.emplace(std::move(*lease));
  }

  const DbPool& pool() const { return *pool_; }
  base::sqlite::Connection& conn() { return **lease_; }

  void exec(const std::string& sql) {
    auto done = conn().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // A conversation row with the schema's defaults, created and updated at
  // 1000, then `assignments` ("is_pinned = 1, sort_order = 3") applied.
  void add(const std::string& id, const std::string& assignments = "") {
    exec(
        "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'T " + id + "', 'm', 'p', 1000, 1000)");
    if (!assignments.empty()) set(id, assignments);
  }
  void set(const std::string& id, const std::string& assignments) {
    exec("UPDATE conversations SET " + assignments + " WHERE id = '" + id + "'");
  }
  void add_category(const std::string& id, int sort_order = 0) {
    exec(
        "INSERT INTO conversation_categories (id, name, sort_order, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'Cat " + id + "', " + std::to_string(sort_order) + ", 1, 2)");
  }

  std::string value(const std::string& sql) { return testing::query_value(conn(), sql); }
  std::vector<std::string> column(const std::string& sql) {
    return testing::query_column(conn(), sql);
  }
  // One column of one conversation, as text ("NULL" for NULL).
  std::string field(const std::string& id, const std::string& col) {
    return value("SELECT ifnull(" + col + ", 'NULL') FROM conversations WHERE id = '" + id + "'");
  }

 private:
  testing::TempDir dir_;
  std::optional<DbPool> pool_;
  std::optional<DbPool::Lease> lease_;
};

}  // namespace tarsk::core::testing_support
