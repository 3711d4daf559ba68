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
  void add(const std::string& id, const std::string& assignments = "");
  void set(const std::string& id, const std::string& assignments);
  void add_category(const std::string& id, int sort_order = 0);

  // One column of one conversation, as text ("NULL" for NULL).
  std::string field(const std::string& id, const std::string& col);
};

}  // namespace tarsk::core::testing_support
