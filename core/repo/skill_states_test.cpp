/*
 * Exercises loading and storing against the fixture's database, mixing rows written by raw SQL
 * with rows written through the setter, and reads the table back directly where the loaded set
 * cannot show a detail such as the time.
 */
#include "core/repo/skill_states.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/time.hpp"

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

TEST_F(SkillStatesTest, SwitchesAreStoredPerExactName) {
  const std::int64_t before = base::time::now_unix_seconds();
  for (const char* name : {"pdf", "Pdf", " pdf ", ""}) {
    auto stored = set_skill_enabled(pool(), name, false);
    ASSERT_TRUE(stored) << stored.error().display();
  }
  // Toggling back to enabled updates the row in place; a value written by
  // hand other than 0 counts as enabled.
  ASSERT_TRUE(set_skill_enabled(pool(), "Pdf", true));
  // The second call hits a row that already holds 1, so an update that changes no switch must
  // succeed too.
  ASSERT_TRUE(set_skill_enabled(pool(), "Pdf", true));
  exec("INSERT INTO skill_states (name, enabled, updated_at) VALUES ('odd', 7, 1)");

  auto disabled = load_skill_states(pool());
  ASSERT_TRUE(disabled) << disabled.error().display();
  EXPECT_EQ(*disabled, (std::set<std::string>{"", " pdf ", "pdf"}));
  // The order is by bytes: the empty name, then a space, then "P", "o" and "p".
  EXPECT_EQ(column("SELECT name || '=' || enabled FROM skill_states ORDER BY name"),
            (std::vector<std::string>{"=0", " pdf =0", "Pdf=1", "odd=7", "pdf=0"}));
  // The row "odd" is left out because its time of 1 would be the minimum.
  EXPECT_GE(std::stoll(value("SELECT MIN(updated_at) FROM skill_states WHERE name <> 'odd'")),
            before);
}

TEST_F(SkillStatesTest, RewritingTheSameValueRefreshesTheTime) {
  // The old time of 5 lies far below any current clock, so a refreshed time must be greater.
  exec("INSERT INTO skill_states (name, enabled, updated_at) VALUES ('pdf', 0, 5)");
  ASSERT_TRUE(set_skill_enabled(pool(), "pdf", false));
  EXPECT_EQ(value("SELECT enabled FROM skill_states WHERE name = 'pdf'"), "0");
  EXPECT_GT(std::stoll(value("SELECT updated_at FROM skill_states WHERE name = 'pdf'")), 5);
}

TEST_F(SkillStatesTest, ConcurrentFirstSwitchesOfOneNameBothSucceed) {
  // Each round is a new name, so both threads race to create its row.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "new-" + std::to_string(round);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // grows under them.
    std::vector<std::string> failures(2);
    for (int t = 0; t < 2; ++t) {
      // `t` is captured by value because the loop changes it while the threads run; the rest
      // outlives them through the join below.
      threads.emplace_back([&, t] {
        auto stored = set_skill_enabled(pool(), name, t == 0);
        if (!stored) failures[t] = stored.error().display();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, (std::vector<std::string>{"", ""})) << name;
    // One thread enables and the other disables, and either may come last, so only the number of
    // rows is checked and not the value.
    EXPECT_EQ(value("SELECT COUNT(*) FROM skill_states WHERE name = '" + name + "'"), "1");
  }
}

}  // namespace
}  // namespace tarsk::core
