/*
 * Writes and reads rows through SQL text built by joining strings. Ids go inside single quotes, so
 * they must not contain one, while assignments and column names are taken as SQL and may be whole
 * expressions.
 */
#include "core/testing/conversation_test_fixture.hpp"

namespace tarsk::core::testing_support {

void ConversationDbTest::add(const std::string& id, const std::string& assignments) {
  exec(
      "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
      "VALUES ('" +
      id + "', 'T " + id + "', 'm', 'p', 1000, 1000)");
  // With nothing to assign, `set` would build `SET  WHERE`, which is a syntax error in SQLite.
  if (!assignments.empty()) set(id, assignments);
}

void ConversationDbTest::set(const std::string& id, const std::string& assignments) {
  exec("UPDATE conversations SET " + assignments + " WHERE id = '" + id + "'");
}

void ConversationDbTest::add_category(const std::string& id, int sort_order) {
  exec(
      "INSERT INTO conversation_categories (id, name, sort_order, created_at, updated_at) "
      "VALUES ('" +
      id + "', 'Cat " + id + "', " + std::to_string(sort_order) + ", 1, 2)");
}

std::string ConversationDbTest::field(const std::string& id, const std::string& col) {
  return value("SELECT ifnull(" + col + ", 'NULL') FROM conversations WHERE id = '" + id + "'");
}

}  // namespace tarsk::core::testing_support
