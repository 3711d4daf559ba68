#include "base/process/child_process.hpp"

#include <fcntl.h>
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
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/process/process_keeper.hpp"

extern char** environ;

namespace tarsk::base::process {
namespace {

constexpr std::string_view kChildProcessLogTarget = "tarsk::base::process";
// The descriptor on which a keeper gets the pipe for start failures.
constexpr int kKeeperErrorFd = 3;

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
  auto& r = registry();
  std::lock_guard rlock(r.mutex);
  r.entries.erase(entry.pid);
  return entry.status;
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
};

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

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty())
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  auto program = find_program(options.argv[0]);
  if (!program) return std::unexpected(std::error_code(ENOENT, std::generic_category()));

  // Everything the child needs is prepared before the fork.
  // Under a keeper, the keeper is executed and given the command (see
  // process_keeper_main.cpp for its arguments).
  std::vector<std::string> keeper_args;
  if (options.keeper) {
    const auto& keeper = process_keeper_path();
    if (keeper.empty() || ::access(keeper.c_str(), X_OK) != 0) {
      log::error(kChildProcessLogTarget, "process keeper missing: {}", keeper.string());
      return std::unexpected(std::error_code(ENOENT, std::generic_category()));
    }
    keeper_args = {keeper.string(), std::to_string(::getpid()), std::to_string(kKeeperErrorFd),
                   *program};
  }
  std::vector<char*> argv;
  for (auto& a : keeper_args) argv.push_back(a.data());
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string exec_path = options.keeper ? keeper_args.front() : *program;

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
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const bool restore_settings = inherited.set.load();
  const mode_t child_umask = inherited.umask;
  rlimit child_nofile{};
  bool restore_nofile = false;
  if (restore_settings && inherited.nofile_soft && ::getrlimit(RLIMIT_NOFILE, &child_nofile) == 0) {
    child_nofile.rlim_cur = std::min<rlim_t>(*inherited.nofile_soft, child_nofile.rlim_max);
    restore_nofile = true;
  }

  ChildProcess child;
  std::error_code failure;
  const bool ran = Spawner::instance().run([&] {
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    auto cleanup = [&] {
      for (auto& p : fds) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
    };
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == Stdio::Pipe) {
        if (::pipe2(fds[i], O_CLOEXEC) != 0) {
          failure = std::error_code(errno, std::generic_category());
          cleanup();
          return;
        }
      } else if (modes[i] == Stdio::Null) {
        int null_fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (null_fd < 0) {
          failure = std::error_code(errno, std::generic_category());
          cleanup();
          return;
        }
        fds[i][i == 0 ? 0 : 1] = null_fd;
      }
    }
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
      failure = std::error_code(errno, std::generic_category());
      cleanup();
      return;
    }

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
      auto fail = [&](int err) {
        (void)!::write(error_pipe[1], &err, sizeof err);
        ::_exit(127);
      };
      if (::setpgid(0, 0) != 0) fail(errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      for (int i = 0; i < 3; ++i) {
        int source = fds[i][i == 0 ? 0 : 1];
        if (source >= 0 && ::dup2(source, i) < 0) fail(errno);
      }
      int keep = error_pipe[1];
      if (options.keeper) {
        // The keeper reports a failed start of the command on the same pipe.
        if (keep == kKeeperErrorFd) {
          if (::fcntl(keep, F_SETFD, 0) != 0) fail(errno);
        } else if (::dup2(keep, kKeeperErrorFd) < 0) {
          fail(errno);
        }
        error_pipe[1] = kKeeperErrorFd;  // where `fail` writes from now on
        close_from(kKeeperErrorFd + 1, ~0U);
      } else {
        close_from(3, static_cast<unsigned>(keep) - 1);
        close_from(static_cast<unsigned>(keep) + 1, ~0U);
      }
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (restore_settings) ::umask(child_umask);
      if (restore_nofile) ::setrlimit(RLIMIT_NOFILE, &child_nofile);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
      ::execve(exec_path.c_str(), argv.data(), envp.data());
      fail(errno);
    }

    // Parent. Setting the group here as well closes the race with a
    // terminate that comes before the child ran setpgid.
    ::setpgid(pid, pid);
    close_fd(error_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(error_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_fd(error_pipe[0]);

    auto entry = std::make_shared<Entry>();
    entry->pid = pid;
    if (options.keeper) entry->end_signal = kKeeperEndSignal;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.entries[pid] = entry;
    }
    if (got > 0) {
      failure = std::error_code(child_errno, std::generic_category());
      int raw;
      ::waitpid(pid, &raw, 0);
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.entries.erase(pid);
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
  });
  if (!ran) return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
  if (failure) return std::unexpected(failure);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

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
  if (auto status = reap(*entry)) reaped(*status);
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
  signal_group(*entry, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!has_ended(*entry) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The leader is not reaped yet, so the group id still names this group:
  // whatever is left of it (the leader or what it started) is killed.
  signal_group(*entry, entry->end_signal);
  return wait();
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
}

std::vector<pid_t> live_child_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<pid_t> out;
  for (auto& [pid, entry] : r.entries) out.push_back(pid);
  return out;
}

}  // namespace tarsk::base::process
