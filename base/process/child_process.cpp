#include "base/process/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/process/command_cgroup.hpp"
#include "base/process/landlock_restrict.hpp"
#include "base/process/process_keeper.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace tarsk::base::process {
namespace {

constexpr std::string_view kChildProcessLogTarget = "tarsk::base::process";
// The descriptors on which a keeper gets the pipe for start failures, the
// ruleset of its command's reads and the pipe for its report at the end.
constexpr int kKeeperErrorFd = 3;
constexpr int kKeeperReadOnlyFd = 4;
constexpr int kKeeperReportFd = 5;
// How long a keeper is given to end its command's tree after its end
// signal (its own walk gives up after about two seconds).
constexpr std::chrono::milliseconds kKeeperEndWait{3000};

// Set once at start-up, read before each fork.
struct InheritedSettings {
  std::atomic<bool> set{false};
  mode_t umask = 0;
  std::optional<std::uint64_t> nofile_soft;
};
InheritedSettings inherited;

// One registered child: its pid (also its group id) and, once reaped, its
// exit status. The leader is reaped only by `reap`, so the group id cannot
// be reused while the entry is registered.
struct Entry {
  pid_t pid = -1;
  // What ends the group at once: SIGKILL, or for a keeper the signal that
  // makes it kill its command's group (a killed keeper could not).
  int end_signal = SIGKILL;
  bool keeper = false;
  // A keeper's: the command's cgroup (null: none), the read end of its
  // report pipe, and what went wrong with it, once reaped.
  std::shared_ptr<CommandCgroup> cgroup;
  std::optional<UniqueFd> report;
  std::optional<KeeperTrouble> trouble;
  std::mutex mutex;
  std::optional<int> status;
};

struct Registry {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<Entry>> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

std::shared_ptr<Entry> find_entry(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.entries.find(pid);
  return found == r.entries.end() ? nullptr : found->second;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

void end_orphans();

std::string signal_text(int sig) { return "signal " + std::to_string(sig); }

// What a reaped keeper's status and report say went wrong, if anything.
std::optional<KeeperTrouble> keeper_end_trouble(Entry& entry, std::optional<int> raw) {
  if (raw && WIFSIGNALED(*raw))
    return KeeperTrouble{KeeperTrouble::Kind::Killed,
                         "the process keeper was killed (" + signal_text(WTERMSIG(*raw)) + ")"};
  int record[2] = {0, 0};
  if (entry.report && ::read(entry.report->get(), record, sizeof record) == sizeof record)
    return KeeperTrouble{KeeperTrouble::Kind::Blind,
                         keeper_error(static_cast<KeeperStep>(record[0]), record[1]).message()};
  return std::nullopt;
}

// Once a keeper is reaped: whatever is left of its command ends, in its
// cgroup, or (a keeper that did not do its part) come to the program.
void after_keeper(Entry& entry) {
  if (entry.cgroup) {
    entry.cgroup->end();
    entry.cgroup.reset();
  } else if (entry.trouble) {
    end_orphans();
  }
  entry.report.reset();
}

// Reaps the child if it has ended. Returns its status when known.
std::optional<int> reap(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  if (entry.status) return entry.status;
  int raw = 0;
  pid_t got = ::waitpid(entry.pid, &raw, WNOHANG);
  if (got == entry.pid) {
    entry.status = decode_status(raw);
  } else if (got < 0 && errno == ECHILD) {
    entry.status = -1;  // reaped elsewhere; the status is lost
  } else {
    return std::nullopt;
  }
  if (entry.keeper) {
    entry.trouble =
        keeper_end_trouble(entry, got == entry.pid ? std::optional<int>(raw) : std::nullopt);
    after_keeper(entry);
  }
  auto& r = registry();
  std::lock_guard rlock(r.mutex);
  r.entries.erase(entry.pid);
  return entry.status;
}

// A keeper stopped by a signal (not reaped, not waited away), or none.
std::optional<int> stopped_by(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  if (entry.status) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != entry.pid || info.si_code != CLD_STOPPED)
    return std::nullopt;
  return info.si_status;
}

// A keeper killed by a signal, seen without reaping it, or none.
std::optional<int> killed_by(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  if (entry.status) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != entry.pid || (info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED))
    return std::nullopt;
  return info.si_status;
}

// SIGKILL to the child itself (not its group): it is not reaped yet, so its
// pid is still its own.
void kill_leader(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  if (!entry.status) ::kill(entry.pid, SIGKILL);
}

// True once the child has ended (reaped or a zombie), without reaping it.
bool has_ended(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  if (entry.status) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == entry.pid;
}

void signal_group(Entry& entry, int sig) {
  std::lock_guard lock(entry.mutex);
  if (!entry.status) ::killpg(entry.pid, sig);
}

// Runs every fork on one thread that lives as long as the process, so that
// the parent-death signal is tied to the process and not to whichever
// short-lived thread asked for a child. The one instance is destroyed with
// the other statics at exit, which stops its thread and joins it; a spawn
// asked for after that is refused.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }

  // Runs `job` on the spawner thread and waits for it; false when the
  // spawner has stopped and the job did not run.
  bool run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    try {
      done.get();
      return true;
    } catch (const std::future_error&) {
      return false;  // dropped unrun at exit
    }
  }

 private:
  Spawner() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  void loop(const std::stop_token& stop) {
    while (true) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    std::deque<std::packaged_task<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    // Destroyed unrun: their callers see a broken promise.
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stopped_ = false;
  // Last: stopped and joined before the members it uses are destroyed.
  std::jthread thread_;

 public:
  std::thread::id thread_id() const { return thread_.get_id(); }
};

bool on_spawner_thread() { return std::this_thread::get_id() == Spawner::instance().thread_id(); }
bool run_on_spawner(std::function<void()> job) { return Spawner::instance().run(std::move(job)); }

bool on_spawner_thread();
bool run_on_spawner(std::function<void()> job);
void end_orphans_now();

void end_orphans() {
  if (on_spawner_thread() || !run_on_spawner(end_orphans_now)) end_orphans_now();
}

// ---- the program as the subreaper of what dead keepers leave, where
// commands get no cgroup of their own

std::once_flag subreaper_once;
std::atomic<bool> program_is_subreaper{false};

void become_subreaper() {
  std::call_once(subreaper_once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
      program_is_subreaper = true;
    } else {
      log::warn(kChildProcessLogTarget,
                "The program could not become the subreaper of its commands' processes: {}",
                std::strerror(errno));
    }
  });
}

std::vector<pid_t> registered_pids() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : r.entries) out.push_back(pid);
  return out;
}

struct ProcessRow {
  pid_t pid = -1;
  pid_t parent = -1;
  bool zombie = false;
  unsigned long long started = 0;
};

// One process from /proc/PID/stat, or none when it is gone.
std::optional<ProcessRow> read_process_row(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char text[512];
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return std::nullopt;
  ProcessRow row;
  row.pid = pid;
  row.zombie = close[2] == 'Z' || close[2] == 'X';
  // Fields 4 (the parent) and 22 (the start) after the state, field 3.
  const char* field = close + 2;
  for (int number = 3; number <= 22; ++number) {
    if (number == 4) row.parent = static_cast<pid_t>(std::strtol(field, nullptr, 10));
    if (number == 22) row.started = std::strtoull(field, nullptr, 10);
    field = std::strchr(field, ' ');
    if (field == nullptr) return number == 22 ? std::optional(row) : std::nullopt;
    ++field;
  }
  return row;
}

std::optional<std::vector<ProcessRow>> process_table() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<ProcessRow> rows;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto row = read_process_row(static_cast<pid_t>(pid))) rows.push_back(*row);
  }
  ::closedir(proc);
  return rows;
}

// SIGKILL through a descriptor of the process (pidfd), once the pid is
// seen to still name the process the table showed.
void kill_row(const ProcessRow& row) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, row.pid, 0)));
  if (fd.get() < 0) return;
  const auto now = read_process_row(row.pid);
  if (now && now->started == row.started)
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

// Ends every process that came to the program when its own parent ended
// (a child of the program that no entry owns) and all beneath it, reaping
// those that are the program's; rounds until none is left, or about two
// seconds. On the spawner thread, so no child forked but not yet
// registered is taken for one.
void end_orphans_now() {
  const pid_t self = ::getpid();
  for (int round = 0; round < 2000; ++round) {
    auto table = process_table();
    if (!table) {
      log::warn(kChildProcessLogTarget,
                "The process table cannot be read: what a process keeper left may still run");
      return;
    }
    const auto owned = registered_pids();
    std::map<pid_t, std::size_t> at;
    for (std::size_t i = 0; i < table->size(); ++i) at[(*table)[i].pid] = i;
    std::vector<bool> below(table->size(), false);
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < table->size(); ++i) {
        if (below[i]) continue;
        const ProcessRow& row = (*table)[i];
        bool under =
            row.parent == self && std::find(owned.begin(), owned.end(), row.pid) == owned.end();
        if (!under) {
          auto parent = at.find(row.parent);
          under = parent != at.end() && below[parent->second];
        }
        if (under) below[i] = grew = true;
      }
    }
    bool live = false;
    for (std::size_t i = 0; i < table->size(); ++i) {
      if (!below[i]) continue;
      const ProcessRow& row = (*table)[i];
      if (row.zombie) {
        if (row.parent == self) ::waitpid(row.pid, nullptr, WNOHANG);
        continue;
      }
      live = true;
      kill_row(row);
    }
    if (!live) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reaps the program's children that no entry owns and that have ended
