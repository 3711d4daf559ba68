#include "core/pending_restore/staging.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/file_store.hpp"
#include "core/pending_restore/restore_database.hpp"
#include "core/testing/backup_archives.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::pending_restore {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::read_file;
using tarsk::testing::write_file;

// A home folder, a fallback documents root and a real database file with a
// settings table whose override row is chosen by the test.
struct StagingScene {
  tarsk::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path fallback = dir / "docs";
  fs::path db = dir / "source.db";

  explicit StagingScene(std::optional<std::string> override_value = std::nullopt,
                        bool settings_table = true) {
    fs::create_directories(fallback);
    auto conn = tarsk::testing::open_test_database(db);
    if (settings_table) {
      EXPECT_TRUE(conn.execute("CREATE TABLE settings (key TEXT NOT NULL UNIQUE, value TEXT)"));
      if (override_value) {
        EXPECT_TRUE(conn.run("INSERT INTO settings VALUES ('documents_root_override', ?1)",
                             *override_value));
      }
    }
    EXPECT_TRUE(conn.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  }

  // A bundle of the database, a key of `key_size` bytes and one image.
  fs::path bundle(std::size_t key_size = 32) {
    const fs::path zip = dir / "b.zip";
    std::vector<testing::PyZipEntry> entries = {
        {"tarsk.db", read_file(db)}, {"metadata.json", "{}"}, {"documents/images/a.png", "img"}};
    if (key_size > 0) entries.push_back({"master.key", std::string(key_size, 'k')});
    testing::write_py_zip(zip, entries);
    return zip;
  }
  PendingRestoreManifest manifest() const {
    auto parsed =
        parse_pending_restore_manifest(read_file(home / ".pending-restore/manifest.json"));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(PendingRestoreManifest{});
  }
  std::vector<std::string> home_names() const {
    return fs::exists(home) ? tarsk::testing::names_in(home) : std::vector<std::string>{};
  }
};

TEST(RestoreStagingTest, StagesABundleWithItsManifest) {
  StagingScene scene;
  const auto bundle = scene.bundle();
  ASSERT_TRUE(stage_pending_restore(bundle, scene.home, scene.fallback));
  EXPECT_EQ(scene.home_names(), std::vector<std::string>{".pending-restore"});
  const std::string text = read_file(scene.home / ".pending-restore/manifest.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"restore_id\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\n}"));
  const auto manifest = scene.manifest();
  EXPECT_EQ(manifest.restore_id.size(), 36u);
  EXPECT_EQ(manifest.documents_root, fs::canonical(scene.fallback).string());
  EXPECT_EQ(manifest.documents_root_override, std::nullopt);
  ASSERT_EQ(manifest.files.size(), 3u);
  EXPECT_EQ(manifest.files[0], (PayloadFile{"documents/images/a.png", sha256_hex("img"), 3}));
  EXPECT_EQ(manifest.files[1].path, "master.key");
  EXPECT_EQ(manifest.files[2].path, "tarsk.db");
  EXPECT_EQ(manifest.files[2].sha256, sha256_hex(read_file(scene.db)));
  // Written back, the manifest reads as the same text.
  EXPECT_EQ(pending_restore_manifest_json(manifest), text);

  // A second restore is refused and leaves the first alone.
  const auto again = stage_pending_restore(bundle, scene.home, scene.fallback);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Validation error: A pending restore is already queued");
  EXPECT_EQ(scene.home_names(), std::vector<std::string>{".pending-restore"});
}

TEST(RestoreStagingTest, DocumentsRootFromTheRestoredDatabase) {
  tarsk::testing::TempDir other;
  const std::string folder = fs::canonical(other.path()).string();
  struct Case {
    std::string label;
    std::optional<std::string> stored;
    bool table = true;
    bool use_override = false;
    bool warns = false;
  };
  const std::vector<Case> cases = {
      {"no settings table", std::nullopt, false},
      {"no row", std::nullopt},
      {"JSON string of a folder", "\"" + folder + "\"", true, true},
      {"plain text of a folder", "  " + folder + "\n", true, true},
      {"missing folder", "\"" + folder + "/gone\"", true, false, true},
      {"relative path", "docs/here", true, false, true},
      {"JSON string of spaces", "\"   \""},
      {"JSON null", "null"},
      {"a number", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StagingScene scene(c.stored, c.table);
    tarsk::testing::LogCapture log;
    ASSERT_TRUE(stage_pending_restore(scene.db, scene.home, scene.fallback));
    const auto manifest = scene.manifest();
    if (c.use_override) {
      EXPECT_EQ(manifest.documents_root, folder);
      EXPECT_EQ(manifest.documents_root_override, folder);
    } else {
      EXPECT_EQ(manifest.documents_root, fs::canonical(scene.fallback).string());
      EXPECT_EQ(manifest.documents_root_override, std::nullopt);
    }
    EXPECT_EQ(log.starting_with("Restored documents root override is unavailable").size(),
              c.warns ? 1u : 0u)
        << log.text();
    // A bare database is staged alone, and SQLite leaves no side file.
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].path, "tarsk.db");
  }
}

