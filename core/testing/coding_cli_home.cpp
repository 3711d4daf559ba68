/*
 * Gives tests a private home and program folder, and helpers for ownership, ACLs and running code
 * as another user. The constructor redirects the environment and the umask, which belong to the
 * whole process, so tests sharing a process must not use two such homes at the same time.
 */
#include "core/testing/coding_cli_home.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core::testing {
namespace fs = std::filesystem;
using ::tarsk::testing::ScopedEnv;

CodingCliHome::CodingCliHome() : home_(dir_ / "home"), bin_(dir_ / "bin") {
  fs::create_directories(home_);
  fs::create_directories(bin_);
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
  for (const char* name : {"USERPROFILE", "XDG_CONFIG_HOME", "CODEX_HOME"})
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  // The test's own folder comes first, so a script added there hides a system program of the same
  // name.
  env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.string() + ":/usr/bin:/bin"));
  // With 077, newly created files get no group or other permissions unless the code sets them
  // explicitly.
  saved_umask_ = ::umask(077);
}

CodingCliHome::~CodingCliHome() { ::umask(saved_umask_); }

void CodingCliHome::add_program(const std::string& name, const std::string& script) const {
  const fs::path path = bin_ / name;
  ::tarsk::testing::write_file(path, "#!/bin/sh\n" + script + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The mode is set by chmod after writing, since the umask does not apply to chmod; 0644 would
// otherwise end up as 0600.
void CodingCliHome::write(const std::string& relative, std::string_view bytes, mode_t mode) const {
  const fs::path path = home_ / relative;
  ::tarsk::testing::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

std::string CodingCliHome::read(const std::string& relative) const {
  return ::tarsk::testing::read_file(home_ / relative);
}

bool CodingCliHome::exists(const std::string& relative) const {
  std::error_code ec;
  return fs::exists(home_ / relative, ec);
}

// A missing folder counts as holding none, but a plain file in its place does not.
bool CodingCliHome::holds_no_cli_backups() const {
  std::error_code ec;
  const fs::path folder = home_ / ".tarsk/backups";
  if (!fs::exists(folder, ec)) return true;
  return fs::is_directory(folder, ec) && fs::is_empty(folder, ec);
}

// Returns 0 for a missing file, and otherwise the permission bits without the file type.
mode_t CodingCliHome::mode(const std::string& relative) const {
  struct stat info {};
  if (::stat((home_ / relative).c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The body runs in a forked copy, so its changes to memory do not reach the test; only its status
// comes back.
int run_in_child(const std::function<int()>& body, const std::optional<ChildIdentity>& as) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int status = 0;
    // Groups and gid change before the uid, because a process that has given up root may no longer
    // change them.
    if (as && (::setgroups(as->groups.size(), as->groups.data()) != 0 ||
               ::setresgid(as->gid, as->gid, as->gid) != 0 ||
               ::setresuid(as->uid, as->uid, as->uid) != 0)) {
      status = 125;
    } else {
      try {
        status = body();
      } catch (...) {
        status = 126;
      }
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death is reported as a shell would: signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// lchown changes a link itself and not its target, so files outside the tree keep their owner.
void give_tree(const fs::path& path, uid_t uid, gid_t gid) {
  ::lchown(path.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec))
    ::lchown(it->path().c_str(), uid, gid);
}

std::string acl_of(const fs::path& path) {
  const auto result =
      ::tarsk::testing::run_command("getfacl --omit-header --absolute-names " +
                                    ::tarsk::testing::shell_quote(path.string()) + " 2>&1");
  return result.output;
}

void set_acl(const fs::path& path, const std::string& entries) {
  const auto result =
      ::tarsk::testing::run_command("setfacl --set " + ::tarsk::testing::shell_quote(entries) +
                                    " " + ::tarsk::testing::shell_quote(path.string()) + " 2>&1");
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// The parent folder is opened for passing through but not for listing, so the new owner can reach
// the home.
void CodingCliHome::give_to(uid_t uid, gid_t gid) const {
  ::chmod(home_.parent_path().c_str(), 0711);
  give_tree(home_, uid, gid);
}

// A parse error comes back as a text starting with "error: ", not as a test failure.
std::string tomllib_json(std::string_view toml) {
  ::tarsk::testing::TempDir dir;
  const fs::path file = dir / "in.toml";
  ::tarsk::testing::write_file(file, toml);
  const auto result = ::tarsk::testing::run_command(
      "python3 -c 'import json, sys, tomllib\n"
      "try:\n    print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), sort_keys=True))\n"
      "except Exception as e:\n    print(\"error: \" + str(e))' " +
      ::tarsk::testing::shell_quote(file.string()));
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarsk::core::testing
