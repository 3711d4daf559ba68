#include "app/commands/s3/s3_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/s3/s3_backup_run.hpp"
#include "app/commands/s3/s3_sync.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/background_waits.hpp"
#include "app/testing/command_fixture.hpp"
#include "app/testing/recording_restore.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3rver.hpp"

namespace tarsk::app {
namespace {

namespace fs = std::filesystem;
using command_testing::RecordingRestore;
using command_testing::run_until_logged;
using command_testing::settle_running_tasks;
using ::testing::ElementsAre;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class S3CommandsTest : public command_testing::CommandTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_app(".tarsk"));
    core::set_documents_root_override(db_.dir() / "docs");
    fs::create_directories(db_.dir() / "docs" / "images");
    add_commands(s3_commands());
  }
  void TearDown() override { core::set_documents_root_override(std::nullopt); }

  fs::path local_backups() const { return db_.dir() / ".tarsk" / "backups"; }
  Json config(const std::string& endpoint, const std::string& secret = "S3RVER") const {
    return {
        {"bucket", "b"},           {"region", "us-east-1"},     {"prefix", "t/"},
        {"endpointUrl", endpoint}, {"forcePathStyle", true},    {"useDefaultCredentials", false},
        {"accessKeyId", "S3RVER"}, {"secretAccessKey", secret}, {"sessionToken", nullptr}};
  }
  void save(const Json& target) { ASSERT_EQ(ok("save_s3_config", {{"config", target}}), Json()); }
  std::string row(const std::string& key) {
    return db_.value("SELECT value FROM settings WHERE key = '" + key + "'");
  }
  std::string all_rows() {
    return db_.value("SELECT group_concat(key || '=' || value) FROM settings");
  }
  Json no_status() const { return {{"lastSyncTime", nullptr}, {"lastSyncStatus", nullptr}}; }
};

TEST_F(S3CommandsTest, TargetRoundTripWithOnlyItsKeysSealed) {
  EXPECT_EQ(ok("get_s3_config"), Json({{"bucket", ""},
                                       {"region", "us-east-1"},
                                       {"prefix", "tarsk/"},
                                       {"endpointUrl", nullptr},
                                       {"forcePathStyle", false},
                                       {"useDefaultCredentials", false},
                                       {"accessKeyId", ""},
                                       {"secretAccessKey", ""},
                                       {"sessionToken", nullptr}}));
  Json target = config(" https://s3.example ");
  // Long enough that the sealed text cannot hold it by chance.
  target["accessKeyId"] = " AKIAEXAMPLEKEYID0001 ";
  target["sessionToken"] = "   ";
  save(target);
  EXPECT_EQ(row("s3_bucket"), "\"b\"");
  EXPECT_EQ(row("s3_endpoint"), "\" https://s3.example \"");
  EXPECT_NE(row("s3_access_key_id_encrypted"), "");
  EXPECT_EQ(row("s3_access_key_id_encrypted").find("AKIAEXAMPLEKEYID0001"), std::string::npos);
  EXPECT_EQ(row("s3_session_token_encrypted"), "");  // blank after trimming
  Json read = target;
  read["sessionToken"] = nullptr;
  EXPECT_EQ(ok("get_s3_config"), read);  // the keys as typed

  target["useDefaultCredentials"] = true;
  target["sessionToken"] = "tok";
  save(target);
  for (const char* key : {"s3_access_key_id_encrypted", "s3_secret_access_key_encrypted",
                          "s3_session_token_encrypted"}) {
    EXPECT_EQ(row(key), "") << key;
  }
  EXPECT_EQ(ok("get_s3_config")["accessKeyId"], "");
}

TEST_F(S3CommandsTest, CheckAsksForTheBucketAndTouchesNoSetting) {
  testing::TempDir store;
  auto s3rver = testing::S3rverPeer::start({store.path(), "b"});
  ASSERT_NE(s3rver, nullptr) << "s3rver is not installed (scripts/setup)";
  const std::string before = all_rows();
  EXPECT_EQ(ok("s3_check_connection", {{"config", config(s3rver->endpoint())}}), Json(true));
  Json missing = config(s3rver->endpoint());
  missing["bucket"] = "absent";
  EXPECT_EQ(error("s3_check_connection", {{"config", missing}}),
            "Gateway error: S3 HeadBucket failed: HTTP 404 Not Found");
  missing["bucket"] = "  ";
  EXPECT_EQ(error("s3_check_connection", {{"config", missing}}),
            "Gateway error: S3 bucket is required");
  EXPECT_EQ(all_rows(), before);
}

