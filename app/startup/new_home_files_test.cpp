// A new home's files made on a thread of their own beside its database, in
// the order start-up runs them (run.cpp, setup.cpp): the files begun with the
// database, their outcome taken, the database put in place after them.
#include "app/startup/new_home_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/database.hpp"
#include "base/atomic_file.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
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
  if (!made.identity || !made.master_key || !*made.master_key || !made.committed ||
      !*made.committed)
    return std::nullopt;
  auto db = core::open_database(database_address(home), {}, &database);
  if (!db) return std::nullopt;
  return Started{made.identity->id, std::move(**made.master_key), std::move(*db)};
}

// Killed after each step of the batch and of the database in turn, then
// started again: a database never stands without the key, the next start
// keeps an id it had put in place and ends with every file in place.
TEST(NewHomeFilesAsideTest, AFirstStartKilledAtEachStepLeavesAHomeWhoseDatabaseHasItsKey) {
  std::vector<std::string> steps;
  {
    testing::TempDir dir;
    fs::create_directories(dir / ".tarsk");
    base::set_atomic_write_batch_hook_for_testing(
        [&](std::string_view step) { steps.emplace_back(step); });
    EXPECT_TRUE(start(dir / ".tarsk"));
    base::set_atomic_write_batch_hook_for_testing(nullptr);
  }
  ASSERT_THAT(steps,
              ::testing::ElementsAre("staged home-id", "staged home-id.place", "staged master.key",
                                     "flushed", "renamed home-id", "renamed home-id.place",
                                     "renamed master.key", "folder flushed"));
  struct Stop {
    std::string batch_step;
    int database_step = -1;
  };
  std::vector<Stop> stops;
  for (const auto& step : steps) stops.push_back({step});
  for (int step = 0; step <= 3; ++step) stops.push_back({"", step});
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.batch_step.empty() ? "database step " + std::to_string(stop.database_step)
                                         : stop.batch_step);
    testing::TempDir dir;
    const fs::path home = dir / ".tarsk";
    fs::create_directories(home);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      base::set_atomic_write_batch_hook_for_testing([&](std::string_view step) {
        if (step == stop.batch_step) ::raise(SIGKILL);
      });
      core::stop_new_database_at_for_testing(stop.database_step);
      (void)start(home);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    if (fs::exists(home / "tarsk.db")) {
      EXPECT_EQ(fs::file_size(home / "master.key"), core::MasterKey::kSize);
    }
    const std::optional<std::string> kept_id =
        fs::exists(home / core::kHomeIdFileName)
            ? std::optional<std::string>(
                  testing::read_file(home / core::kHomeIdFileName).substr(0, 36))
            : std::nullopt;
    auto again = start(home);
    ASSERT_TRUE(again);
    if (kept_id) {
      EXPECT_EQ(again->id, *kept_id);
    }
    EXPECT_EQ(fs::file_size(home / "master.key"), core::MasterKey::kSize);
    EXPECT_TRUE(fs::exists(home / "tarsk.db"));
  }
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
  EXPECT_FALSE(made.committed);
  EXPECT_FALSE(fs::exists(home / core::kHomeIdFileName));
}

}  // namespace
}  // namespace tarsk::app
