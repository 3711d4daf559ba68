#pragma once

// A temporary home folder for the coding-CLI and Codex tests: HOME points
// at it; USERPROFILE, XDG_CONFIG_HOME and CODEX_HOME are unset; PATH is a
// folder of fake programs followed by /usr/bin and /bin; the file-creation
// mask is the program's own (077). Everything is put back at the end.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::testing {

class CodingCliHome {
 public:
  CodingCliHome();
  ~CodingCliHome();
  CodingCliHome(const CodingCliHome&) = delete;
  CodingCliHome& operator=(const CodingCliHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path operator/(const std::string& relative) const { return home_ / relative; }
  // An executable `name` in the fake-program folder running the shell script.
  void add_program(const std::string& name, const std::string& script) const;
  // Writes a file below the home (folders created) with the given mode.
  void write(const std::string& relative, std::string_view bytes, mode_t mode = 0600) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Whether the Quick Connect backups leave nothing of their own: no
  // backups folder, or one that holds nothing (local backups share it).
  bool holds_no_cli_backups() const;
  mode_t mode(const std::string& relative) const;
  // Gives the home and everything in it to another user, whose processes
  // may then pass through the folder that holds it.
  void give_to(uid_t uid, gid_t gid) const;

 private:
  ::tarsk::testing::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path bin_;
  std::vector<std::unique_ptr<::tarsk::testing::ScopedEnv>> env_;
  mode_t saved_umask_;
};

// Who a child of `run_in_child` runs as: a user without root's rights.
struct ChildIdentity {
  uid_t uid = 65534;  // nobody
  gid_t gid = 65534;  // nogroup
  std::vector<gid_t> groups;
};
// Runs `body` in a child process, as `as` when given, and answers its exit
// status (what `body` answers), or 128 plus the signal that ended it.
int run_in_child(const std::function<int()>& body, const std::optional<ChildIdentity>& as = {});
// Gives `path` and everything below it to `uid` and `gid`.
void give_tree(const std::filesystem::path& path, uid_t uid, gid_t gid);

// A file's ACL entries as getfacl prints them (no comment lines), and
// setfacl's `--set` of `entries` on it.
std::string acl_of(const std::filesystem::path& path);
void set_acl(const std::filesystem::path& path, const std::string& entries);

// Python's tomllib reading of a TOML text, as JSON with sorted keys
// (`json.dumps(..., sort_keys=True)`), or "error: ..." when it refuses it.
std::string tomllib_json(std::string_view toml);

}  // namespace tarsk::core::testing
