// What a restore takes, through the real program and its restarts: a
// source that is not what it claims to be is refused and the program starts
// again on its own data; the backup list survives a restore; the documents
// root stays the user's while every documents file of a bundle comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/file_store.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/restore_program.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::DataSet;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class RestoreChecksE2eTest : public testing::RestoreProgramTest {};

// Each source of the issue is refused before anything is staged; the
// program answers, starts again on the same data, and a good raw database
// still restores.
TEST_F(RestoreChecksE2eTest, SourcesThatAreNotWhatTheyClaimAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(30, "kept image");
  run_sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('kept_marker', '\"yes\"')");
  const fs::path raw_good = copy_of_database("good.db");
  write_set(31, "kept image");
  const DataSet kept = current();

  const fs::path empty = home_.path() / "empty.db";
  testing::write_file(empty, "");
  const Json truncated = ok("create_backup", {{"format", "sqlite"}});
  fs::resize_file(truncated["filePath"].get<std::string>(), 0);
  const fs::path foreign = home_.path() / "foreign.db";
  {
    auto conn = testing::open_test_database(foreign);
    ASSERT_TRUE(conn.execute("CREATE TABLE c2 (id TEXT); INSERT INTO c2 VALUES ('x')"));
  }
  const fs::path newer = copy_of_database("newer.db");
  {
    auto conn = testing::open_test_database(newer);
    ASSERT_TRUE(conn.execute(
        "INSERT INTO tarsk_migrations VALUES ('m20990101_000001_from_the_future', 1)"));
  }
  const struct {
    std::string label;
    std::string id;
    std::string error;
  } cases[] = {
      {"a 0-byte backup file", register_file("empty", empty),
       "Validation error: Restore source is empty: " + empty.string()},
      {"a backup truncated to 0 bytes", truncated["id"],
       "Validation error: Backup file " + truncated["filePath"].get<std::string>() +
           " is 0 bytes, but its record says " +
           std::to_string(truncated["fileSize"].get<std::int64_t>())},
      {"a plain SQLite file of one table", register_file("foreign", foreign),
       "Validation error: Pending restore database is not a Tarsk database"},
      {"a database of a newer build", register_file("newer", newer),
       "Validation error: Pending restore database was written by a newer version of Tarsk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error("restore_backup", {{"backupId", c.id}}), c.error);
    EXPECT_FALSE(staged_anything());
    ASSERT_NO_FATAL_FAILURE(restart_by_hand());
    EXPECT_EQ(current(), kept);
    EXPECT_EQ(values("SELECT value FROM settings WHERE key = 'kept_marker'"),
              std::vector<std::string>{"\"yes\""});
  }

  // A good raw database restores: the 30 messages it holds come back.
  ASSERT_NO_FATAL_FAILURE(
      restore_through_restart("restore_backup", {{"backupId", register_file("good", raw_good)}}));
  EXPECT_EQ(values("SELECT count(*) FROM messages"), std::vector<std::string>{"30"});
  EXPECT_EQ(values("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_FALSE(staged_anything());
}

// A WebDAV server that lists a bundle and answers its GET with 200 and an
// empty body: the download is refused, the program starts on its data.
TEST_F(RestoreChecksE2eTest, AnEmptyDownloadIsRefused) {
  const std::string name = "tarsk-backup-20250301_000000.pc.zip";
  testing::FakeHttpServer server([&](testing::FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->method != "PROPFIND") {
        conn.respond(200, "");
      } else if (request->header("Depth") != "1") {
        conn.respond(207, "");
      } else {
        conn.respond(207, "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/t/" + name +
                              "</D:href><D:propstat><D:prop><D:getcontentlength>48213"
                              "</D:getcontentlength></D:prop></D:propstat></D:response>"
                              "</D:multistatus>");
      }
    }
  });
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(30, "kept image");
  const DataSet kept = current();
  ok("save_webdav_config", {{"config",
                             {{"host", server.url("")},
                              {"username", "me"},
                              {"password", "pw"},
                              {"path", "/t/"},
                              {"acceptInvalidCerts", false}}}});
  EXPECT_EQ(
      error("webdav_restore", {{"fileName", name}}),
      "Validation error: Downloaded backup " + name + " is 0 bytes, but the listing gave 48213");
  EXPECT_FALSE(staged_anything());
  EXPECT_TRUE(!fs::exists(backups()) || testing::names_in(backups()).empty());
  ASSERT_NO_FATAL_FAILURE(restart_by_hand());
  EXPECT_EQ(current(), kept);
}

// Back up three times, restore the first: all three are listed, and the
// backup of the home it replaced; restore the second: still all three, with
// one such backup per restore, and delete and prune work on them.
TEST_F(RestoreChecksE2eTest, BackupsStayListedAfterARestore) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> made;
  for (int i = 1; i <= 3; ++i) {
    write_set(i, "image " + std::to_string(i));
    made.push_back(ok("create_backup", {{"format", "sqlite"}})["id"]);
  }
  ASSERT_THAT(listed_ids(), UnorderedElementsAre(made[0], made[1], made[2]));

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", made[0]}}));
  EXPECT_EQ(values("SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_THAT(listed_ids(), UnorderedElementsAre(made[0], made[1], made[2]));
  EXPECT_EQ(replaced_homes().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", made[1]}}));
  EXPECT_EQ(values("SELECT count(*) FROM messages"), std::vector<std::string>{"2"});
  EXPECT_THAT(listed_ids(), UnorderedElementsAre(made[0], made[1], made[2]));
  EXPECT_EQ(replaced_homes().size(), 2u);

  // The same backup again, then the list still works for delete and prune.
  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", made[1]}}));
  EXPECT_THAT(listed_ids(), UnorderedElementsAre(made[0], made[1], made[2]));
  EXPECT_EQ(replaced_homes().size(), 3u);
  EXPECT_EQ(ok("delete_backup", {{"backupId", made[2]}}), Json());
  EXPECT_THAT(listed_ids(), UnorderedElementsAre(made[0], made[1]));
  EXPECT_EQ(testing::names_in(backups()).size(), 5u);
}

// A bundle whose database names another folder as the documents root (the
// server chooses what a remote bundle holds): the root stays the user's,
// nothing is written into that folder, and every documents file of a
// whole-folder backup comes back under the root.
TEST_F(RestoreChecksE2eTest, TheDocumentsRootStaysTheUsersAndEveryDocumentComesBack) {
  ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
  testing::TempDir served;
  auto rclone = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(),
                                                           {served.path(), "me", "pw", {}, {}});
  ASSERT_NE(rclone, nullptr);
  const fs::path applications = home_.path() / ".local" / "share" / "applications";
  fs::create_directories(applications);

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string root = ok("get_storage_inventory")["documents_root"];
  ASSERT_EQ(fs::path(root), documents());
  use_rclone_target(rclone->port());
  write_set(4, "image");
  testing::write_file(documents() / "other" / "x.txt", "a document of the user's");
  testing::write_file(documents() / "files" / "tarsk-update.desktop", "[Desktop Entry]\nExec=x\n");
  run_sql(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_include_documents', 'true'), "
      "('documents_root_override', '\"" +
      applications.string() + "\"')");
  const std::string file = ok("webdav_backup");
  run_sql("DELETE FROM settings WHERE key = 'documents_root_override'");
  fs::remove_all(documents() / "other");
  fs::remove(documents() / "files" / "tarsk-update.desktop");

  ASSERT_NO_FATAL_FAILURE(
      restore_through_restart("webdav_restore", {{"fileName", file}}, "get_webdav_sync_status"));
  EXPECT_THAT(run_->output(),
              HasSubstr("Restored documents root override is not this computer's documents root; "
                        "keeping the current one"));
  EXPECT_EQ(ok("get_storage_inventory")["documents_root"], root);
  EXPECT_TRUE(values("SELECT value FROM settings WHERE key = 'documents_root_override'").empty());
  EXPECT_TRUE(testing::names_in(applications).empty());
  EXPECT_EQ(testing::read_file(documents() / "other" / "x.txt"), "a document of the user's");
  EXPECT_EQ(testing::read_file(images() / "a.png"), "image");
}

// A program started with a relative HOME takes it from the folder it starts
// in, once: every path it records is absolute, and a backup made there
// restores (through the restart, which keeps that HOME).
TEST_F(RestoreChecksE2eTest, ARelativeHomeGivesAbsolutePathsAndBackupsThatRestore) {
  launcher_ = {
      "/bin/sh", "-c",
      "cd " + testing::shell_quote(home_.path().parent_path().string()) + " && exec \"$0\" \"$@\""};
  ASSERT_NO_FATAL_FAILURE(start({{"HOME", home_.path().filename().string()}}));
  write_set(3, "backed-up image");
  const DataSet backed_up = current();
  const Json backup = ok("create_backup", {{"format", "sqlite"}});
  const fs::path file = backup["filePath"].get<std::string>();
  EXPECT_TRUE(file.is_absolute()) << file;
  EXPECT_TRUE(fs::exists(backups() / file.filename()));
  EXPECT_TRUE(
      fs::path(ok("get_storage_inventory")["documents_root"].get<std::string>()).is_absolute());
  write_set(5, "later image");

  ASSERT_NO_FATAL_FAILURE(restore_through_restart("restore_backup", {{"backupId", backup["id"]}}));
  EXPECT_EQ(current(), backed_up);
  for (const Json& listed : ok("list_backups")) {
    SCOPED_TRACE(listed.dump());
    EXPECT_TRUE(fs::path(listed["filePath"].get<std::string>()).is_absolute());
  }
}

}  // namespace
}  // namespace tarsk
