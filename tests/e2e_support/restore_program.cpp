/*
 * Gives restore tests their steps: filling and reading the data set, registering backup files,
 * restoring through a restart and listing the backups. Database work goes through the helpers that
 * take a data folder, and commands go through the fixture's bridge. A restore is posted in the
 * background, then the new bridge is awaited, then the log lines that report the data as applied
 * and the replaced data as kept.
 */
#include "tests/e2e_support/restore_program.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/file_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

// Replaces the fixture's 30 s limit. It also bounds the ready command that `await_restart` sends
// to the new program.
RestoreProgramTest::RestoreProgramTest() { command_timeout_ = std::chrono::minutes(2); }

std::vector<std::string> RestoreProgramTest::values(const std::string& sql) {
  return program_values(data(), sql);
}

void RestoreProgramTest::run_sql(const std::string& sql) {
  ASSERT_NO_FATAL_FAILURE(run_program_sql(data(), sql));
}

void RestoreProgramTest::write_set(int rows, const std::string& bytes) {
  ASSERT_NO_FATAL_FAILURE(write_data_set(data(), images(), rows, bytes));
}

DataSet RestoreProgramTest::current() { return read_data_set(data(), images()); }

std::string RestoreProgramTest::register_file(const std::string& id,
                                              const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  // Checksum and size describe the bytes read just now, so a file changed afterwards no longer
  // matches its row. `id` and the path are pasted in and must not contain single quotes.
  run_sql(
      "INSERT INTO backup_manifests (id, version, checksum, source_app_version, file_path, "
      "file_size) VALUES ('" +
      id + "', 'sqlite', '" + core::sha256_hex(bytes) + "', '0.0.1', '" + file.string() + "', " +
      std::to_string(bytes.size()) + ")");
  return id;
}

std::filesystem::path RestoreProgramTest::copy_of_database(const std::string& name) {
  const std::filesystem::path copy = home_.path() / name;
  // VACUUM INTO writes a consistent copy even while the program has the database open. It refuses
  // a target that exists and is not empty, so each copy in a test needs its own name.
  run_sql("VACUUM INTO '" + copy.string() + "'");
  return copy;
}

bool RestoreProgramTest::staged_anything() {
  for (const auto& name : names_in(data()))
    if (name.starts_with(".pending-restore")) return true;
  return false;
}

void RestoreProgramTest::restart_by_hand() {
  // Checks that an exit status came at all, not its value: an optional holding 0 counts as true.
  ASSERT_TRUE(run_->stop());
  ASSERT_NO_FATAL_FAILURE(start());
  ok("list_backups");  // set-up has ended
}

void RestoreProgramTest::restore_through_restart(const std::string& command,
                                                 const nlohmann::ordered_json& args,
                                                 const std::string& ready_command) {
  std::thread restore = post_in_background(command, args);
  ASSERT_TRUE(await_restart(info_.token, ready_command)) << run_->output();
  restore.join();
  // Waits instead of looking once, because the output arrives through the reader thread and may
  // lag behind the bridge's answer.
  ASSERT_TRUE(run_->wait_for("Pending restore applied before database startup")) << run_->output();
  ASSERT_NO_FATAL_FAILURE(await_replaced_home());
}

void RestoreProgramTest::await_replaced_home() {
  const nlohmann::ordered_json outcome = ok("get_restore_outcome");
  const auto& id = outcome["beforeRestoreBackupId"];
  // Without an id there is no kept backup to wait for.
  if (!id.is_string()) return;
  // The id ties the wait to this restore; the search covers the whole output, so a line logged
  // earlier is found at once.
  ASSERT_TRUE(run_->wait_for(
      "Kept the data a restore replaced as a backup backup_id=\"" + id.get<std::string>() + "\"",
      std::chrono::minutes(2)))
      << run_->output();
}

namespace {

// Judged by file name alone, so `tarsk-backup-before-restore-1.zip` counts in any folder, and an
// entry whose path is not a string does not.
bool is_replaced_home(const nlohmann::ordered_json& backup) {
  const auto& file = backup["filePath"];
  return file.is_string() && std::filesystem::path(file.get<std::string>())
                                 .filename()
                                 .string()
                                 .starts_with("tarsk-backup-before-restore-");
}

}  // namespace

// Leaves out the backups that restores make themselves, so that a test can compare ids without
// counting its restores.
std::vector<std::string> RestoreProgramTest::listed_ids() {
  std::vector<std::string> ids;
  for (const nlohmann::ordered_json& backup : ok("list_backups"))
    if (!is_replaced_home(backup)) ids.push_back(backup["id"]);
  return ids;
}

std::vector<nlohmann::ordered_json> RestoreProgramTest::replaced_homes() {
  std::vector<nlohmann::ordered_json> found;
  for (const nlohmann::ordered_json& backup : ok("list_backups"))
    if (is_replaced_home(backup)) found.push_back(backup);
  return found;
}

std::unique_ptr<ProxyProcess> RestoreProgramTest::serve_webdav(
    const std::filesystem::path& served) {
  // A missing rclone fails the test rather than skipping it; callers still have to check for null
  // before using the result.
  if (rclone_program().empty()) {
    ADD_FAILURE() << "rclone is not installed (scripts/setup)";
    return nullptr;
  }
  auto rclone = ProxyProcess::start_rclone_webdav(rclone_program(), {served, "me", "pw", {}, {}});
  if (rclone == nullptr) ADD_FAILURE() << "rclone serve webdav did not start";
  return rclone;
}

void RestoreProgramTest::use_rclone_target(int port) {
  ok("save_webdav_config", {{"config",
                             {{"host", "http://127.0.0.1:" + std::to_string(port)},
                              {"username", "me"},
                              {"password", "pw"},
                              {"path", "/backups/"},
                              {"acceptInvalidCerts", false}}}});
}

}  // namespace tarsk::testing