TEST_F(S3CommandsTest, UnconfiguredRunFailsAndIsRecorded) {
  EXPECT_EQ(ok("get_s3_sync_status"), no_status());
  EXPECT_EQ(ok("s3_list_backups"), Json::array());
  EXPECT_EQ(error("s3_backup"), "S3 is not configured");
  EXPECT_FALSE(fs::exists(local_backups()));
  const Json status = ok("get_s3_sync_status");
  EXPECT_EQ(status["lastSyncStatus"], "failed");
  EXPECT_THAT(status["lastSyncTime"].get<std::string>(), ::testing::EndsWith("+00:00"));
}

TEST_F(S3CommandsTest, AFailedUploadIsRecordedAndLeavesNoLocalFile) {
  FakeHttpServer server([](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->method == "GET") {
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
        continue;
      }
      conn.respond(403, "<Error><Code>AccessDenied</Code><Message>No.</Message></Error>");
    }
  });
  save(config(server.url("")));
  EXPECT_EQ(error("s3_backup"), "Gateway error: S3 upload failed: AccessDenied: No.");
  ASSERT_EQ(server.requests().size(), 2u);
  // The name is looked up, then the bundle's owner marker goes first;
  // refused, nothing more is sent.
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[1].method, "PUT");
  EXPECT_THAT(server.requests()[1].target, StartsWith("/b/t/.tarsk-home."));
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
}

// A service that answers the PutObject with success and keeps nothing, or
// keeps less: the run looks the bundle up, fails saying so, and deletes what
// it put (a bundle of the wrong size, the marker).
TEST_F(S3CommandsTest, AnUploadTheBucketDoesNotHoldFailsTheRun) {
  static const struct {
    bool listed;
    const char* error;
    std::vector<std::string> after_list;
  } cases[] = {
      {false,
       "Gateway error: S3 upload could not be confirmed: {file} is not in the bucket after the "
       "upload",
       {"DELETE /b/t/.tarsk-home."}},
      {true,
       "Gateway error: S3 upload could not be confirmed: {file} is 3 bytes in the bucket, but "
       "{size} were sent",
       {"DELETE /b/t/tarsk-backup-", "DELETE /b/t/.tarsk-home."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    std::mutex mutex;
    std::string bundle_key;
    std::size_t sent = 0;
    FakeHttpServer server([&](FakeConnection& conn) {
      while (auto request = conn.read_request()) {
        if (request->method == "PUT") {
          if (request->target.starts_with("/b/t/tarsk-backup-")) {
            const std::lock_guard lock(mutex);
            bundle_key = request->target.substr(3);
            sent = request->body.size();
          }
          conn.respond(200, "");
        } else if (request->method == "GET") {
          const std::lock_guard lock(mutex);
          conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated>" +
                                (c.listed ? "<Contents><Key>" + bundle_key +
                                                "</Key><Size>3</Size></Contents>"
                                          : std::string()) +
                                "</ListBucketResult>");
        } else {
          conn.respond(204, "");
        }
      }
    });
    save(config(server.url("")));
    std::string failed = error("s3_backup");
    const std::string file = bundle_key.substr(bundle_key.rfind('/') + 1);
    for (const auto& [text, shown] :
         {std::pair{file, std::string("{file}")},
          std::pair{std::to_string(sent) + " were", std::string("{size} were")}})
      if (const auto at = failed.find(text); at != std::string::npos)
        failed.replace(at, text.size(), shown);
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4 + c.after_list.size());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_THAT(requests[1].target, StartsWith("/b/t/.tarsk-home."));
    EXPECT_THAT(requests[2].target, StartsWith("/b/t/tarsk-backup-"));
    EXPECT_EQ(requests[2].header("If-None-Match"), "*");
    EXPECT_EQ(requests[3].method, "GET");
    for (std::size_t i = 0; i < c.after_list.size(); ++i)
      EXPECT_THAT(requests[4 + i].method + " " + requests[4 + i].target,
                  StartsWith(c.after_list[i]));
    EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  }
}

