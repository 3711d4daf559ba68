/*
 * Runs the measured programs and their comparison peers as child processes and times them from
 * outside. A started program is watched in two ways: a thread reads its stderr for the ready line,
 * while the caller polls the bridge file and then sends commands over HTTP. Both times count from
 * just before the spawn. The mutex guards what the thread reports; the HTTP client is made by
 * wait_first_answer, which must therefore come before call. A separate helper slows the benchmark
 * process itself by stopping it at intervals.
 */
#include "bench/bench_program.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "platform/bridge.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kReadyLine = "Tarsk startup surface presented";
constexpr auto kStartLimit = std::chrono::minutes(1);

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// User and system CPU time of a process, in clock ticks (-1 when
// unreadable).
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself hold spaces or parentheses, so splitting starts
  // after the last ')'. In "7 (a b) S 1", close + 2 lands on the S.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name: state is the first; utime and stime the 12th and 13th.
  return fields.size() > 13 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

}  // namespace

std::filesystem::path tarsk_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarsk";
}

std::filesystem::path startup_floor_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarsk_startup_floor";
}

BenchProgram::BenchProgram(const std::filesystem::path& home,
                           std::vector<std::pair<std::string, std::string>> env,
                           const std::filesystem::path& program)
    : home_(home) {
  base::process::SpawnOptions options;
  options.argv = {program.string()};
  options.env = {{"HOME", home.string()},
                 {"TARSK_LOG", "info"},
                 {"TARSK_LOG_FILE", (home / "bench.log").string()}};
  for (auto& entry : env) options.env.push_back(std::move(entry));
  options.stderr_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Null;
  // A bridge.json left by an earlier run in this home would give wait_first_answer an old port and
  // token. It is no error if there is none.
  std::error_code ignored;
  std::filesystem::remove(home / ".tarsk" / "bridge.json", ignored);
  began_ = Clock::now();
  auto spawned = base::process::ChildProcess::spawn(options);
  if (!spawned) return;
  child_.emplace(std::move(*spawned));
  // The thread reads until the pipe ends, even after the ready line, because a full pipe would
  // block the child as it logs.
  reader_ = std::thread([this, fd = child_->stderr_fd()] {
    std::string seen;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(kReadyLine) != std::string::npos) {
        const double after = seconds_since(began_);
        std::lock_guard lock(mutex_);
        // The line can still be in the buffer after the next read and be found again, so only the
        // first time is kept.
        if (!ready_after_) ready_after_ = after;
        changed_.notify_all();
      }
      // Keep only the tail that can still hold a split line.
      if (seen.size() > 4096) seen.erase(0, seen.size() - kReadyLine.size());
    }
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
  });
}

// The child must be gone before the join, since the reader stops only when stderr ends. SIGTERM
// gets ten seconds to work before terminate() is called.
BenchProgram::~BenchProgram() {
  client_.reset();
  if (!child_) return;
  ::kill(child_->pid(), SIGTERM);
  if (!child_->wait_for(std::chrono::seconds(10))) child_->terminate();
  reader_.join();
}

int BenchProgram::pid() const { return child_ ? child_->pid() : -1; }

std::optional<double> BenchProgram::wait_ready() {
  if (!child_) return std::nullopt;
  std::unique_lock lock(mutex_);
  // The limit runs from the spawn, not from this call. output_ended_ ends the wait early when the
  // program closes its stderr without the ready line.
  changed_.wait_until(lock, began_ + kStartLimit,
                      [&] { return ready_after_.has_value() || output_ended_; });
  return ready_after_;
}

