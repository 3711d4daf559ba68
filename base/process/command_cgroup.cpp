/*
 * Gives each command a cgroup folder beneath one folder per process, and ends such folders by
 * killing, waiting and removing. The first request finds the process's own cgroup through /proc
 * and makes the instance folder; the outcome, a folder or a reason, is kept in one mutex-guarded
 * object that later calls read. Command cgroups are then numbered folders inside it, ended by
 * their owner or its destructor. The sweep for leftovers works from folder names alone and uses
 * the same ending routine.
 */
#include "base/process/command_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace tarsk::base::process {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tarsk::base::process";
constexpr std::string_view kInstancePrefix = "tarsk-commands-";

std::string cgroup_errno_text(int error) { return std::strerror(error); }

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Field 22 of /proc/PID/stat (the start, in clock ticks since boot).
std::optional<unsigned long long> process_start(const std::string& pid) {
  const auto stat = read_small_file("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one. Skipping ") " makes the first word read field 3, which is where the
  // loop starts.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) {
      unsigned long long start = 0;
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
      if (error == std::errc() && end == field.data() + field.size()) return start;
    }
  return std::nullopt;
}

// A mountinfo field with its octal escapes ("\040" for a space) taken.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The last of three digits sits at i + 3, so that index must exist. In "a\040b" the backslash
    // is at 1, the digits "040" give 32, a space, and the loop goes on at 'b'. A backslash without
    // three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      int value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + 3, value, 8);
      if (error == std::errc() && end == digits.data() + 3) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The program's own cgroup folder: its cgroup v2 path beneath the mount.
std::expected<fs::path, std::string> own_cgroup_folder() {
  const auto groups = read_small_file("/proc/self/cgroup");
  if (!groups) return std::unexpected("/proc/self/cgroup cannot be read");
  std::optional<std::string> path;
  std::istringstream lines(*groups);
  // The line "0::/user.slice/app" gives "/user.slice/app"; cgroup v1 lines start with another
  // hierarchy number.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) path = line.substr(3);
  if (!path) return std::unexpected("the program is in no cgroup v2 hierarchy");
  const auto mounts = read_small_file("/proc/self/mountinfo");
  if (!mounts) return std::unexpected("/proc/self/mountinfo cannot be read");
  std::istringstream mount_lines(*mounts);
  for (std::string line; std::getline(mount_lines, line);) {
    // The number of optional fields before the dash varies, so the file system type is found by
    // the separator and not by counting.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    root = unescape(root);
    if (!path->starts_with(root)) continue;
    // The mount may show only part of the hierarchy: with root "/a" and mount point "/mnt", the
    // path "/a/b" becomes "/mnt/b". The leading slash must go through relative_path, since joining
    // an absolute path would replace the mount point.
    std::string below = path->substr(root == "/" ? 0 : root.size());
    return fs::path(unescape(point)) / fs::path(below).relative_path();
  }
  return std::unexpected("cgroup v2 is not mounted");
}

// The mutex guards all but the counter, which is atomic because it is raised without the lock.
// Once decided is set the folder is not tried again, so a failure keeps its reason and later
// callers get none at once.
struct Instance {
  std::mutex mutex;
  bool decided = false;
  std::optional<fs::path> folder;
  std::string reason;
  std::atomic<std::uint64_t> next{1};
};

Instance& instance() {
  // Never deleted, so the exit handler can still lock its mutex whatever has been destroyed by
  // then.
  static Instance* one = new Instance();  // lives until the process ends
  return *one;
}

// Makes the instance's folder on first use; the folder, or none.
std::optional<fs::path> instance_folder(std::string* why = nullptr) {
  Instance& it = instance();
  std::lock_guard lock(it.mutex);
  if (!it.decided) {
    it.decided = true;
    auto made = [&]() -> std::expected<fs::path, std::string> {
      auto own = own_cgroup_folder();
      if (!own) return std::unexpected(own.error());
      const auto start = process_start(std::to_string(::getpid()));
      if (!start) return std::unexpected("/proc/self/stat cannot be read");
      const fs::path folder = *own / (std::string(kInstancePrefix) + std::to_string(::getpid()) +
                                      "-" + std::to_string(*start));
      // The name holds this process's pid and start time, so a folder already there is taken as
      // its own.
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("cannot make " + folder.string() + ": " + cgroup_errno_text(errno));
      // The kernel fills a new cgroup with its control files, so the made folder itself shows
      // whether cgroup.kill exists and can be written.
      if (::access((folder / "cgroup.kill").c_str(), W_OK) != 0) {
        // Kept before the rmdir, which may overwrite errno.
        const int error = errno;
        ::rmdir(folder.c_str());
        return std::unexpected("the kernel's cgroups have no cgroup.kill to write (" +
                               cgroup_errno_text(error) + ")");
      }
      return folder;
    }();
    if (made) {
      it.folder = *made;
      // Removed at exit once its commands' cgroups are (a program that is
      // killed leaves it to the next start's sweep).
      std::atexit([] {
        // The handler takes no captures, as atexit wants a plain function, so it reaches the
        // folder through the shared object. The rmdir fails while a command cgroup is still
        // inside.
        Instance& own = instance();
        std::lock_guard guard(own.mutex);
        if (own.folder) ::rmdir(own.folder->c_str());
      });
      log::info(kLogTarget, "Commands run in cgroups of their own beneath {}", made->string());
    } else {
      it.reason = made.error();
      log::info(kLogTarget,
                "Commands run without cgroups of their own ({}); the program is the subreaper "
                "of what their keepers leave",
                it.reason);
    }
  }
  if (why != nullptr) *why = it.reason;
  return it.folder;
}

