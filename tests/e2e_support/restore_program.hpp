#pragma once

// The fixture of the restore tests: the real program with its home, backup
// and documents folders, the data set of data_set.hpp, backups registered by
// hand, and restores carried out through the program's restart.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_support/data_set.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/proxy_process.hpp"

namespace tarsk::testing {

class RestoreProgramTest : public ProgramTest {
 protected:
  RestoreProgramTest();

  std::filesystem::path data() const { return home_.path() / ".tarsk"; }
  std::filesystem::path backups() const { return data() / "backups"; }
  std::filesystem::path documents() const { return home_.path() / "Documents" / "tarsk"; }
  std::filesystem::path images() const { return documents() / "images"; }

  std::vector<std::string> values(const std::string& sql);
  void run_sql(const std::string& sql);
  void write_set(int rows, const std::string& bytes);
  DataSet current();

  // A row of backup_manifests for a file made by hand: its size and digest
  // as a backup's row records them.
  std::string register_file(const std::string& id, const std::filesystem::path& file);
  // A copy of the program's database as it is now, made by SQLite.
  std::filesystem::path copy_of_database(const std::string& name);

  // Whether anything of a staged restore is in the home folder.
  bool staged_anything();
  // The program restarted by hand, as a user would after a refusal.
  void restart_by_hand();
  // Runs a restore that the program carries out: the restart after the
  // command's answer, the apply at the next start, and the backup of the
  // home it replaced.
  void restore_through_restart(const std::string& command, const nlohmann::ordered_json& args,
                               const std::string& ready_command = "list_backups");
  // Waits for the backup of the home the last restore replaced, which the
  // program writes once it answers (nothing when it replaced none).
  void await_replaced_home();
  // The ids of the listed backups, but those a restore made of the home it
  // replaced.
  std::vector<std::string> listed_ids();
  // The listed backups a restore made of the home it replaced.
  std::vector<nlohmann::ordered_json> replaced_homes();
  // `rclone serve webdav` of `served` (user "me", password "pw"); null,
  // which fails the test, when rclone is missing or does not start.
  std::unique_ptr<ProxyProcess> serve_webdav(const std::filesystem::path& served);
  // Makes the WebDAV target the backup folder "/backups/" of an `rclone
  // serve webdav` on that port (user "me", password "pw").
  void use_rclone_target(int port);
};

}  // namespace tarsk::testing