// (what came to the program as subreaper and died since).
void reap_strays() {
  if (!program_is_subreaper) return;
  const auto owned = registered_pids();
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid; children >> pid;)
      if (std::find(owned.begin(), owned.end(), pid) == owned.end())
        ::waitpid(pid, nullptr, WNOHANG);
  }
  ::closedir(tasks);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_from(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < max && fd <= static_cast<long>(last); ++fd)
    ::close(static_cast<int>(fd));
}

}  // namespace

namespace {

// One start: a fork, and the exec of the program (or of its keeper). The
// error, or none (the child is in `child`).
struct StartPlan {
  const SpawnOptions* options = nullptr;
  std::string exec_path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool restore_settings = false;
  mode_t child_umask = 0;
  bool restore_nofile = false;
  rlimit child_nofile{};
  std::shared_ptr<CommandCgroup> cgroup;  // a keeper's command's, or null
};

// A descriptor moved above the ones the child sets up, so that putting the
// others in place cannot close it (async-signal-safe).
int lift(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 16); }

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty())
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  auto program = find_program(options.argv[0]);
  if (!program) return std::unexpected(std::error_code(ENOENT, std::generic_category()));

  // Everything the child needs is prepared before the fork.
  if (options.keeper) {
    const auto& keeper = process_keeper_path();
    if (keeper.empty() || ::access(keeper.c_str(), X_OK) != 0) {
      log::error(kChildProcessLogTarget, "process keeper missing: {}", keeper.string());
      return std::unexpected(std::error_code(ENOENT, std::generic_category()));
    }
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool overridden = false;
    for (const auto& [k, v] : options.env) overridden = overridden || k == name;
    if (!overridden) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

  StartPlan plan;
  plan.options = &options;
  for (auto& e : env_strings) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.cwd = options.cwd ? options.cwd->string() : std::string();
  plan.restore_settings = inherited.set.load();
  plan.child_umask = inherited.umask;
  if (plan.restore_settings && inherited.nofile_soft &&
      ::getrlimit(RLIMIT_NOFILE, &plan.child_nofile) == 0) {
    plan.child_nofile.rlim_cur =
        std::min<rlim_t>(*inherited.nofile_soft, plan.child_nofile.rlim_max);
    plan.restore_nofile = true;
  }

  // Under a keeper, the keeper is executed and given the command (see
  // process_keeper_main.cpp for its arguments); the command gets a cgroup of
  // its own where the system allows, else the program holds what a dead
  // keeper leaves as their subreaper.
  std::vector<std::string> keeper_args;
  auto build_argv = [&] {
    keeper_args.clear();
    plan.argv.clear();
    if (options.keeper) {
      keeper_args = {process_keeper_path().string(), std::to_string(::getpid()),
                     std::to_string(kKeeperErrorFd)};
      if (plan.cgroup) keeper_args.push_back("--held");
      if (options.read_confinement >= 0)
        keeper_args.push_back("--read-only=" + std::to_string(kKeeperReadOnlyFd));
      keeper_args.push_back("--report=" + std::to_string(kKeeperReportFd));
      keeper_args.push_back(*program);
    }
    for (auto& a : keeper_args) plan.argv.push_back(a.data());
    for (const auto& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.exec_path = options.keeper ? keeper_args.front() : *program;
  };
  if (options.keeper) {
    plan.cgroup = CommandCgroup::create();
    if (!plan.cgroup) become_subreaper();
  }
  build_argv();

  ChildProcess child;
  std::error_code failure;
  KeeperStep failed_step = KeeperStep::Spawn;
  auto start = [&] {
    failure.clear();
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    int report_pipe[2] = {-1, -1};
    auto cleanup = [&] {
      for (auto& p : fds) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
      close_fd(report_pipe[0]);
      close_fd(report_pipe[1]);
    };
    auto system_failure = [&] {
      failure = std::error_code(errno, std::generic_category());
      cleanup();
    };
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::Pipe) {
        if (::pipe2(fds[i], O_CLOEXEC) != 0) return system_failure();
      } else if (modes[i] == Stdio::Null) {
        int null_fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (null_fd < 0) return system_failure();
        fds[i][i == 0 ? 0 : 1] = null_fd;
      }
    }
    if (options.keeper && ::pipe2(report_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      return system_failure();
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return system_failure();
    reap_strays();

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      failure = std::error_code(errno, std::generic_category());
      cleanup();
      close_fd(error_pipe[0]);
      close_fd(error_pipe[1]);
      return;
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      int report_to = error_pipe[1];
      auto fail_at = [&](KeeperStep step, int err) {
        const int record[2] = {static_cast<int>(step), err};
        (void)!::write(report_to, record, sizeof record);
        ::_exit(127);
      };
      auto fail = [&](int err) { fail_at(KeeperStep::Spawn, err); };
      if (::setpgid(0, 0) != 0) fail(errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      // Into the command's cgroup before anything runs, so that all it
      // starts is held there.
      if (plan.cgroup && ::write(plan.cgroup->procs_fd(), "0", 1) != 1)
        fail_at(KeeperStep::Cgroup, errno);
      if (options.cwd_fd >= 0) {
        if (::fchdir(options.cwd_fd) != 0) fail(errno);
      } else if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
        fail(errno);
      }
      // Lifted first: the descriptors below may be where these are.
      const int error_fd = lift(error_pipe[1]);
      const int read_only = lift(options.read_confinement);
      const int report_fd = lift(report_pipe[1]);
      if (error_fd < 0 || (options.read_confinement >= 0 && read_only < 0) ||
          (options.keeper && report_fd < 0))
        fail(errno);
      report_to = error_fd;
      for (int i = 0; i < 3; ++i) {
        int source = fds[i][i == 0 ? 0 : 1];
        if (source >= 0 && ::dup2(source, i) < 0) fail(errno);
      }
      if (options.keeper) {
        // The keeper reports a failed start of the command on the same pipe.
        if (::dup2(error_fd, kKeeperErrorFd) < 0) fail(errno);
        report_to = kKeeperErrorFd;
        if (read_only >= 0 && ::dup2(read_only, kKeeperReadOnlyFd) < 0) fail(errno);
        if (::dup2(report_fd, kKeeperReportFd) < 0) fail(errno);
        close_from(kKeeperReportFd + 1, ~0U);
      } else {
        // From here on the child reads only what the ruleset lets it.
        if (read_only >= 0)
          if (const int error = restrict_reads_to(read_only))
            fail_at(KeeperStep::ReadConfinement, error);
        close_from(3, static_cast<unsigned>(error_fd) - 1);
        close_from(static_cast<unsigned>(error_fd) + 1, ~0U);
      }
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (plan.restore_settings) ::umask(plan.child_umask);
      if (plan.restore_nofile) ::setrlimit(RLIMIT_NOFILE, &plan.child_nofile);
      ::execve(plan.exec_path.c_str(), plan.argv.data(), plan.envp.data());
      fail(errno);
    }

    // Parent. Setting the group here as well closes the race with a
    // terminate that comes before the child ran setpgid.
    ::setpgid(pid, pid);
    close_fd(error_pipe[1]);
    close_fd(report_pipe[1]);
    // The start is over once the pipe closes (the exec went through) or
    // carries a failure; a keeper that was stopped meanwhile would hold it
    // open for good, and is handed over as it is (keeper_trouble says so).
    int record[2] = {0, 0};
    ssize_t got = 0;
    for (;;) {
      pollfd ready{error_pipe[0], POLLIN, 0};
      const int polled = ::poll(&ready, 1, 50);
      if (polled < 0 && errno != EINTR) break;
      if (polled > 0) {
        got = ::read(error_pipe[0], record, sizeof record);
        if (got >= 0 || errno != EINTR) break;
        continue;
      }
      siginfo_t info{};
      if (options.keeper &&
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid && info.si_code == CLD_STOPPED)
        break;
    }
    close_fd(error_pipe[0]);

    auto entry = std::make_shared<Entry>();
    entry->pid = pid;
    if (options.keeper) {
      entry->end_signal = kKeeperEndSignal;
      entry->keeper = true;
      entry->cgroup = plan.cgroup;
      entry->report.emplace(report_pipe[0]);
      report_pipe[0] = -1;
    }
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.entries[pid] = entry;
    }
    if (got > 0) {
      failed_step = static_cast<KeeperStep>(record[0]);
      failure = keeper_error(failed_step, record[1]);
      int raw;
      ::waitpid(pid, &raw, 0);
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.entries.erase(pid);
      entry->cgroup.reset();
      cleanup();
      return;
    }
    child.pid_ = pid;
    child.stdin_fd_ = fds[0][1];
    fds[0][1] = -1;
    child.stdout_fd_ = fds[1][0];
    fds[1][0] = -1;
    child.stderr_fd_ = fds[2][0];
    fds[2][0] = -1;
    cleanup();
  };
  if (!Spawner::instance().run(start))
    return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
  if (failure && failed_step == KeeperStep::Cgroup && plan.cgroup) {
    // The system would not take the command into its cgroup: commands run
    // without one from now on, held by the program as their subreaper.
    give_up_command_cgroups(failure.message());
    plan.cgroup.reset();
    become_subreaper();
    build_argv();
    if (!Spawner::instance().run(start))
      return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
  }
  if (failure) return std::unexpected(failure);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      trouble_(std::exchange(other.trouble_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(500));
  close_pipes();
}

