#pragma once

// The migrated database of the conversation store's tests, with helpers that
// write rows in plain SQL.

#include <gtest/gtest.h>

#include <string>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core::testing_support {

class ConversationDbTest : public db_testing::MigratedDatabaseTest {
 protected:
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

  // One column of one conversation, as text ("NULL" for NULL).
  std::string field(const std::string& id, const std::string& col) {
    return value("SELECT ifnull(" + col + ", 'NULL') FROM conversations WHERE id = '" + id + "'");
  }
};

}  // namespace tarsk::core::testing_support
