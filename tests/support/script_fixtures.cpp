/*
 * Runs a fixture script in a scratch folder and publishes the result under a name derived from the
 * script's text, which later calls reuse.
 */
#include "tests/support/script_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::testing {

std::filesystem::path script_fixtures(std::string_view script) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(bin_dir()).parent_path() / "test-fixtures";
  const fs::path dir = root / ("fixtures-" + std::to_string(std::hash<std::string_view>()(script)));
  // The marker is created after the script's own commands, and the folder appears under this name
  // only by the rename below.
  if (fs::exists(dir / "done")) return dir;
  fs::create_directories(root);
  TempDir scratch;
  const auto made = run_command("cd " + shell_quote(scratch.path().string()) + " && " +
                                std::string(script) + "\ntouch done\n");
  if (made.exit_code != 0) {
    ADD_FAILURE() << "fixture script failed: " << made.output;
    return {};
  }
  // Copied next to the target first, because a rename cannot cross filesystems.
  const fs::path staged = root / ("staging-" + scratch.path().filename().string());
  fs::copy(scratch.path(), staged);
  std::error_code error;
  fs::rename(staged, dir, error);  // another process may have won
  // A rename onto a folder with files in it fails, so the loser drops its copy and uses the
  // winner's.
  if (error) fs::remove_all(staged);
  return dir;
}

}  // namespace tarsk::testing
