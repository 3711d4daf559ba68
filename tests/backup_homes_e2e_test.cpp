// Two homes that share a backup folder or a remote store, through the real
// program: each knows the backups it wrote, so that its automatic prune and
// the keep-N of its remote runs take only its own, and a home that restores
// another's bundle carries that home's history on; and remote runs that are
// reported made only when the bundle is there, and cancelled runs recorded
// as failed. rclone and s3rver are the real peers,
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

  testing::TempDir served_;
  std::unique_ptr<testing::ProxyProcess> rclone_;
};

// Home B restores a bundle of home A's while A still runs (a second
// computer set up from a backup): the bundles and local backups A's record
// named, and the restored bundle itself, are listed by B as inherited, with
// A's id, and B's keeps never touch them, nor what A wrote after that bundle;
// B's own from before the restore stay its own. A goes on pruning its own.
TEST_F(BackupHomesE2eTest, ARestoredHomeKeepsTheHistoryOfTheHomeItRestored) {
  ASSERT_NO_FATAL_FAILURE(serve_rclone());
  const testing::TempDir shared;
  const testing::TempDir home_b;
  const fs::path folder = shared.path() / "backups";
  const auto remote_owners = [&] {
    std::map<std::string, std::string> found;
    for (const Json& backup : ok("webdav_list_backups"))
      found[backup["fileName"]] = backup["owner"];
    return found;
  };
  const auto local_files = [&] {
    std::set<std::string> found;
    for (const Json& backup : ok("list_backups")) found.insert(backup["filePath"]);
    return found;
  };
  const auto next_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };

  // A: two local backups and two bundles.
  ASSERT_NO_FATAL_FAILURE(start());
  local_settings(folder, false, 10);
  ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
  for (int i = 0; i < 2; ++i) ok("create_backup", {{"format", "sqlite"}});
  const std::set<std::string> a_early = local_files();
  const std::string a1 = ok("webdav_backup");
  next_second();
  const std::string a2 = ok("webdav_backup");
  // B: one of each of its own.
  ASSERT_NO_FATAL_FAILURE(start_home(home_b.path()));
  local_settings(folder, false, 10);
  ok("save_webdav_config", {{"config", webdav_target(rclone_host())}});
  ok("create_backup", {{"format", "sqlite"}});
  const std::set<std::string> b_own = local_files();
  next_second();
  const std::string b0 = ok("webdav_backup");
  // A goes on after its bundle a2.
  ASSERT_NO_FATAL_FAILURE(start_home(home_.path()));
  next_second();
  const std::string a3 = ok("webdav_backup");
  const std::string a_late = ok("create_backup", {{"format", "sqlite"}})["filePath"];

  ASSERT_NO_FATAL_FAILURE(start_home(home_b.path()));
  std::thread restore = post_in_background("webdav_restore", {{"fileName", a2}});
  ASSERT_TRUE(await_restart(info_.token, "list_backups")) << run_->output();
  restore.join();
  // The "before restore" backup is written once the program answers.
  ASSERT_TRUE(
      run_->wait_for("Kept the data a restore replaced as a backup", std::chrono::minutes(2)))
      << run_->output();
  EXPECT_EQ(remote_owners(),
            (std::map<std::string, std::string>{
                {a1, "inherited"}, {a2, "inherited"}, {b0, "this"}, {a3, "other"}}));
  const std::set<std::string> listed = local_files();
  for (const std::string& file : a_early) EXPECT_TRUE(listed.contains(file)) << file;
  for (const std::string& file : b_own) EXPECT_TRUE(listed.contains(file)) << file;
  EXPECT_FALSE(listed.contains(a_late));
  EXPECT_EQ(listed.size(), a_early.size() + b_own.size() + 1);
  const auto local_owners = [&] {
    std::map<std::string, std::string> found;
    for (const Json& backup : ok("list_backups")) found[backup["filePath"]] = backup["owner"];
    return found;
  };
  for (const auto& [file, owner] : local_owners())
    EXPECT_EQ(owner, a_early.contains(file) ? "inherited" : "this") << file;

  // B's keep of two: its newest two, never what it inherited nor A's a3.
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '2')");
  next_second();
  const std::string b1 = ok("webdav_backup");
  EXPECT_EQ(remote_owners(),
            (std::map<std::string, std::string>{
                {b1, "this"}, {b0, "this"}, {a1, "inherited"}, {a2, "inherited"}, {a3, "other"}}));

  // Every local backup an hour old and more, so that the schedule runs at
  // once; its keep of two counts B's own only.
  ASSERT_TRUE(run_->stop());
  ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(
      home_b.path() / ".tarsk",
      "UPDATE backup_manifests SET created_at = datetime('2020-01-01', '+' || rowid || ' "
      "minutes')"));
  ASSERT_NO_FATAL_FAILURE(start_home(home_b.path()));
  local_settings(folder, true, 2);
  ASSERT_TRUE(run_->wait_for("Auto-backup created successfully", std::chrono::seconds(60)))
      << run_->output();
  const auto own_count = [&] {
    std::size_t own = 0;
    for (const auto& [file, owner] : local_owners()) own += owner == "this" ? 1 : 0;
    return own;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (own_count() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(own_count(), 2u);
  EXPECT_THAT(local_files(), SizeIs(2 + a_early.size()));
  for (const std::string& file : a_early) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(a_late)) << a_late;
  ASSERT_TRUE(run_->stop());

  // A lists its own as its own, and B's as another's; its keep of two
  // prunes its own as before.
  ASSERT_NO_FATAL_FAILURE(start_home(home_.path()));
  EXPECT_EQ(remote_owners(),
            (std::map<std::string, std::string>{
                {b1, "other"}, {b0, "other"}, {a1, "this"}, {a2, "this"}, {a3, "this"}}));
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('webdav_max_remote_backups', '2')");
  next_second();
  const std::string a4 = ok("webdav_backup");
  EXPECT_EQ(remote_owners(), (std::map<std::string, std::string>{
                                 {b1, "other"}, {b0, "other"}, {a3, "this"}, {a4, "this"}}));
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