bool populated(const fs::path& folder) {
  const auto events = read_small_file(folder / "cgroup.events");
  if (!events) return false;  // gone
  // The kernel's flag also covers the cgroups nested below, so it reads 1 while a process lives
  // anywhere in the tree.
  return events->find("populated 1") != std::string::npos;
}

// The cgroup folders beneath `folder`, deepest first.
void remove_folders_beneath(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<fs::path> below;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Control files are skipped: rmdir takes a cgroup away with them in place, and only nested
    // cgroups block it.
    if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
    below.push_back(folder / std::string(name));
  }
  ::closedir(listing);
  for (const auto& inner : below) {
    remove_folders_beneath(inner);
    ::rmdir(inner.c_str());
  }
}

}  // namespace

bool end_cgroup_folder(const fs::path& folder, std::chrono::milliseconds wait) {
  {
    UniqueFd kill(::open((folder / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    // A folder that is already gone counts as ended, so ending the same one twice gives true both
    // times.
    if (kill.get() < 0) return errno == ENOENT && !fs::exists(folder);
    if (::write(kill.get(), "1", 1) != 1)
      log::warn(kLogTarget, "Could not kill the processes of {}: {}", folder.string(),
                cgroup_errno_text(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The write to cgroup.kill does not wait for the processes to exit, and rmdir refuses a cgroup
  // that still holds live ones, hence the polling before removal.
  while (populated(folder) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  remove_folders_beneath(folder);
  if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return true;
  log::warn(kLogTarget, "Could not remove {}: {}", folder.string(), cgroup_errno_text(errno));
  return false;
}

std::shared_ptr<CommandCgroup> CommandCgroup::create() {
  const auto folder = instance_folder();
  if (!folder) return nullptr;
  // The counter makes names unique within the process: command-1, command-2 and so on, also when
  // threads ask at once.
  const fs::path path = *folder / ("command-" + std::to_string(instance().next++));
  if (::mkdir(path.c_str(), 0755) != 0) {
    log::warn(kLogTarget, "Could not make {}: {}", path.string(), cgroup_errno_text(errno));
    return nullptr;
  }
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd procs(opened.get() < 0 ? -1
                                  : ::openat(opened.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (procs.get() < 0) {
    log::warn(kLogTarget, "Could not open {}: {}", path.string(), cgroup_errno_text(errno));
    ::rmdir(path.c_str());
    return nullptr;
  }
  // The constructor is private, out of reach of make_shared.
  return std::shared_ptr<CommandCgroup>(
      new CommandCgroup(path, std::move(opened), std::move(procs)));
}

CommandCgroup::~CommandCgroup() {
  if (!ended_) end();
}

bool CommandCgroup::end(std::chrono::milliseconds wait) {
  // Only success is recorded, so after a failed removal the destructor tries once more.
  ended_ = end_cgroup_folder(path_, wait);
  return ended_;
}

std::expected<fs::path, std::string> command_cgroups() {
  std::string why;
  if (auto folder = instance_folder(&why)) return *folder;
  return std::unexpected(why);
}

void give_up_command_cgroups(const std::string& reason) {
  Instance& it = instance();
  std::lock_guard lock(it.mutex);
  // With no folder the first reason stands and nothing is logged again.
  if (!it.folder) return;
  log::warn(kLogTarget,
            "Commands run without cgroups of their own from now on ({}); the program is the "
            "subreaper of what their keepers leave",
            reason);
  ::rmdir(it.folder->c_str());
  // decided stays true, so instance_folder does not make the folder anew and create returns null
  // from here on. Cgroups already handed out keep their own paths and descriptors.
  it.folder.reset();
  it.reason = reason;
}

std::size_t end_leftover_command_cgroups() {
  auto own = own_cgroup_folder();
  if (!own) return 0;
  DIR* listing = ::opendir(own->c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR && name.starts_with(kInstancePrefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  std::size_t ended = 0;
  for (const std::string& name : names) {
    // "tarsk-commands-{pid}-{start}": an instance whose process still runs
    // (that pid, started then) is left alone.
    const std::string_view rest = std::string_view(name).substr(kInstancePrefix.size());
    // "tarsk-commands-1234-98765" leaves "1234-98765", split into pid 1234 and start 98765. Names
    // that do not parse this way are passed over.
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const std::string pid(rest.substr(0, dash));
    unsigned long long start = 0;
    const std::string_view start_text = rest.substr(dash + 1);
    const auto [end, error] =
        std::from_chars(start_text.data(), start_text.data() + start_text.size(), start);
    if (error != std::errc() || end != start_text.data() + start_text.size()) continue;
    // A pid with no process gives nullopt, which equals no number, and a reused pid has another
    // start time; both fall through to the clean-up.
    if (process_start(pid) == start) continue;
    const fs::path folder = *own / name;
    DIR* commands = ::opendir(folder.c_str());
    if (commands == nullptr) continue;
    std::vector<fs::path> left;
    while (const dirent* entry = ::readdir(commands)) {
      const std::string_view command = entry->d_name;
      if (entry->d_type == DT_DIR && command.starts_with("command-"))
        left.push_back(folder / std::string(command));
    }
    ::closedir(commands);
    for (const auto& command : left) {
      // Read before the kill, since afterwards the cgroup is empty either way. Folders that held
      // no process are removed too but not counted.
      const bool held = populated(command);
      if (end_cgroup_folder(command, std::chrono::seconds(2)) && held) ++ended;
    }
    ::rmdir(folder.c_str());
  }
  if (ended > 0)
    log::info(kLogTarget, "Ended what {} command(s) of an earlier run had left running", ended);
  return ended;
}

}  // namespace tarsk::base::process
