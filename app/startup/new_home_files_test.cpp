// A new home's files made on a thread of their own beside its database, in
// the order start-up runs them (run.cpp, setup.cpp): the files begun with the
// database, their outcome taken, the database put in place after them.
#include "app/startup/new_home_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/startup/database.hpp"
#include "core/db.hpp"
#include "core/testing/first_start_stops.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;

struct Started {
  std::string id;
  core::MasterKey key;
  core::DbPool db;
};

// One start's storage steps as the program runs them.
std::optional<Started> start(const fs::path& home) {
  core::NewDatabaseAside database(database_address(home));
  NewHomeFilesAside files(home);
  if (!files.started()) return std::nullopt;
  NewHomeFilesAside::Outcome made = files.take();
  if (!made.identity || !made.master_key || !*made.master_key) return std::nullopt;
  const NewHomeFilesAside::Committed committed = files.take_committed();
  if (!committed || !*committed) return std::nullopt;
  auto db = core::open_database(database_address(home), {}, &database);
  if (!db) return std::nullopt;
  return Started{made.identity->id, std::move(**made.master_key), std::move(*db)};
}

// Killed after each step of the batch and of the database in turn, then
// started again: a database never stands without the key, the next start
// keeps an id it had put in place and ends with every file in place.
TEST(NewHomeFilesAsideTest, AFirstStartKilledAtEachStepLeavesAHomeWhoseDatabaseHasItsKey) {
  core::testing::kill_first_start_at_each_step(
      [](const fs::path& home) { return start(home).has_value(); },
      [](const fs::path& home, const std::optional<std::string>& kept_id) {
        auto again = start(home);
        ASSERT_TRUE(again);
        if (kept_id) {
          EXPECT_EQ(again->id, *kept_id);
        }
        EXPECT_EQ(fs::file_size(home / "master.key"), core::MasterKey::kSize);
        EXPECT_TRUE(fs::exists(home / "tarsk.db"));
      });
}

// A home whose key cannot be made: the outcome says so and nothing of the
// batch is put in place, so the next start makes the home again.
TEST(NewHomeFilesAsideTest, AKeyThatCannotBeMadeLeavesNothingInPlace) {
  testing::TempDir dir;
  const fs::path home = dir / ".tarsk";
  fs::create_directories(home / "master.key");  // a folder where the key goes
  NewHomeFilesAside files(home);
  ASSERT_TRUE(files.started());
  NewHomeFilesAside::Outcome made = files.take();
  ASSERT_TRUE(made.identity) << made.identity.error().display();
  ASSERT_TRUE(made.master_key);
  EXPECT_FALSE(*made.master_key);
  EXPECT_FALSE(files.take_committed());
  EXPECT_FALSE(fs::exists(home / core::kHomeIdFileName));
}

}  // namespace
}  // namespace tarsk::app