void ChildProcess::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::reaped(int status) { status_ = status; }

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  auto entry = find_entry(pid_);
  if (!entry) {
    status_ = -1;
    return status_;
  }
  if (auto status = reap(*entry)) {
    reaped(*status);
    std::lock_guard lock(entry->mutex);
    trouble_ = entry->trouble;
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto status = try_wait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::wait() {
  while (true) {
    if (auto status = try_wait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  auto entry = find_entry(pid_);
  if (!entry) {
    status_ = -1;
    return *status_;
  }
  // A stopped keeper acts on no signal: it is killed at once.
  auto ended_or_stuck = [&] { return has_ended(*entry) || (entry->keeper && stopped_by(*entry)); };
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
    while (!ended_or_stuck() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  signal_group(*entry, SIGTERM);
  wait_until(std::chrono::steady_clock::now() + grace);
  // The leader is not reaped yet, so the group id still names this group:
  // whatever is left of it (the leader or what it started) is killed.
  signal_group(*entry, entry->end_signal);
  if (entry->keeper) {
    wait_until(std::chrono::steady_clock::now() + kKeeperEndWait);
    if (!has_ended(*entry)) kill_leader(*entry);
  }
  return wait();
}

std::optional<KeeperTrouble> ChildProcess::keeper_trouble() {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return trouble_;
  auto entry = find_entry(pid_);
  if (!entry || !entry->keeper) return std::nullopt;
  if (auto sig = stopped_by(*entry))
    return KeeperTrouble{KeeperTrouble::Kind::Stopped,
                         "the process keeper was stopped (" + signal_text(*sig) + ")"};
  if (auto sig = killed_by(*entry))
    return KeeperTrouble{KeeperTrouble::Kind::Killed,
                         "the process keeper was killed (" + signal_text(*sig) + ")"};
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view program, ProgramSearch search) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= program;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 &&
        (search == ProgramSearch::AsExec || std::filesystem::is_regular_file(candidate, ec)))
      return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

void set_inherited_settings_for_children(mode_t umask, std::optional<std::uint64_t> nofile_soft) {
  inherited.umask = umask;
  inherited.nofile_soft = nofile_soft;
  inherited.set.store(true);
}

void terminate_all_children(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [pid, entry] : r.entries) entries.push_back(entry);
  }
  for (auto& entry : entries) signal_group(*entry, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto& entry : entries) {
    while (!has_ended(*entry) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& entry : entries) signal_group(*entry, entry->end_signal);
  // A keeper that is stopped, or does not end soon, is killed; what its
  // command left is ended here, the program being about to go.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool orphaned = false;
  for (auto& entry : entries) {
    if (!entry->keeper) continue;
    while (!has_ended(*entry) && !stopped_by(*entry) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!has_ended(*entry)) {
      kill_leader(*entry);
      orphaned = true;
    }
    std::lock_guard lock(entry->mutex);
    if (entry->cgroup) entry->cgroup->end();
  }
  if (orphaned) end_orphans();
}

std::vector<pid_t> live_child_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<pid_t> out;
  for (auto& [pid, entry] : r.entries) out.push_back(pid);
  return out;
}

}  // namespace tarsk::base::process