TEST(RestoreStagingTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string label;
    std::function<fs::path(StagingScene&)> source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder as source", [](StagingScene& s) { return s.dir.path(); },
       "Not found: Restore source not found: "},
      {"not a database",
       [](StagingScene& s) {
         write_file(s.dir / "junk", "this is not a database, it is text long enough");
         return s.dir / "junk";
       },
       "Gateway error: prepare pending restore statement: file is not a database"},
      {"31-byte key", [](StagingScene& s) { return s.bundle(31); },
       "Validation error: Pending restore master.key must be exactly 32 bytes, got 31"},
      {"bundle refused by the verifier",
       [](StagingScene& s) {
         testing::write_py_zip(s.dir / "nodb.zip", {{"metadata.json", "{}"}});
         return s.dir / "nodb.zip";
       },
       "Gateway error: No tarsk.db in backup ZIP"},
      {"database of a newer build",
       [](StagingScene& s) {
         auto conn = tarsk::testing::open_test_database(s.db);
         EXPECT_TRUE(conn.execute(
             "CREATE TABLE tarsk_migrations (version TEXT PRIMARY KEY, applied_at INTEGER);"
             "INSERT INTO tarsk_migrations VALUES ('m20990101_000001_future', 1)"));
         return s.db;
       },
       "Validation error: Pending restore database was written by a newer version of Tarsk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StagingScene scene;
    const auto done = stage_pending_restore(c.source(scene), scene.home, scene.fallback);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
    EXPECT_EQ(scene.home_names(), std::vector<std::string>{});
  }
  StagingScene scene;
  EXPECT_EQ(stage_pending_restore(scene.db, scene.home, "relative").error().display(),
            "Validation error: Pending restore documents root must be absolute");
}

TEST(RestoreStagingTest, DocumentsRootAndPayloadChecks) {
  tarsk::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  EXPECT_EQ(check_documents_root_path(base / "a/./b").value(), base / "a/b");
  EXPECT_EQ(check_documents_root_path(base / "a/../b").error().display(),
            "Validation error: Pending restore documents root is not normalized: " +
                (base / "a/../b").string());
  write_file(dir / "file", "x");
  EXPECT_EQ(check_documents_root_path(base / "file").error().display(),
            "Validation error: Pending restore documents root ancestor is not a directory: " +
                (base / "file").string());
  fs::create_symlink(base, dir / "link");
  EXPECT_EQ(check_documents_root_path(dir / "link/new").value(), base / "new");

  write_file(dir / "p/a/b", "1");
  write_file(dir / "p/a.b", "22");
  write_file(dir / "p/empty", "");
  const auto listed = list_restore_payload(dir / "p");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<PayloadFile>{{"a/b", sha256_hex("1"), 1},
                                               {"a.b", sha256_hex("22"), 2},
                                               {"empty", sha256_hex(""), 0}}));
  fs::create_symlink(dir / "p/a.b", dir / "p/a/l");
  EXPECT_EQ(list_restore_payload(dir / "p").error().display(),
            "Validation error: Pending restore payload cannot contain symlinks: " +
                (dir / "p/a/l").string());
}

TEST(RestoreDatabaseTest, LabelledFailures) {
  tarsk::testing::TempDir dir;
  auto missing = open_restore_database(dir / "none.db", false);
  EXPECT_EQ(missing.error().display(),
            "Gateway error: open pending restore database: unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  EXPECT_EQ(open_restore_database(std::string("bad\xff.db"), false).error().display(),
            "Validation error: Pending restore database path is not valid UTF-8: bad\xff.db");
  {
    auto conn = tarsk::testing::open_test_database(dir / "x.db");
    ASSERT_TRUE(
        conn.execute("CREATE TABLE settings (key TEXT NOT NULL UNIQUE, value TEXT);"
                     "INSERT INTO settings VALUES ('a', NULL), ('b', CAST(x'ff' AS TEXT))"));
  }
  auto conn = open_restore_database(dir / "x.db", true);
  ASSERT_TRUE(conn);
  EXPECT_EQ(restore_table_exists(*conn, "settings"), true);
  EXPECT_EQ(restore_table_exists(*conn, "nope"), false);
  auto stmt = prepare_restore_statement(*conn, "SELECT value FROM settings ORDER BY key");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(step_restore_statement(*stmt), RestoreStep::Row);
  EXPECT_EQ(read_restore_text(*stmt).value(), std::optional<std::string>());
  ASSERT_EQ(step_restore_statement(*stmt), RestoreStep::Row);
  EXPECT_TRUE(read_restore_text(*stmt).error().display().starts_with(
      "Validation error: Pending restore SQLite text is not valid UTF-8: "));
  EXPECT_EQ(
      execute_restore_statement(*conn, "INSERT INTO settings VALUES ('a', ?1)", "v")
          .error()
          .display(),
      "Gateway error: execute pending restore statement: UNIQUE constraint failed: settings.key");
  EXPECT_EQ(exec_restore_sql(*conn, std::string_view("SELECT 1\0", 9)).error().display(),
            "Validation error: Pending restore SQL contains NUL");
  EXPECT_EQ(
      execute_restore_statement(*conn, "SELECT ?1", std::string_view("a\0b", 3)).error().display(),
      "Validation error: Pending restore SQLite value contains NUL");
  EXPECT_EQ(exec_restore_sql(*conn, "BOGUS").error().display(),
            "Gateway error: Pending restore SQLite command failed: near \"BOGUS\": syntax error");
}

}  // namespace
}  // namespace tarsk::core::pending_restore
