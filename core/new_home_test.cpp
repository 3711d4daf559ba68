// The first start of a home: its id and its master key staged in
// one batch and put in place together, the database made on a thread of its
// own meanwhile and put in place after the batch, in the order start-up
// runs them (app/startup/run.cpp, setup.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "core/backup/home_identity.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/testing/first_start_stops.hpp"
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

// A first start killed after each of its steps in turn (each of the batch's,
// each of the database's), then started again: a database never stands
// without the key, the next start succeeds and keeps an id it had put in
// place, and a secret stored with the key it ends with is read back by the
// start after it.
TEST(NewHomeTest, AFirstStartKilledAtEachStepLeavesAHomeWhoseDatabaseHasItsKey) {
  core::testing::kill_first_start_at_each_step(
      [](const fs::path& home) { return start(home).has_value(); },
      [](const fs::path& home, const std::optional<std::string>& kept_id) {
        {
          auto again = start(home);
          ASSERT_TRUE(again);
          if (kept_id) {
            EXPECT_EQ(again->id, *kept_id);
          }
          auto sealed = encrypt_secret(kSecret, again->key);
          ASSERT_TRUE(sealed);
          auto conn = again->db.acquire();
          ASSERT_TRUE(conn);
          ASSERT_TRUE((*conn)->execute(
              "CREATE TABLE sealed (v TEXT); INSERT INTO sealed VALUES ('" + *sealed + "')"));
        }
        auto after = start(home);
        ASSERT_TRUE(after);
        auto conn = after->db.acquire();
        ASSERT_TRUE(conn);
        auto opened =
            decrypt_secret(tarsk::testing::query_value(**conn, "SELECT v FROM sealed"), after->key);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(*opened, kSecret);
        EXPECT_EQ(tarsk::testing::query_value(**conn, "SELECT COUNT(*) FROM tarsk_migrations"),
                  "62");
        EXPECT_EQ(tarsk::testing::names_in(home),
                  (std::vector<std::string>{"home-id", "home-id.seal", "master.key", "tarsk.db",
                                            "tarsk.db-shm", "tarsk.db-wal"}));
      });
}

}  // namespace
}  // namespace tarsk::core
