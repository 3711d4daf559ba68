#include "core/repo/cli_config/config_file_write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/repo/cli_config/cli_tool.hpp"
#include "core/testing/coding_cli_home.hpp"
#include "tests/support/files.hpp"

namespace tarsk::core::cli_config {
namespace {

namespace fs = std::filesystem;
using testing::ChildIdentity;
using testing::CodingCliHome;
using testing::run_in_child;

constexpr gid_t kAdm = 4;
constexpr uid_t kDaemon = 1;

struct Owner {
  uid_t uid;
  gid_t gid;
};
Owner owner_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {info.st_uid, info.st_gid};
}

// What the child of a test without root answers: its error text, or "ok".
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().display(); }

// Sets an inode flag (chattr); false where the file system or the process
// may not.
bool set_inode_flag(const fs::path& path, int flag) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return set;
}
void clear_inode_flags(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}

// A file with an owning group, an ACL (whose mask is not the group's own
// bits) and an attribute of its user's comes back from a write, a setgid
// folder and a folder's default ACL notwithstanding; its backup slot
// records them, and a restore that makes the file anew gives them back.
TEST(ConfigFileWriteTest, AFileKeepsItsOwnerGroupAclAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owning group needs root";
  CodingCliHome home;
  const fs::path folder = home / ".codex";
  const fs::path file = folder / "config.toml";
  home.write(".codex/config.toml", "model = 'x'\n", 0640);
  ASSERT_EQ(::chown(file.c_str(), 0, kAdm), 0);
  testing::set_acl(file, "user::rw-,user:daemon:r--,group::---,group:adm:rw-,mask::rw-,other::---");
  ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "dotfiles", 8, 0), 0);
  // The folder hands its own group and a default ACL to new files.
  ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02755), 0);
  testing::set_acl(folder,
                   "user::rwx,group::r-x,other::r-x,default:user::rwx,default:user:daemon:rwx,"
                   "default:group::r-x,default:other::r-x");
  const std::string acl = testing::acl_of(file);
  const auto attributes = *read_file_attributes(file);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->mode, 0660u);  // the mask shows as the group's bits

  ASSERT_TRUE(write_file_atomic(file, "model = 'y'\n"));
  EXPECT_EQ(home.read(".codex/config.toml"), "model = 'y'\n");
  EXPECT_EQ(testing::acl_of(file), acl);
  EXPECT_EQ(*read_file_attributes(file), attributes);

  // A file without an ACL gets none from the folder's default one.
  home.write(".codex/auth.json", "{}", 0600);
  const fs::path auth = folder / "auth.json";
  ASSERT_EQ(::chown(auth.c_str(), 0, 0), 0);
  const auto plain = *read_file_attributes(auth);
  ASSERT_TRUE(write_file_atomic(auth, "{\"a\": 1}"));
  EXPECT_EQ(*read_file_attributes(auth), plain);

  // Recorded in the slot, given back to a file made anew.
  ASSERT_TRUE(
      backup_cli_config_file(file, CliTool::Codex, home.read(".codex/config.toml"), *attributes));
  fs::remove(file);
  const auto slot = read_cli_backup_slot(CliTool::Codex, "config.toml");
  ASSERT_TRUE(slot && slot->attributes);
  EXPECT_EQ(*slot->attributes, *attributes);
  ASSERT_TRUE(restore_cli_backup(*slot, file));
  EXPECT_EQ(testing::acl_of(file), acl);
  EXPECT_EQ(*read_file_attributes(file), attributes);
}

