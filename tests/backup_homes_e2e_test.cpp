// Two homes that share a backup folder or a remote store, through the real
// program: each knows the backups it wrote, so that its automatic prune and
// the keep-N of its remote runs take only its own, while another home's
// backups that a restore brought stay listed (marked) and restorable; and
// remote runs that are reported made only when the bundle is there, and
// cancelled runs recorded as failed. rclone and s3rver are the real peers,
// a loopback WebDAV server of the test's own answers what they never would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kPassword = "homes-pass-2b7e";

class BackupHomesE2eTest : public testing::ProgramTest {
 protected:
  BackupHomesE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  // Runs the program on `home` (its HOME), in place of the one running.
  void start_home(const fs::path& home) {
    if (run_) run_->stop();
    run_.emplace(home, testing::EnvVars{}, std::vector<std::string>{}, launcher_);
    ASSERT_NO_FATAL_FAILURE(testing::connect_bridge(*run_, info_));
  }
  void serve_rclone() {
    ASSERT_FALSE(testing::rclone_program().empty()) << "rclone is not installed (scripts/setup)";
    fs::create_directories(served_.path());
    rclone_ = testing::ProxyProcess::start_rclone_webdav(testing::rclone_program(),
                                                         {served_.path(), "me", kPassword, {}, {}});
    ASSERT_NE(rclone_, nullptr);
  }
  Json webdav_target(const std::string& host) const {
    return {{"host", host},
            {"username", "me"},
            {"password", kPassword},
            {"path", "/backups/"},
            {"acceptInvalidCerts", false}};
  }
  std::string rclone_host() const { return "http://127.0.0.1:" + std::to_string(rclone_->port()); }
  fs::path remote() const { return served_.path() / "backups"; }

  // Local backups into `folder`, automatic ones as given.
  void local_settings(const fs::path& folder, bool enabled, int keep) {
    ok("update_backup_settings", {{"backupSettings",
                                   {{"enabled", enabled},
                                    {"intervalHours", 1},
                                    {"maxCount", keep},
                                    {"backupDir", folder.string()}}}});
  }
  std::string home_id_of(const fs::path& home) {
    return core::load_or_create_home_id(home / ".tarsk").value();
  }
  // The listing's entries with `fromOtherHome` as given.
  std::vector<Json> listed(bool other_home) {
    std::vector<Json> entries;
    for (const Json& backup : ok("list_backups"))
      if (backup["fromOtherHome"] == other_home) entries.push_back(backup);
    return entries;
  }

  testing::TempDir served_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
};

