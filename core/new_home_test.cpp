// The first start of a home: its id and place and its master key staged in
// one batch and put in place together, the database made on a thread of its
// own meanwhile and put in place after the batch, in the order start-up
// runs them (app/startup/run.cpp, setup.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/backup/home_identity.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "sk-first-start";

struct Started {
  std::string id;
  MasterKey key;
  DbPool db;
};

// One start's storage steps, in start-up's order.
std::optional<Started> start(const fs::path& home) {
  const std::string location = (home / "tarsk.db").string();
  NewDatabaseAside database(location);
  base::AtomicWriteBatch new_files;
  auto identity = establish_home_identity(home, &new_files);
  if (!identity) return std::nullopt;
  auto key = load_or_create_master_key(home, &new_files);
  if (!key) {
    ADD_FAILURE() << key.error().message;
    return std::nullopt;
  }
  if (!new_files.commit()) return std::nullopt;
  auto db = open_database(location, {}, &database);
  if (!db) return std::nullopt;
  return Started{identity->id, std::move(*key), std::move(*db)};
}

std::vector<std::string> batch_steps() {
  std::vector<std::string> steps;
  testing::TempDir dir;
  fs::create_directories(dir / ".tarsk");
  base::set_atomic_write_batch_hook_for_testing(
      [&](std::string_view step) { steps.emplace_back(step); });
  EXPECT_TRUE(start(dir / ".tarsk"));
  base::set_atomic_write_batch_hook_for_testing(nullptr);
  return steps;
}

// A first start killed after each of its steps in turn (each of the batch's,
// each of the database's), then started again: a database never stands
// without the key, the next start succeeds and keeps an id it had put in
// place, and a secret stored with the key it ends with is read back by the
// start after it.
TEST(NewHomeTest, AFirstStartKilledAtEachStepLeavesAHomeWhoseDatabaseHasItsKey) {
  const std::vector<std::string> steps = batch_steps();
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
      stop_new_database_at_for_testing(stop.database_step);
      (void)start(home);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    if (fs::exists(home / "tarsk.db")) {
      EXPECT_EQ(fs::file_size(home / "master.key"), MasterKey::kSize);
    }
    const std::optional<std::string> kept_id =
        fs::exists(home / kHomeIdFileName)
            ? std::optional<std::string>(testing::read_file(home / kHomeIdFileName).substr(0, 36))
            : std::nullopt;

    {
      auto again = start(home);
      ASSERT_TRUE(again);
      if (kept_id) EXPECT_EQ(again->id, *kept_id);
      auto sealed = encrypt_secret(kSecret, again->key);
      ASSERT_TRUE(sealed);
      auto conn = again->db.acquire();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("CREATE TABLE sealed (v TEXT); INSERT INTO sealed VALUES ('" +
                                   *sealed + "')"));
    }
    auto after = start(home);
    ASSERT_TRUE(after);
    auto conn = after->db.acquire();
    ASSERT_TRUE(conn);
    auto opened = decrypt_secret(testing::query_value(**conn, "SELECT v FROM sealed"), after->key);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, kSecret);
    EXPECT_EQ(testing::query_value(**conn, "SELECT COUNT(*) FROM tarsk_migrations"), "60");
    EXPECT_EQ(testing::names_in(home),
              (std::vector<std::string>{"home-id", "home-id.place", "master.key", "tarsk.db",
                                        "tarsk.db-shm", "tarsk.db-wal"}));
  }
}

}  // namespace
}  // namespace tarsk::core