// As a user without root: a file of another owner that the user may write
// (through its group) is written in place, so that it keeps its owner; the
// user's own file keeps its ACL through the rename; a file in a folder the
// user made read-only is refused by name.
TEST(ConfigFileWriteTest, WithoutRootAFileKeepsItsOwnerOrIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the files up for another user needs root";
  CodingCliHome home;
  const ChildIdentity user{.uid = 65534, .gid = 65534, .groups = {kAdm}};
  const fs::path shared = home / ".claude/settings.json";
  const fs::path own = home / ".gemini/settings.json";
  const fs::path locked = home / ".codex/config.toml";
  home.write(".claude/settings.json", "{}", 0660);
  home.write(".gemini/settings.json", "{}", 0600);
  home.write(".codex/config.toml", "model = 'x'\n", 0644);
  home.give_to(user.uid, user.gid);
  ASSERT_EQ(::chown(shared.c_str(), 0, kAdm), 0);
  testing::set_acl(own, "user::rw-,user:daemon:r--,group::---,mask::r--,other::---");
  ASSERT_EQ(::chmod(locked.parent_path().c_str(), 0555), 0);
  const std::string own_acl = testing::acl_of(own);

  const fs::path report = home / "report";
  EXPECT_EQ(run_in_child(
                [&] {
                  std::string out = outcome(write_file_atomic(shared, "{\"a\": 1}")) + "\n";
                  out += outcome(write_file_atomic(own, "{\"b\": 2}")) + "\n";
                  out += outcome(refuse_unwritable(locked, false)) + "\n";
                  out += outcome(refuse_unwritable(home / ".codex/auth.json", true)) + "\n";
                  ::tarsk::testing::write_file(report, out);
                  return 0;
                },
                user),
            0);
  EXPECT_EQ(::tarsk::testing::read_file(report),
            "ok\nok\nGateway error: " + locked.string() + " is in a read-only folder (" +
                locked.parent_path().string() +
                "): make the folder writable for Quick Connect to change the file\n"
                "Gateway error: " +
                (home / ".codex/auth.json").string() +
                " cannot be made: " + locked.parent_path().string() + " is read-only\n");
  EXPECT_EQ(home.read(".claude/settings.json"), "{\"a\": 1}");
  EXPECT_EQ(owner_of(shared).uid, 0u);
  EXPECT_EQ(owner_of(shared).gid, kAdm);
  EXPECT_EQ(home.read(".gemini/settings.json"), "{\"b\": 2}");
  EXPECT_EQ(testing::acl_of(own), own_acl);
  ::chmod(locked.parent_path().c_str(), 0755);
}