// Home B restores a bundle of home A's, whose rows name A's backups in the
// folder both use: B lists them as another home's, its scheduled prune
// (keep 2) takes only B's own, one of A's restores by hand in B, and A still
// has every backup it lists.
TEST_F(BackupHomesE2eTest, TwoHomesOnOneBackupFolderPruneOnlyTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  const testing::TempDir shared;
  const testing::TempDir home_b;
  const fs::path folder = shared.path() / "backups";

  ASSERT_NO_FATAL_FAILURE(start());
  local_settings(folder, false, 10);
  ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
  for (int i = 0; i < 3; ++i) ok("create_backup", {{"format", "sqlite"}});
  const std::string bundle = ok("webdav_backup");
  std::vector<std::string> a_files;
  for (const Json& backup : ok("list_backups")) {
    EXPECT_EQ(backup["fromOtherHome"], false);
    a_files.push_back(backup["filePath"]);
  }
  ASSERT_THAT(a_files, SizeIs(3));

  ASSERT_NO_FATAL_FAILURE(start_home(home_b.path()));
  EXPECT_NE(home_id_of(home_b.path()), home_id_of(home_.path()));
  local_settings(folder, false, 2);
  ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
  for (int i = 0; i < 2; ++i) ok("create_backup", {{"format", "sqlite"}});
  std::thread restore = post_in_background("webdav_restore", {{"fileName", bundle}});
  ASSERT_TRUE(await_restart(info_.token, "list_backups")) << run_->output();
  restore.join();
  // The "before restore" backup is written once the program answers.
  ASSERT_TRUE(
      run_->wait_for("Kept the data a restore replaced as a backup", std::chrono::minutes(2)))
      << run_->output();
  // A's three rows came with A's database: listed, marked; B's two and the
  // "before restore" backup are B's.
  std::vector<std::string> others;
  for (const Json& backup : listed(true)) others.push_back(backup["filePath"]);
  std::sort(others.begin(), others.end());
  std::sort(a_files.begin(), a_files.end());
  EXPECT_EQ(others, a_files);
  EXPECT_THAT(listed(false), SizeIs(3));

  // Every backup an hour old and more, so that the schedule runs at once.
  ASSERT_TRUE(run_->stop());
  ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(
      home_b.path() / ".tarsk",
      "UPDATE backup_manifests SET created_at = datetime('2020-01-01', '+' || rowid || ' "
      "minutes')"));
  ASSERT_NO_FATAL_FAILURE(start_home(home_b.path()));
  local_settings(folder, true, 2);
  ASSERT_TRUE(run_->wait_for("Auto-backup created successfully", std::chrono::seconds(60)))
      << run_->output();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listed(false).size() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(listed(false), SizeIs(2));
  EXPECT_THAT(listed(true), SizeIs(3));
  for (const std::string& file : a_files) EXPECT_TRUE(fs::exists(file)) << file;

  // Restorable by hand: the oldest of A's.
  const std::vector<Json> of_a = listed(true);
  std::thread by_hand = post_in_background("restore_backup", {{"backupId", of_a.back()["id"]}});
  ASSERT_TRUE(await_restart(info_.token, "list_backups")) << run_->output();
  by_hand.join();
  EXPECT_TRUE(run_->wait_for("Pending restore applied before database startup")) << run_->output();
  ASSERT_TRUE(run_->stop());

  // A lists its three backups, each there and its own; rows from before
  // homes had ids (here made so by hand) are claimed by the home that holds
  // them at its start.
  ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(home_.path() / ".tarsk",
                                                   "UPDATE backup_manifests SET home_id = NULL"));
  ASSERT_NO_FATAL_FAILURE(start_home(home_.path()));
  EXPECT_EQ(column("SELECT DISTINCT home_id FROM backup_manifests"),
            std::vector<std::string>{home_id_of(home_.path())});
  const Json own = ok("list_backups");
  ASSERT_EQ(own.size(), 3u) << own.dump();
  for (const Json& backup : own) {
    EXPECT_EQ(backup["fromOtherHome"], false);
    EXPECT_TRUE(fs::exists(backup["filePath"].get<std::string>()));
  }
}

// Two homes of one computer back up into one WebDAV folder (rclone) and one
// bucket (s3rver) with a keep of 2: each keeps its own two newest, and
// neither deletes the other's.
TEST_F(BackupHomesE2eTest, TwoHomesOnOneRemoteKeepTheirOwnNewest) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
  const testing::TempDir store;
  auto s3rver = testing::S3rverPeer::start({store.path(), "tarsk-backups"});
  ASSERT_NE(s3rver, nullptr);
  const Json s3_target = testing::s3rver_target(s3rver->endpoint());
  const testing::TempDir home_b;
  const fs::path homes[] = {home_.path(), home_b.path()};
  std::map<std::string, std::vector<std::string>> webdav_made, s3_made;
  for (int round = 0; round < 3; ++round) {
    for (const fs::path& home : homes) {
      ASSERT_NO_FATAL_FAILURE(start_home(home));
      if (round == 0) {
        ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
        ok("save_s3_config", {{"config", s3_target}});
        exec(
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', "
            "'2'), ('s3_max_remote_backups', '2')");
      }
      // Bundle names carry the second and the computer, the same for both.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      webdav_made[home.string()].push_back(ok("webdav_backup"));
      s3_made[home.string()].push_back(ok("s3_backup"));
    }
  }
  for (const auto& [command, made] :
       {std::pair{"webdav_list_backups", &webdav_made}, std::pair{"s3_list_backups", &s3_made}}) {
    std::vector<std::string> expected;
    for (const fs::path& home : homes) {
      const auto& mine = (*made)[home.string()];
      expected.insert(expected.end(), mine.begin() + 1, mine.end());
    }
    std::sort(expected.rbegin(), expected.rend());
    std::vector<std::string> names;
    for (const Json& backup : ok(command)) names.push_back(backup["fileName"]);
    EXPECT_EQ(names, expected) << command;
  }
  // On the WebDAV folder: the four bundles and their four markers only.
  EXPECT_THAT(testing::names_in(remote()), SizeIs(8));
}

