// S3 backups through the real program against s3rver behind a signature
// check that recomputes every request's SigV4 signature with botocore: the
// target saved (its keys only sealed), checked (a wrong secret refused),
// backed up into a prefix of more than 1,000 objects (so retention reads a
// second page), listed, restored through the restart and deleted; the
// status rows; and the start-up scheduler's first delay counted from the
// last run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/time.hpp"
#include "core/backup/backup_bundle.hpp"
#include "core/backup/home_identity.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class S3E2eTest : public testing::ProgramTest {
 protected:
  S3E2eTest() { command_timeout_ = std::chrono::minutes(2); }

  void SetUp() override {
    ASSERT_FALSE(testing::s3rver_program().empty()) << "s3rver is not installed (scripts/setup)";
    s3rver_ = testing::S3rverPeer::start({store_.path(), "tarsk-backups"});
    ASSERT_NE(s3rver_, nullptr);
  }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }
  Json target(const std::string& secret = "S3RVER") const {
    return testing::s3rver_target(s3rver_->endpoint(), secret);
  }

  // Objects put with boto3 straight into s3rver.
  void put_objects(const std::string& arguments) {
    const auto done = testing::run_command(
        "python3 " + testing::shell_quote(testing::source_dir() + "/tests/s3/put_objects.py") +
        " " + testing::shell_quote(s3rver_->server_endpoint()) + " tarsk-backups " + arguments);
    ASSERT_EQ(done.exit_code, 0) << done.output;
  }

  std::vector<std::string> values(const std::string& sql) {
    return testing::program_values(data(), sql);
  }
  void run_sql(const std::string& sql) {
    ASSERT_NO_FATAL_FAILURE(testing::run_program_sql(data(), sql));
  }
  void write_set(int rows, const std::string& bytes) {
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(), images(), rows, bytes));
  }
  std::string messages() { return values("SELECT count(*) FROM messages").at(0); }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const Json& backup : ok("s3_list_backups")) names.push_back(backup["fileName"]);
    return names;
  }

  testing::TempDir store_;
  std::unique_ptr<testing::S3rverPeer> s3rver_;
};