// The sweep after a listing of the prefix that ends early (a page said to be
// cut short, with no token to go on): of this home's markers whose bundle it
// leaves out, only those whose bundle a listing of its own key does not
// find are deleted.
TEST_F(S3CommandsTest, TheSweepDeletesAMarkerOnlyOnceItsBundleIsGone) {
  const std::string home = core::load_or_create_home_id(db_.dir() / ".tarsk").value();
  const std::string there = "tarsk-backup-20200102_000000.h.zip";
  const std::string gone = "tarsk-backup-20200101_000000.h.zip";
  std::mutex mutex;
  std::map<std::string, std::size_t> stored;  // key -> size
  stored["t/" + there] = 5;
  const auto contents = [](const std::string& key, std::size_t size) {
    return "<Contents><Key>" + key + "</Key><Size>" + std::to_string(size) + "</Size></Contents>";
  };
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      const std::lock_guard lock(mutex);
      if (request->method == "PUT") {
        stored[request->target.substr(3)] = request->body.size();
        conn.respond(200, "");
      } else if (request->method == "GET" && request->target.ends_with("prefix=t%2F")) {
        conn.respond(200, "<ListBucketResult><IsTruncated>true</IsTruncated>" +
                              contents("t/" + core::remote_backup_owner_marker(home, there), 37) +
                              contents("t/" + core::remote_backup_owner_marker(home, gone), 37) +
                              "</ListBucketResult>");
      } else if (request->method == "GET") {
        const std::string key = request->target.substr(request->target.find("prefix=t%2F") + 11);
        const auto found = stored.find("t/" + key);
        conn.respond(200, "<ListBucketResult><IsTruncated>false</IsTruncated>" +
                              (found == stored.end() ? std::string()
                                                     : contents(found->first, found->second)) +
                              "</ListBucketResult>");
      } else {
        conn.respond(204, "");
      }
    }
  });
  save(config(server.url("")));
  ok("s3_backup");
  std::vector<std::string> after_listing;
  bool listed = false;
  for (const auto& request : server.requests()) {
    if (listed) after_listing.push_back(request.method + " " + request.target);
    listed = listed || request.target.ends_with("prefix=t%2F");
  }
  EXPECT_THAT(
      after_listing,
      ElementsAre("GET /b?list-type=2&prefix=t%2F" + there, "GET /b?list-type=2&prefix=t%2F" + gone,
                  "DELETE /b/t/" + core::remote_backup_owner_marker(home, gone)));
}