// What cannot be changed, or is not the user's file to change, is refused
// before anything changes, naming the file and the reason.
TEST(ConfigFileWriteTest, RefusalsNameTheFileAndTheReason) {
  CodingCliHome home;
  fs::create_directories(home / ".claude");
  fs::create_symlink("loop", home / ".claude/loop");
  fs::create_symlink("/dev/null", home / ".claude/settings.json");
  fs::create_directories(home / ".cursor/settings.json");
  home.write(".codex/auth.json", "{}", 0444);
  home.write(".blocked", "a file");
  const std::string h = home.home().string();
  const struct {
    fs::path path;
    bool to_be_made;
    std::string refusal;  // empty: none
  } cases[] = {
      {home / ".claude/loop", false,
       h + "/.claude/loop cannot be followed: Too many levels of symbolic links (os error 40)"},
      {home / ".claude/settings.json", false,
       h + "/.claude/settings.json leads to /dev/null, which is not a regular file: Quick "
           "Connect changes only regular files"},
      {home / ".cursor/settings.json", false,
       h + "/.cursor/settings.json is not a regular file: Quick Connect changes only regular "
           "files"},
      {home / ".codex/auth.json", false,
       h + "/.codex/auth.json is read-only: make it writable for Quick Connect to change it"},
      {home / ".blocked/settings.json", true,
       h + "/.blocked/settings.json cannot be made: " + h + "/.blocked is not a folder"},
      {home / ".gemini/new/settings.json", true, ""},
      {home / ".gemini/missing.json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto refused = refuse_unwritable(c.path, c.to_be_made);
    EXPECT_EQ(refused ? std::string() : refused.error().message(), c.refusal);
  }

  // chattr +i and +a, where the file system and the process allow them.
  home.write(".gemini/.env", "A=1\n");
  const fs::path env = home / ".gemini/.env";
  for (const auto& [flag, words] : {std::pair{FS_IMMUTABLE_FL, "immutable (chattr +i)"},
                                    std::pair{FS_APPEND_FL, "append-only (chattr +a)"}}) {
    if (!set_inode_flag(env, flag)) {
      std::cout << "no inode flags here: " << words << " not tried\n";
      continue;
    }
    const auto refused = refuse_unwritable(env, false);
    clear_inode_flags(env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              env.string() + " is " + words + ": remove the flag for Quick Connect to change it");
  }
}

// A file mounted over its path (a container's or a sandbox's bind mount)
// cannot be replaced by a rename: it is written in place.
TEST(ConfigFileWriteTest, ABindMountedFileIsWrittenInPlace) {
  CodingCliHome home;
  home.write("outside/settings.json", "{\"mounted\": true}");
  home.write(".claude/settings.json", "{}");
  const fs::path source = home / "outside/settings.json";
  const fs::path mounted = home / ".claude/settings.json";
  const int status = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    const auto written = write_file_atomic(mounted, "{\"mounted\": \"written\"}");
    if (!written) {
      ::tarsk::testing::write_file(home / "report", written.error().display());
      return 1;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(status, 0) << ::tarsk::testing::read_file(home / "report");
  EXPECT_EQ(home.read("outside/settings.json"), "{\"mounted\": \"written\"}");
  EXPECT_EQ(home.read(".claude/settings.json"), "{}");  // outside the namespace: untouched
}

// A write lands only over what its caller read; a temporary file a stopped
// write left goes with the next write, one in use and the user's own stay.
TEST(ConfigFileWriteTest, WritesGoOnlyOverWhatWasReadAndTidyUpAfterStoppedOnes) {
  CodingCliHome home;
  home.write(".claude/settings.json", "{\"theirs\": 1}");
  const fs::path file = home / ".claude/settings.json";
  auto changed = apply_file_change({.path = file, .expected = "{}", .bytes = "{\"ours\": 1}"});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.read(".claude/settings.json"), "{\"theirs\": 1}");
  // The tool writes the file between the read and the rename.
  set_file_step_hook_for_testing([&](const fs::path& path) {
    if (path == file) ::tarsk::testing::write_file(file, "{\"theirs\": 2}");
  });
  changed =
      apply_file_change({.path = file, .expected = "{\"theirs\": 1}", .bytes = "{\"ours\": 1}"});
  set_file_step_hook_for_testing(nullptr);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.read(".claude/settings.json"), "{\"theirs\": 2}");

  // What stopped writes left beside the file (and beside the slots) goes
  // at the next command or start; a staging file in use, a folder holding
  // more and the user's own stay.
  home.write(".claude/settings.json.tmp.0123456789abcdef", "stale");
  home.write(".claude/settings.json.tmp.fedcba9876543210", "in use");
  home.write(".claude/settings.json.tmp.notes", "the user's own");
  home.write(".claude/settings.json.tmp.00000000000000aa/settings.json", "staged, with a key");
  home.write(".claude/config.json.tmp.00000000000000bb/notes", "the user's own");
  home.write(".tarsk/backups/claude_code/settings.json.mode.tmp.00000000000000cc", "0600");
  const int in_use =
      ::open((home / ".claude/settings.json.tmp.fedcba9876543210").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(in_use, LOCK_EX), 0);
  const CliConfigRecovery recovered = recover_cli_config_files(CliTool::ClaudeCode);
  ::close(in_use);
  EXPECT_EQ(recovered.temporaries, 3u);
  EXPECT_EQ(recovered.undone, 0u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home / ".claude"))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json.tmp.00000000000000bb", "settings.json",
                                            "settings.json.tmp.fedcba9876543210",
                                            "settings.json.tmp.notes"}));
  EXPECT_TRUE(home.holds_no_cli_backups());
}

}  // namespace
}  // namespace tarsk::core::cli_config
