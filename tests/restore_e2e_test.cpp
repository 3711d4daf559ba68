// Restoring a local backup through the real program: the command stages
// the bundle and restarts the program, whose next start applies it before
// the database opens; and restarts killed at random moments, after which
// the data is entirely the old set or entirely the restored one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/file_store.hpp"
#include "core/pending_restore/staging.hpp"
#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using testing::DataSet;

class RestoreE2eTest : public testing::ProgramTest {
 protected:
  RestoreE2eTest() { command_timeout_ = std::chrono::minutes(2); }

  fs::path data() const { return home_.path() / ".tarsk"; }
  fs::path images() const { return home_.path() / "Documents" / "tarsk" / "images"; }

  std::vector<std::string> values(const std::string& sql) {
    return testing::program_values(data(), sql);
  }
  void write_set(int rows, const std::string& bytes) {
    ASSERT_NO_FATAL_FAILURE(testing::write_data_set(data(), images(), rows, bytes));
  }
  DataSet current() { return testing::read_data_set(data(), images()); }

  // Posts restore_backup without waiting: the program restarts right after
  // its answer.
  std::thread fire_restore(const std::string& id, std::optional<int>* status) {
    return post_in_background("restore_backup", {{"backupId", id}}, status);
  }
  bool await_restart(const std::string& old_token) {
    return ProgramTest::await_restart(old_token, "list_backups");
  }

  bool anything_staged() {
    for (const fs::path& folder : {data(), images()}) {
      for (const auto& name : testing::names_in(folder)) {
        if (name.starts_with(".pending-restore") ||
            name.find(".tarsk-restore-") != std::string::npos)
          return true;
      }
    }
    return false;
  }

  // No staging folder, temporary folder, quarantine or artifact is left
  // once the clean-up after a restore's commit, which runs when the program
  // has answered, has ended.
  void expect_nothing_staged() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (anything_staged() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const fs::path& folder : {data(), images()}) {
      for (const auto& name : testing::names_in(folder)) {
        EXPECT_FALSE(name.starts_with(".pending-restore"))
            << name
            << (name.ends_with(".json") ? ": " + testing::read_file(folder / name) : std::string());
        EXPECT_EQ(name.find(".tarsk-restore-"), std::string::npos) << name;
      }
    }
  }
};

TEST_F(RestoreE2eTest, RestoreBringsBackTheBackedUpData) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(5, "first image");
  const DataSet backed_up = current();
  const Json made = ok("create_backup", {{"format", "sqlite"}});
  write_set(9, "second image");
  ASSERT_NE(current(), backed_up);

  std::optional<int> status;
  std::thread restore = fire_restore(made["id"].get<std::string>(), &status);
  ASSERT_TRUE(await_restart(info_.token)) << run_->output();
  restore.join();
  EXPECT_EQ(status, std::optional<int>(200));  // answered before the restart
  EXPECT_TRUE(run_->wait_for("Pending restore applied before database startup")) << run_->output();
  EXPECT_EQ(current(), backed_up);
  EXPECT_EQ(testing::read_file(images() / "a.png"), "first image");
  EXPECT_EQ(values("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The restored database knows its backup; the later changes are gone
  // (the previous database's log was not replayed onto it).
  EXPECT_EQ(values("SELECT count(*) FROM messages WHERE id = 'm9'"), std::vector<std::string>{"0"});
  expect_nothing_staged();
}

TEST_F(RestoreE2eTest, KilledRestartsEndOnOneWholeDataSet) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(3000, "image 0");
  // One whole restore first, to know how long staging, restart and apply
  // take together here.
  const Json first = ok("create_backup", {{"format", "sqlite"}});
  ASSERT_TRUE(first.is_object()) << run_->output();
  const auto began = std::chrono::steady_clock::now();
  std::thread whole = fire_restore(first["id"].get<std::string>(), nullptr);
  ASSERT_TRUE(await_restart(info_.token)) << run_->output();
  whole.join();
  const auto one_restore = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> moment(0, one_restore.count() + 50);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const DataSet before = current();
    const Json made = ok("create_backup", {{"format", "sqlite"}});
    ASSERT_TRUE(made.is_object()) << run_->output();
    write_set(3001 + round, "image " + std::to_string(round + 1));
    const DataSet after = current();
    std::thread restore = fire_restore(made["id"].get<std::string>(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    run_->kill();
    restore.join();
    ASSERT_NO_FATAL_FAILURE(start());
    const DataSet now = current();
    EXPECT_TRUE(now == before || now == after)
        << now << "; before: " << before << "; after: " << after;
    EXPECT_EQ(values("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    expect_nothing_staged();
  }
}

// A staged restore that fails is set aside and the program runs on the
// previous data; one whose rollback cannot be confirmed stops start-up.
TEST_F(RestoreE2eTest, StartUpOutcomesOfAFailedRestore) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_set(4, "kept image");
  const DataSet kept = current();
  const fs::path bundle =
      ok("create_backup", {{"format", "sqlite"}})["filePath"].get<std::string>();
  ASSERT_TRUE(run_->stop());
  const auto stage = [&] {
    auto staged = core::pending_restore::stage_pending_restore(
        bundle, data(), home_.path() / "Documents" / "tarsk");
    ASSERT_TRUE(staged) << staged.error().display();
  };

  // The payload changed after staging: failed safely, quarantined.
  ASSERT_NO_FATAL_FAILURE(stage());
  testing::write_file(data() / ".pending-restore/payload/master.key", std::string(32, 'x'));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(
      run_->wait_for("Pending restore failed safely; continuing with the previous database"))
      << run_->output();
  EXPECT_TRUE(run_->wait_for("Pending restore payload no longer matches its manifest"));
  EXPECT_EQ(current(), kept);
  // Its report stays; its payload does not.
  int reports = 0;
  for (const auto& name : testing::names_in(data())) {
    EXPECT_FALSE(name.starts_with(".pending-restore.failed-")) << name;
    if (name.starts_with(".pending-restore-error-")) ++reports;
  }
  EXPECT_EQ(reports, 1);
  ASSERT_TRUE(run_->stop());

  // A journal that cannot be read: start-up stops with status 101.
  ASSERT_NO_FATAL_FAILURE(stage());
  testing::write_file(data() / ".pending-restore/apply-journal.json", "not a journal");
  run_.emplace(home_.path());
  EXPECT_EQ(run_->wait_exit(std::chrono::minutes(1)), std::optional<int>(101)) << run_->output();
  const std::string output = run_->output();
  EXPECT_NE(output.find("Pending restore could not be rolled back safely"), std::string::npos)
      << output;
  EXPECT_NE(
      output.find(
          "FATAL: pending restore failed before database startup and a safe rollback could not be "
          "confirmed: Gateway error: Pending restore failed: Validation error: Pending restore "
          "apply "
          "journal is invalid: "),
      std::string::npos)
      << output;
  EXPECT_TRUE(fs::exists(data() / ".pending-restore/apply-journal.json"));
}

}  // namespace
}  // namespace tarsk
