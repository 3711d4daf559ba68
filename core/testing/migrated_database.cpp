#include "core/testing/migrated_database.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tarsk::core::db_testing {

namespace {

namespace fs = std::filesystem;

// Migrates a fresh database at `path` and closes it (closing the last
// connection folds the WAL into the file).
void migrate_into(const fs::path& path) {
  auto pool = open_database(path.string());
  if (!pool) throw std::runtime_error("template database: " + pool.error().display());
}

// Where the migrated templates of this test binary are kept between its
// processes: ctest runs every test in a process of its own, and migrating a
// fresh database cost each of them more than most tests take. A template's
// name holds the binary's size and modification time, so a rebuilt binary
// (whose migrations may differ) migrates its own.
struct SharedTemplate {
  fs::path folder;
  std::string binary;  // the start of the name of each of this binary's templates
  std::string name;
};

std::optional<SharedTemplate> shared_template_place() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto size = fs::file_size(self, error);
  if (error) return std::nullopt;
  const auto modified = fs::last_write_time(self, error);
  if (error) return std::nullopt;
  const auto stamp = std::chrono::file_clock::to_sys(modified).time_since_epoch().count();
  SharedTemplate place{
      self.parent_path().parent_path() / "test-cache", self.filename().string() + "-", {}};
  place.name = place.binary + std::to_string(size) + "-" + std::to_string(stamp) + ".db";
  return place;
}

// The shared template, migrated by whichever process asks first: each
// migrates into a file of its own and renames it into place, so a reader
// only ever sees a whole template. Empty when there is no place for it (or
// none this process may read or write); the template then lives in the
// process's own folder.
fs::path shared_template() {
  const auto place = shared_template_place();
  if (!place) return {};
  const fs::path path = place->folder / place->name;
  std::error_code error;
  if (fs::exists(path, error)) return path;
  fs::create_directories(place->folder, error);
  if (error) return {};
  const fs::path own = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  try {
    migrate_into(own);
  } catch (const std::runtime_error&) {
    // A folder this process may not write (a test's child run as another
    // user): the template lives in the process's own folder.
    fs::remove(own, error);
    return {};
  }
  fs::rename(own, path, error);
  if (error) {
    fs::remove(own, error);
    return {};
  }
  // The templates of this binary's earlier builds are never read again.
  for (const auto& entry : fs::directory_iterator(place->folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != place->name && name.starts_with(place->binary) && name.ends_with(".db")) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  return path;
}

}  // namespace

const std::filesystem::path& migrated_template_file() {
  static const std::filesystem::path file = [] {
    if (auto shared = shared_template(); !shared.empty()) return shared;
    static const tarsk::testing::TempDir dir;
    std::filesystem::path path = dir / "template.db";
    migrate_into(path);
    return path;
  }();
  return file;
}

TestDatabase::TestDatabase() = default;
TestDatabase::~TestDatabase() = default;

void TestDatabase::open() {
  std::filesystem::copy_file(migrated_template_file(), database_file());
  auto pool = open_database(database_file().string());
  ASSERT_TRUE(pool) << pool.error().display();
  pool_.emplace(std::move(*pool));
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease) << lease.error().display();
  lease_.emplace(std::move(*lease));
}

void TestDatabase::exec(const std::string& sql) const {
  auto done = conn().execute(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::vector<std::string> TestDatabase::column(const std::string& sql) const {
  return tarsk::testing::query_column(conn(), sql);
}

std::string TestDatabase::value(const std::string& sql) const {
  return tarsk::testing::query_value(conn(), sql);
}

void MigratedDatabaseTest::SetUp() { ASSERT_NO_FATAL_FAILURE(open()); }

}  // namespace tarsk::core::db_testing