TEST_F(S3CommandsTest, AStopDuringTheUploadCancelsItAndIsRecordedAsFailed) {
  testing::Signal uploading;
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(30))) {
      uploading.notify();
      conn.wait_for_disconnect(std::chrono::seconds(60));
      return;
    }
  });
  save(config(server.url("")));
  std::stop_source stop;
  std::thread stopper([&] {
    uploading.wait(std::chrono::seconds(60));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const S3RunResult result =
      run_s3_backup(state_->db, state_->master_key, state_->app_dir, stop.get_token());
  stopper.join();
  EXPECT_EQ(result, S3RunResult(std::unexpected(std::string(kS3Cancelled))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_THAT(testing::names_in(local_backups()), IsEmpty());
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "failed");
}

// Only the bundles this home's markers name are counted, oldest first;
// another home's on the same computer ("a" too), and unmarked ones, stay.
TEST(S3PruneTargets, AHomeKeepsItsNewestAndTouchesNoOtherBundle) {
  const std::string home = "11111111-2222-4333-8444-555555555555";
  const std::string other = "99999999-8888-4777-8666-555555555555";
  const auto info = [](std::string name) {
    core::RemoteBackupInfo backup;
    backup.hostname = core::hostname_from_backup_name(name);
    backup.file_name = std::move(name);
    return backup;
  };
  const std::vector<core::RemoteBackupInfo> listed = {
      info("tarsk-backup-20200101_000000.a.zip"), info("tarsk-backup-20200103_000000.a.zip"),
      info("tarsk-backup-20200102_000000.b.zip"), info("tarsk-backup-20200102_000000.a.zip"),
      info("tarsk-backup-20200101_000000.b.zip"), info("tarsk-backup-20200104_000000.a.zip")};
  const std::vector<std::string> markers = {
      core::remote_backup_owner_marker(home, "tarsk-backup-20200101_000000.a.zip"),
      core::remote_backup_owner_marker(home, "tarsk-backup-20200103_000000.a.zip"),
      core::remote_backup_owner_marker(home, "tarsk-backup-20200102_000000.b.zip"),
      core::remote_backup_owner_marker(other, "tarsk-backup-20200104_000000.a.zip"),
      core::remote_backup_owner_marker(other, "tarsk-backup-20200102_000000.a.zip"),
      "notes.txt"};
  EXPECT_THAT(select_s3_prune_targets(listed, markers, home, 0), IsEmpty());
  EXPECT_THAT(
      select_s3_prune_targets(listed, markers, home, 1),
      ElementsAre("tarsk-backup-20200101_000000.a.zip", "tarsk-backup-20200102_000000.b.zip"));
  EXPECT_THAT(select_s3_prune_targets(listed, markers, home, 2),
              ElementsAre("tarsk-backup-20200101_000000.a.zip"));
  EXPECT_THAT(select_s3_prune_targets(listed, markers, home, 3), IsEmpty());
  EXPECT_THAT(select_s3_prune_targets(listed, markers, other, 1),
              ElementsAre("tarsk-backup-20200102_000000.a.zip"));
}

TEST_F(S3CommandsTest, RestoreRefusesNamesAndStagesADownloadOfTheListedSize) {
  const std::string remote = "remote bundle bytes";
  const std::string good = "tarsk-backup-20250301_000000.pc.zip";
  const std::string missing = "tarsk-backup-20250302_000000.pc.zip";
  const std::string longer = "tarsk-backup-20250303_000000.pc.zip";
  const std::map<std::string, std::size_t> listed = {
      {good, remote.size()}, {missing, 5}, {longer, remote.size() + 1000}};
  FakeHttpServer server([&](FakeConnection& conn) {
    while (auto request = conn.read_request()) {
      if (request->target.find("list-type=2") != std::string::npos) {
        // The listing of the one key the restore asks for.
        std::string contents;
        for (const auto& [name, size] : listed)
          if (request->target.find(name) != std::string::npos)
            contents += "<Contents><Key>t/" + name + "</Key><Size>" + std::to_string(size) +
                        "</Size></Contents>";
        conn.respond(200, "<ListBucketResult>" + contents + "</ListBucketResult>");
      } else if (request->target == "/b/t/" + missing) {
        conn.respond(404, "<Error><Code>NoSuchKey</Code></Error>");
      } else {
        conn.respond(200, remote);
      }
    }
  });
  save(config(server.url("")));
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    for (const char* command : {"s3_restore", "s3_delete_backup"}) {
      EXPECT_EQ(error(command, {{"fileName", name}}),
                std::string("Validation error: Invalid backup file name: ") + name);
    }
  }
  EXPECT_THAT(server.requests(), IsEmpty());

  auto restore = std::make_shared<RecordingRestore>();
  states_.manage<BackupRestore>(restore);
  // A file of the user's under the same name stays as it is.
  testing::write_file(local_backups() / good, "mine");
  EXPECT_EQ(ok("s3_restore", {{"fileName", good}}), Json({{"restoreId", "staged-restore-id"},
                                                          {"restarting", true},
                                                          {"beforeRestoreBackupBytes", nullptr}}));
  EXPECT_TRUE(restore->restarted);
  EXPECT_EQ(restore->staged_bytes, remote);
  EXPECT_NE(restore->staged.filename(), good);
  EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  EXPECT_EQ(testing::read_file(local_backups() / good), "mine");

  static const struct {
    const std::string* name;
    std::string error;
  } refused[] = {
      {&missing, "Gateway error: S3 download failed: NoSuchKey"},
      {&longer,
       "Validation error: Downloaded backup " + longer + " is 19 bytes, but the listing gave 1019"},
  };
  for (const auto& r : refused) {
    restore->restarted = false;
    EXPECT_EQ(error("s3_restore", {{"fileName", *r.name}}), r.error);
    EXPECT_FALSE(restore->restarted);
    EXPECT_THAT(testing::names_in(local_backups()), ElementsAre(good));
  }
  const auto sent = server.requests().size();
  EXPECT_EQ(error("s3_restore", {{"fileName", "tarsk-backup-20250305_000000.pc.zip"}}),
            "Not found: Backup tarsk-backup-20250305_000000.pc.zip is not under the S3 prefix");
  ASSERT_EQ(server.requests().size(), sent + 1);  // listed, never fetched
  EXPECT_THAT(server.requests().back().target,
              StartsWith("/b?list-type=2&prefix=t%2Ftarsk-backup-20250305_000000.pc.zip"));
}

TEST_F(S3CommandsTest, RestartLeavesOneLoopOrNoneAndTheLoopLogsItsFailures) {
  db_.exec(
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_sync_enabled', 'true'), "
      "('s3_sync_interval_minutes', '60')");
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->s3_sync_task, 1));
  db_.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_sync_enabled', 'false')");
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  EXPECT_TRUE(settle_running_tasks(state_->s3_sync_task, 0));

  testing::LogCapture log;
  RemoteSyncStart start{state_->db, state_->app_dir,
                        std::make_shared<const core::MasterKey>(state_->master_key.bytes()), 0, 0};
  const auto failures =
      run_until_logged(spawn_s3_sync_task(start), log, "S3 auto-sync failed: ", 2);
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[0].message, "S3 auto-sync failed: S3 is not configured");
  EXPECT_EQ(failures[0].target, "tarsk_lib::commands::s3");
  EXPECT_EQ(failures[0].level, base::log::Level::Warn);
}

}  // namespace
}  // namespace tarsk::app