// A server that answers the MOVE with 201 and moves nothing: the run fails
// saying so, the temporary and the marker are deleted, and the status says
// failed. A run stopped by `cancel_webdav_operations` is recorded as failed
// too, with a text that says it was cancelled.
TEST_F(BackupHomesE2eTest, ARemoteBackupIsMadeOnlyWhenItIsThereAndACancelIsRecorded) {
  std::mutex mutex;
  std::set<std::string> files;  // what the server holds
  std::atomic<bool> stall_uploads{false};
  std::atomic<int> stalled{0};
  testing::FakeHttpServer server([&](testing::FakeConnection& conn) {
    while (auto request = conn.read_request(std::chrono::seconds(60))) {
      const std::string name = request->target.substr(std::string("/dav/").size());
      if (request->method == "PUT") {
        if (stall_uploads && name.starts_with(".tarsk-upload-")) {
          ++stalled;
          conn.wait_for_disconnect(std::chrono::seconds(60));
          return;
        }
        const std::lock_guard lock(mutex);
        files.insert(name);
        conn.respond(201, "");
      } else if (request->method == "MOVE") {
        conn.respond(201, "");  // and nothing moves
      } else if (request->method == "DELETE") {
        const std::lock_guard lock(mutex);
        conn.respond(files.erase(name) != 0 ? 204 : 404, "");
      } else if (request->method == "PROPFIND" && !name.empty()) {
        const std::lock_guard lock(mutex);
        conn.respond(files.contains(name) ? 207 : 404, "");
      } else {
        conn.respond(207, "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
      }
    }
  });
  ASSERT_NO_FATAL_FAILURE(start());
  ok("save_webdav_config", {{"config",
                             {{"host", server.url("")},
                              {"username", "me"},
                              {"password", "pw"},
                              {"path", "/dav/"},
                              {"acceptInvalidCerts", false}}}});
  const std::string failed = error("webdav_backup", Json::object());
  EXPECT_THAT(failed, StartsWith("Gateway error: WebDAV upload could not be confirmed: "
                                 "tarsk-backup-"));
  EXPECT_THAT(failed, HasSubstr(" is not on the server after the move"));
  {
    const std::lock_guard lock(mutex);
    EXPECT_THAT(files, IsEmpty());
  }
  EXPECT_EQ(ok("get_webdav_sync_status")["lastSyncStatus"], "failed");
  EXPECT_EQ(ok("webdav_list_backups"), Json::array());

  // A success first, so that the cancelled run's status is its own.
  testing::run_program_sql(home_.path() / ".tarsk",
                           "UPDATE settings SET value = 'success' WHERE key = "
                           "'webdav_last_sync_status'");
  const std::string before = ok("get_webdav_sync_status")["lastSyncTime"];
  stall_uploads = true;
  testing::BridgeAnswer answer;
  std::thread backup([&] { answer = call("webdav_backup", Json::object()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stalled == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ok("cancel_webdav_operations"), Json(1));
  backup.join();
  EXPECT_EQ(answer.body, Json("Gateway error: WebDAV backup cancelled").dump());
  const Json status = ok("get_webdav_sync_status");
  EXPECT_EQ(status["lastSyncStatus"], "failed");
  EXPECT_GE(status["lastSyncTime"].get<std::string>(), before);
  EXPECT_THAT(testing::names_in(home_.path() / ".tarsk" / "backups"), IsEmpty());
}

}  // namespace
}  // namespace tarsk