TEST_F(S3E2eTest, SaveCheckBackUpListRestoreAndDelete) {
  const std::string host = core::local_hostname();
  const std::string oldest = "tarsk-backup-20200101_000000." + host + ".zip";
  const std::string older = "tarsk-backup-20200102_000000." + host + ".zip";
  const std::string other = "tarsk-backup-20190101_000000.other-computer.zip";
  ASSERT_NO_FATAL_FAILURE(start());
  // This home's two bundles carry its owner markers; the other computer's
  // is another home's. 1,000 objects sort between the markers and the
  // bundles, so the bundles come on page 2.
  const std::string home = core::load_or_create_home_id(data()).value();
  ASSERT_NO_FATAL_FAILURE(put_objects("--filler tarsk/a-filler- 1000 tarsk/" + oldest + " tarsk/" +
                                      older + " tarsk/" + other + " elsewhere/" + oldest +
                                      " tarsk/" + core::earlier_owner_marker(home, oldest) +
                                      " tarsk/" + core::earlier_owner_marker(home, older)));

  EXPECT_EQ(ok("s3_list_backups"), Json::array());  // no bucket saved: no request
  EXPECT_EQ(ok("save_s3_config", {{"config", target()}}), Json());
  EXPECT_EQ(ok("get_s3_config"), target());
  EXPECT_EQ(ok("s3_check_connection", {{"config", target()}}), Json(true));

  const auto refused_before = s3rver_->counts();
  ASSERT_TRUE(refused_before);
  const std::string refused = error("s3_check_connection", {{"config", target("wrong")}});
  EXPECT_EQ(refused, "Gateway error: S3 HeadBucket failed: HTTP 403 Forbidden");
  EXPECT_EQ(s3rver_->counts()->refused, refused_before->refused + 1);

  run_sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_max_remote_backups', '2')");
  write_set(5, "backed-up image");
  const std::string file = ok("s3_backup");
  EXPECT_EQ(core::hostname_from_backup_name(file), host);
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "success");
  EXPECT_TRUE(testing::names_in(data() / "backups").empty());
  // This home keeps two: the oldest went; the other computer's and the one
  // outside the prefix stay.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{file, older, other}));
  const Json listed = ok("s3_list_backups");
  EXPECT_EQ(listed[0]["hostname"], host);
  EXPECT_GT(listed[0]["size"].get<std::int64_t>(), 1000);
  EXPECT_TRUE(listed[0]["lastModified"].get<std::string>().ends_with("Z")) << listed.dump();

  EXPECT_EQ(error("s3_restore", {{"fileName", "../" + file}}),
            "Validation error: Invalid backup file name: ../" + file);
  write_set(9, "later image");
  ASSERT_EQ(messages(), "9");
  // The restore answers once it is staged, and the program restarts.
  std::optional<int> status;
  std::thread restore = post_in_background("s3_restore", {{"fileName", file}}, &status);
  ASSERT_TRUE(await_restart(info_.token, "get_s3_sync_status")) << run_->output();
  restore.join();
  EXPECT_EQ(status, std::optional<int>(200));
  EXPECT_TRUE(run_->wait_for("Pending restore applied before database startup")) << run_->output();
  EXPECT_EQ(messages(), "5");
  EXPECT_EQ(testing::read_file(images() / "a.png"), "backed-up image");
  EXPECT_EQ(values("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Of the download nothing stays; the home the restore replaced is kept as
  // a local backup, and listed.
  ASSERT_TRUE(run_->wait_for("Kept the data a restore replaced as a backup")) << run_->output();
  const auto kept = testing::names_in(data() / "backups");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("tarsk-backup-before-restore-")) << kept[0];
  EXPECT_EQ(ok("list_backups").size(), 1u);

  EXPECT_EQ(ok("s3_delete_backup", {{"fileName", file}}), Json());
  EXPECT_EQ(listed_names(), (std::vector<std::string>{older, other}));
  EXPECT_EQ(ok("restart_s3_sync"), Json());
  const auto counts = s3rver_->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->refused, refused_before->refused + 1);
  EXPECT_GT(counts->passed, 5);
  expect_secret_nowhere("S3RVER");
}

TEST_F(S3E2eTest, DefaultCredentialsComeFromTheProgramsEnvironment) {
  ASSERT_NO_FATAL_FAILURE(start({{"AWS_ACCESS_KEY_ID", "S3RVER"},
                                 {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}}));
  Json chain = target("");
  chain["useDefaultCredentials"] = true;
  chain["accessKeyId"] = "";
  EXPECT_EQ(ok("s3_check_connection", {{"config", chain}}), Json(true));
  EXPECT_EQ(ok("save_s3_config", {{"config", chain}}), Json());
  EXPECT_TRUE(ok("s3_backup").get<std::string>().starts_with("tarsk-backup-"));
  EXPECT_EQ(listed_names().size(), 1u);
}

TEST_F(S3E2eTest, StartUpSchedulesTheFirstRunFromTheLastOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(ok("save_s3_config", {{"config", target()}}), Json());
  ASSERT_TRUE(run_->stop());
  const std::string twenty_minutes_ago =
      base::time::format_rfc3339_utc((base::time::now_unix_seconds() - 20 * 60) * 1'000'000'000LL);
  const auto schedule = [&](int interval_minutes) {
    run_sql(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('s3_sync_enabled', 'true'), "
        "('s3_sync_interval_minutes', '" +
        std::to_string(interval_minutes) +
        "'), "
        "('s3_last_sync_time', '" +
        twenty_minutes_ago + "')");
  };

  // 60 minutes, the last run 20 minutes ago: the first run is 40 minutes out.
  schedule(60);
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(listed_names(), std::vector<std::string>());
  ASSERT_TRUE(run_->stop());

  // 20 minutes, the last run 20 minutes ago: it runs at once.
  schedule(20);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(run_->wait_for("S3 auto-sync completed: tarsk-backup-", std::chrono::seconds(60)))
      << run_->output();
  EXPECT_EQ(listed_names().size(), 1u);
  EXPECT_EQ(ok("get_s3_sync_status")["lastSyncStatus"], "success");
}

}  // namespace
}  // namespace tarsk
