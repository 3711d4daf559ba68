/*
 * Builds a Landlock ruleset that lets a child read only what the spec and two fixed path lists
 * name. `make` creates the ruleset, then adds one rule per folder descriptor, and one per existing
 * path through `add_path_rule`, which opens the path and hands the descriptor to `add_rule`. The
 * first rule that fails ends the work with an error text. Nothing is restricted here: the returned
 * object owns the descriptor, and the rules bind a process only once it applies them to itself.
 */
#include "base/process/read_confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarsk::base::process {

namespace {

namespace fs = std::filesystem;

constexpr __u64 kReadAccess = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// What the loader maps to start a program: the libraries and their cache.
constexpr std::array<std::string_view, 6> kSystemLibraries = {
    "/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib", "/etc/ld.so.cache"};

// The ignore files a search reads in the folders above the one it starts in.
constexpr std::array<std::string_view, 4> kIgnoreFiles = {".gitignore", ".ignore", ".rgignore",
                                                          ".git/info/exclude"};

std::string landlock_errno_text(int error) { return std::strerror(error); }

int add_rule(int ruleset, int fd, __u64 access) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return errno;
  return 0;
}

// A rule for what `path` names now, when it exists: a folder gets `access`,
// a regular file reading alone (`regular_only`: nothing else, never a link).
int add_path_rule(int ruleset, const fs::path& path, __u64 access, bool regular_only) {
  // O_PATH names the file without opening it for reading, which is all a rule needs.
  const int flags = O_PATH | O_CLOEXEC | (regular_only ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return 0;  // nothing there: nothing to allow
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return regular_only ? 0 : add_rule(ruleset, fd.get(), access);
  if (!S_ISREG(info.st_mode)) return 0;
  // `access` is not used for a file: Landlock refuses a rule that gives a regular file the right
  // to list folders.
  return add_rule(ruleset, fd.get(), LANDLOCK_ACCESS_FS_READ_FILE);
}

}  // namespace

std::expected<ReadConfinement, std::string> ReadConfinement::make(const ReadConfinementSpec& spec) {
  // With the version flag this call makes no ruleset and returns the ABI number, or -1 with errno.
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return std::unexpected("Landlock is not available: " + landlock_errno_text(errno));
  landlock_ruleset_attr attr{};
  // Rights listed here are denied unless a rule grants them; rights left out, such as writing,
  // stay unrestricted.
  attr.handled_access_fs = kReadAccess;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (ruleset.get() < 0)
    return std::unexpected("Landlock refused a ruleset: " + landlock_errno_text(errno));
  auto failed = [](int error) {
    return std::unexpected("Landlock refused a rule: " + landlock_errno_text(error));
  };
  for (int folder : spec.folders)
    if (int error = add_rule(ruleset.get(), folder, kReadAccess)) return failed(error);
  if (!spec.program.empty())
    if (int error = add_path_rule(ruleset.get(), spec.program, LANDLOCK_ACCESS_FS_READ_FILE, false))
      return failed(error);
  for (std::string_view library : kSystemLibraries)
    if (int error =
            add_path_rule(ruleset.get(), fs::path(library), LANDLOCK_ACCESS_FS_READ_FILE, false))
      return failed(error);
  if (!spec.first_folder_path.empty()) {
    // Starts at the parent, as the folder itself is covered by its own rule: "/a/b/ws" visits
    // "/a/b", "/a" and "/", whose parent is itself, which ends the loop.
    for (fs::path above = spec.first_folder_path.parent_path();; above = above.parent_path()) {
      for (std::string_view name : kIgnoreFiles)
        if (int error = add_path_rule(ruleset.get(), above / name, 0, true)) return failed(error);
      if (above == above.parent_path()) break;
    }
  }
  return ReadConfinement(std::move(ruleset));
}

}  // namespace tarsk::base::process
