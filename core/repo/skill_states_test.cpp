#include "core/repo/skill_states.hpp"

#include <gtest/gtest.h>

#include "core/testing/migrated_database.hpp"

namespace tarsk::core {
namespace {

class SkillStatesTest : public db_testing::MigratedDatabaseTest {};

TEST_F(SkillStatesTest, OnlyDisabledRowsAreReturned) {
  auto empty = load_skill_states(pool());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());

  exec(
      "INSERT INTO skill_states (name, enabled, updated_at) VALUES "
      "('pdf', 0, 1), ('docx', 1, 1), ('Pdf', 0, 2), ('implicit-on', 1, 3)");
  auto disabled = load_skill_states(pool());
  ASSERT_TRUE(disabled) << disabled.error().display();
  EXPECT_EQ(*disabled, (std::set<std::string>{"Pdf", "pdf"}));
}

}  // namespace
}  // namespace tarsk::core