// Tries again every 200 microseconds until a reply has status 200. The client is made once, when
// the bridge file can be read, and stays for later use by call(). The result is empty if the
// program exits or the start limit passes.
std::optional<double> BenchProgram::wait_first_answer(const std::string& command,
                                                      const std::string& body) {
  if (!child_) return std::nullopt;
  while (Clock::now() - began_ < kStartLimit) {
    if (child_->try_wait()) return std::nullopt;
    if (!client_) {
      auto info = platform::read_bridge_info(home_ / ".tarsk");
      if (!info) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      token_ = info->token;
      client_ = std::make_unique<platform::LoopbackHttpClient>(info->port);
    }
    const platform::HttpReply reply = call(command, body);
    if (reply.status == 200) return seconds_since(began_);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

platform::HttpReply BenchProgram::call(const std::string& command, const std::string& body) {
  if (!client_) return {};
  platform::HttpCall call;
  call.method = "POST";
  call.target = "/ipc/" + command;
  call.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  call.body = body;
  auto reply = client_->send(call);
  return reply ? std::move(*reply) : platform::HttpReply{};
}

// Idle means two readings a second apart with the same CPU time. A process that can no longer be
// read gives -1 twice and ends the wait too. After a minute it returns even if the program is
// still busy.
void BenchProgram::wait_until_idle() const {
  if (!child_) return;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  long before = cpu_ticks(child_->pid());
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = cpu_ticks(child_->pid());
    if (now == before) return;
    before = now;
  }
}

std::uint64_t BenchProgram::resident_bytes() const {
  return child_ ? status_bytes(child_->pid(), "VmRSS:") : 0;
}

std::uint64_t BenchProgram::peak_resident_bytes() const {
  return child_ ? status_bytes(child_->pid(), "VmHWM:") : 0;
}

std::string BenchProgram::log() const {
  std::ifstream in(home_ / "bench.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LinePeer::LinePeer(std::vector<std::string> argv,
                   std::vector<std::pair<std::string, std::string>> env) {
  base::process::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  auto spawned = base::process::ChildProcess::spawn(options);
  if (spawned) child_.emplace(std::move(*spawned));
}

bool LinePeer::send(const std::string& line) {
  if (!child_) return false;
  const std::string sent = line + "\n";
  for (std::size_t at = 0; at < sent.size();) {
    const ssize_t n = ::write(child_->stdin_fd(), sent.data() + at, sent.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LinePeer::ask(const std::string& line) {
  if (!send(line)) return std::nullopt;
  return read_line();
}

// Bytes after the newline stay in pending_ for the next call: from "12\n3" it returns "12" and
// keeps "3". A last line without a newline is not returned.
std::optional<std::string> LinePeer::read_line() {
  if (!child_) return std::nullopt;
  char buffer[4096];
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return answer;
    }
    const ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<double> LinePeer::ask_number(const std::string& line) {
  auto answer = ask(line);
  if (!answer) return std::nullopt;
  char* end = nullptr;
  // strtod takes a leading number and ignores the rest, so "12.5 ms" gives 12.5. If end has not
  // moved, there was no number.
  const double value = std::strtod(answer->c_str(), &end);
  if (end == answer->c_str()) return std::nullopt;
  return value;
}

std::vector<std::string> sqlite_peer_argv(const std::filesystem::path& database) {
  const core::PoolOptions pool;
  return {"python3", testing::source_dir() + "/bench/sqlite_peer.py", database.string(),
          std::to_string(pool.page_cache_kib), std::to_string(pool.busy_timeout.count())};
}

namespace {

void sleep_ms(long ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000};
  // When a signal interrupts nanosleep, it writes the time left back into wait, so the next turn
  // sleeps only the rest.
  while (::nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

// The forked child stops and continues the whole parent process by signals until the parent is
// gone. With stopped_ms 75 and period_ms 100 the parent runs for about 25 ms in every 100.
// period_ms must not be below stopped_ms, or the second sleep gets a negative time, which
// nanosleep refuses.
Throttle::Throttle(long stopped_ms, long period_ms) {
  const pid_t parent = ::getpid();
  child_ = ::fork();
  if (child_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  while (::getppid() == parent) {
    ::kill(parent, SIGSTOP);
    sleep_ms(stopped_ms);
    ::kill(parent, SIGCONT);
    sleep_ms(period_ms - stopped_ms);
  }
  ::_exit(0);
}

Throttle::~Throttle() {
  // child_ is -1 after a failed fork, and kill with -1 would signal every process this user may
  // signal. The waitpid below reaps the child so that no zombie stays behind.
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace tarsk::bench
