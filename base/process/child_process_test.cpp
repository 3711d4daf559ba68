#include "base/process/child_process.hpp"
#include "base/process/process_keeper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tarsk::base::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions command(std::vector<std::string> argv, Stdio out = Stdio::Inherit) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = out;
  return options;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// Gone, or a zombie nobody has reaped yet (containers may lack a reaper).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildProcessTest, RunsWithArgumentsEnvironmentAndPipes) {
  auto options = command(
      {"sh", "-c", "read line; echo \"$line $GREETING $1\"; echo err >&2; exit 3", "sh", "a b"},
      Stdio::Pipe);
  options.env = {{"GREETING", "hello"}};
  options.stdin_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  (void)!::write(child->stdin_fd(), "in\n", 3);
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "in hello a b\n");
  EXPECT_EQ(read_all(child->stderr_fd()), "err\n");
  EXPECT_EQ(child->wait(), 3);
}

TEST(ChildProcessTest, StartFailuresAreErrors) {
  auto missing = ChildProcess::spawn(command({"no-such-program-anywhere"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto plain_file =
      std::filesystem::temp_directory_path() / ("tarsk-plain-" + std::to_string(::getpid()));
  std::ofstream(plain_file) << "#!/bin/sh\n";
  std::filesystem::permissions(
      plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = ChildProcess::spawn(command({plain_file.string()}));
  std::filesystem::remove(plain_file);
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);

  auto in_missing_folder = command({"true"});
  in_missing_folder.cwd = "/no/such/folder";
  auto bad_cwd = ChildProcess::spawn(in_missing_folder);
  ASSERT_FALSE(bad_cwd.has_value());
  EXPECT_TRUE(live_child_groups().empty());
}

TEST(ChildProcessTest, RunsInItsOwnGroupWithoutInheritedDescriptors) {
  // A descriptor of ours that is not close-on-exec must not reach the child.
  int leaked = ::dup(1);
  ASSERT_GE(leaked, 3);
  auto child =
      ChildProcess::spawn(command({"sh", "-c",
                                   "cut -d' ' -f5 /proc/$$/stat; test -e /proc/$$/fd/" +
                                       std::to_string(leaked) + " && echo open || echo closed"},
                                  Stdio::Pipe));
  ::close(leaked);
  ASSERT_TRUE(child.has_value());
  std::istringstream out(read_all(child->stdout_fd()));
  std::string group, fd_state;
  std::getline(out, group);
  std::getline(out, fd_state);
  EXPECT_EQ(group, std::to_string(child->pid()));
  EXPECT_NE(group, std::to_string(::getpgrp()));
  EXPECT_EQ(fd_state, "closed");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcessTest, TerminateEndsWhatTheChildStartedToo) {
  // The shell ignores SIGTERM; its background child sleeps.
  auto child = ChildProcess::spawn(
      command({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}, Stdio::Pipe));
  ASSERT_TRUE(child.has_value());
  pid_t grandchild = std::stoi(read_line(child->stdout_fd()));
  EXPECT_EQ(child->try_wait(), std::nullopt);
  auto began = std::chrono::steady_clock::now();
  int status = child->terminate(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(grandchild));
  EXPECT_TRUE(live_child_groups().empty());
}

TEST(ChildProcessTest, TerminateAllEndsEveryRegisteredGroup) {
  auto a = ChildProcess::spawn(command({"sleep", "60"}));
  auto b = ChildProcess::spawn(
      command({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, Stdio::Pipe));
  auto kept_options = command({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}, Stdio::Pipe);
  kept_options.keeper = true;
  auto kept = ChildProcess::spawn(kept_options);
  ASSERT_TRUE(a.has_value() && b.has_value() && kept.has_value());
  ASSERT_EQ(read_line(b->stdout_fd()), "ready");
  const pid_t kept_grandchild = std::stoi(read_line(kept->stdout_fd()));
  EXPECT_EQ(live_child_groups().size(), 3u);
  terminate_all_children(200ms);
  EXPECT_EQ(a->wait_for(5s), 128 + SIGTERM);
  EXPECT_EQ(b->wait_for(5s), 128 + SIGKILL);
  EXPECT_EQ(kept->wait_for(5s), 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(kept_grandchild));
  EXPECT_TRUE(live_child_groups().empty());
}

TEST(ChildProcessTest, ChildStartedFromAShortLivedThreadOutlivesTheThread) {
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(*ChildProcess::spawn(command({"sleep", "60"}))); }).join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_EQ(child->terminate(1s), 128 + SIGTERM);
}

// The parent-death signal: a program that dies without cleaning up takes its
// children along. Runs in a re-executed copy of the test binary.
TEST(ChildProcessDeathTest, ChildDiesWithItsParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pid_file_of = [](pid_t test_process) {
    return std::filesystem::temp_directory_path() /
           ("tarsk-pdeathsig-" + std::to_string(test_process));
  };
  const auto pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        // The statement runs in a re-executed child of this test process.
        const auto pid_file = pid_file_of(::getppid());
        auto child = ChildProcess::spawn(command({"sleep", "60"}));
        std::ofstream(pid_file) << (child ? std::to_string(child->pid()) : child.error().message());
        std::_Exit(0);  // no destructor runs: only the kernel can end the child
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(pid_file);
  pid_t pid = -1;
  in >> pid;
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid));
}

SpawnOptions kept(std::vector<std::string> argv) {
  auto options = command(std::move(argv), Stdio::Pipe);
  options.keeper = true;
  return options;
}

TEST(ProcessKeeperTest, CommandRunsAsAskedAndItsStatusComesBack) {
  const auto folder = std::filesystem::temp_directory_path();
  auto options = kept({"sh", "-c", "read line; echo \"$0 $line $GREETING $1 $(pwd)\"; echo err >&2",
                       "name", "a b"});
  options.env = {{"GREETING", "hello"}};
  options.cwd = folder;
  options.stdin_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  (void)!::write(child->stdin_fd(), "in\n", 3);
  child->close_stdin();
  EXPECT_EQ(read_all(child->stdout_fd()), "name in hello a b " + folder.string() + "\n");
  EXPECT_EQ(read_all(child->stderr_fd()), "err\n");
  EXPECT_EQ(child->wait(), 0);

  static const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto ended = ChildProcess::spawn(kept({"sh", "-c", c.script}));
    ASSERT_TRUE(ended.has_value()) << c.script;
    EXPECT_EQ(ended->wait_for(10s), c.status) << c.script;
  }
  EXPECT_TRUE(live_child_groups().empty());
}

TEST(ProcessKeeperTest, StartFailuresAreErrors) {
  const auto plain_file =
      std::filesystem::temp_directory_path() / ("tarsk-kept-plain-" + std::to_string(::getpid()));
  std::ofstream(plain_file) << "#!/bin/sh\n";
  std::filesystem::permissions(
      plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = ChildProcess::spawn(kept({plain_file.string()}));
  std::filesystem::remove(plain_file);
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);

  auto in_missing_folder = kept({"true"});
  in_missing_folder.cwd = "/no/such/folder";
  auto bad_cwd = ChildProcess::spawn(in_missing_folder);
  ASSERT_FALSE(bad_cwd.has_value());
  EXPECT_EQ(bad_cwd.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(live_child_groups().empty());
}

TEST(ProcessKeeperTest, WhatTheCommandStartedEndsWithIt) {
  // Terminated: the shell ignores SIGTERM, so the group is killed after the grace period.
  auto stubborn = ChildProcess::spawn(kept({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}));
  ASSERT_TRUE(stubborn.has_value());
  const pid_t stubborn_sleep = std::stoi(read_line(stubborn->stdout_fd()));
  EXPECT_EQ(stubborn->terminate(300ms), 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(stubborn_sleep));

  // Ended by itself: what it left running in its group (its output sent
  // elsewhere, so nothing holds our pipe) is ended too.
  auto leaver = ChildProcess::spawn(kept({"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"}));
  ASSERT_TRUE(leaver.has_value());
  const pid_t left_sleep = std::stoi(read_line(leaver->stdout_fd()));
  EXPECT_EQ(leaver->wait_for(10s), 0);
  EXPECT_TRUE(wait_gone(left_sleep));

  // The keeper itself killed: the command dies with it.
  auto orphan = ChildProcess::spawn(kept({"sh", "-c", "echo $$; exec sleep 60"}));
  ASSERT_TRUE(orphan.has_value());
  const pid_t orphan_shell = std::stoi(read_line(orphan->stdout_fd()));
  EXPECT_NE(orphan_shell, orphan->pid());
  ::kill(orphan->pid(), SIGKILL);
  EXPECT_EQ(orphan->wait_for(10s), 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(orphan_shell));
  EXPECT_TRUE(live_child_groups().empty());
}

// Descendants that left the command's group and session (setsid), one of
// them orphaned by a subshell that ended (so reparented, to the keeper), are
// ended too however the command ends: a cancel (terminate), its own end, or
// the keeper's end signal.
constexpr const char* kSessionLeavers =
    "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; "
    "(setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!); ";

TEST(ProcessKeeperTest, DescendantsInSessionsOfTheirOwnEndWithTheCommand) {
  const struct {
    const char* name;
    const char* tail;  // after the leavers are started
    int status;
  } cases[] = {
      {"terminated", "trap '' TERM; echo ready; while :; do sleep 1; done", 128 + SIGKILL},
      {"ended by itself", "echo ready; read line; exit 3", 3},
      {"end signal", "echo ready; while :; do sleep 1; done", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto options = kept({"sh", "-c", std::string(kSessionLeavers) + c.tail});
    options.stdin_mode = Stdio::Pipe;
    auto child = ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(child.has_value()) << c.name;
    const pid_t first = std::stoi(read_line(child->stdout_fd()));
    const pid_t second = std::stoi(read_line(child->stdout_fd()));
    // The tail's set-up (the trap) has run.
    ASSERT_EQ(read_line(child->stdout_fd()), "ready") << c.name;
    // Each in a session of its own once its setsid has run.
    for (pid_t leaver : {first, second}) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (::getsid(leaver) != leaver && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ(::getsid(leaver), leaver) << c.name;
    }
    if (std::string_view(c.name) == "terminated") {
      EXPECT_EQ(child->terminate(300ms), c.status) << c.name;
    } else if (std::string_view(c.name) == "end signal") {
      ::kill(child->pid(), kKeeperEndSignal);
      EXPECT_EQ(child->wait_for(10s), c.status) << c.name;
    } else {
      child->close_stdin();  // the command's "read" ends
      EXPECT_EQ(child->wait_for(10s), c.status) << c.name;
    }
    EXPECT_TRUE(wait_gone(first)) << c.name;
    EXPECT_TRUE(wait_gone(second)) << c.name;
  }
  EXPECT_TRUE(live_child_groups().empty());
}

// A program killed with SIGKILL (no destructor, no exit handler) takes the
// command's whole group along: the shell and the sleep it started in the
// background, which the parent-death signal alone would leave running.
TEST(ProcessKeeperDeathTest, GroupDiesWithAKilledProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pid_file_of = [](pid_t test_process) {
    return std::filesystem::temp_directory_path() /
           ("tarsk-keeper-" + std::to_string(test_process));
  };
  const auto pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        const auto pid_file = pid_file_of(::getppid());
        auto child = ChildProcess::spawn(kept({"sh", "-c", "sleep 60 & echo $$ $!; wait"}));
        std::ofstream(pid_file) << (child ? read_line(child->stdout_fd()) : "0 0") << std::flush;
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(pid_file);
  pid_t shell = -1, sleeper = -1;
  in >> shell >> sleeper;
  std::filesystem::remove(pid_file);
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(wait_gone(shell));
  EXPECT_TRUE(wait_gone(sleeper));
}

// The same for descendants in sessions of their own.
TEST(ProcessKeeperDeathTest, SessionLeaversDieWithAKilledProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pid_file_of = [](pid_t test_process) {
    return std::filesystem::temp_directory_path() /
           ("tarsk-keeper-sessions-" + std::to_string(test_process));
  };
  const auto pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        const auto pid_file = pid_file_of(::getppid());
        auto child = ChildProcess::spawn(
            kept({"sh", "-c", std::string(kSessionLeavers) + "while :; do sleep 1; done"}));
        std::string pids = "0 0";
        if (child) {
          pids = read_line(child->stdout_fd());
          pids += " " + read_line(child->stdout_fd());
        }
        std::ofstream(pid_file) << pids << std::flush;
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(pid_file);
  pid_t first = -1, second = -1;
  in >> first >> second;
  std::filesystem::remove(pid_file);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(wait_gone(first));
  EXPECT_TRUE(wait_gone(second));
}

// The keeper started by hand through `wrapper`, named as its parent the
// process that starts it (a shell's $PPID just before it execs the keeper:
// this test, or strace), its start-failure pipe on descriptor 3 and its
// report pipe on 4: the exit status, and the step and errno each pipe
// carried (none: {-1, 0}).
struct KeeperOutcome {
  int status = -1;
  std::pair<int, int> start_failure{-1, 0};
  std::pair<int, int> report{-1, 0};
};
KeeperOutcome run_keeper(const std::vector<std::string>& wrapper,
                         const std::vector<std::string>& options,
                         const std::vector<std::string>& command) {
  int start[2];
  int report[2];
  EXPECT_EQ(::pipe(start), 0);
  EXPECT_EQ(::pipe(report), 0);
  std::vector<std::string> argv = wrapper;
  for (const char* part : {"sh", "-c", "exec \"$0\" \"$PPID\" \"$@\""}) argv.push_back(part);
  argv.push_back(process_keeper_path().string());
  argv.push_back("3");
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(*find_program(command[0]));
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // A sanitized keeper checks for leaks at its exit, which cannot be done
  // under strace or without /proc: that check is left out here.
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ASAN_OPTIONS="))
      asan = std::string(*e) + ":detect_leaks=0";
    else
      env.emplace_back(*e);
  }
  env.push_back(asan);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(start[1], 3);
    ::dup2(report[1], 4);
    ::execvpe(raw[0], raw.data(), envp.data());
    ::_exit(126);
  }
  ::close(start[1]);
  ::close(report[1]);
  KeeperOutcome outcome;
  int raw_status = 0;
  ::waitpid(pid, &raw_status, 0);
  outcome.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 128 + WTERMSIG(raw_status);
  int record[2];
  if (::read(start[0], record, sizeof record) == sizeof record)
    outcome.start_failure = {record[0], record[1]};
  if (::read(report[0], record, sizeof record) == sizeof record)
    outcome.report = {record[0], record[1]};
  ::close(start[0]);
  ::close(report[0]);
  return outcome;
}

// A keeper that could not hold its command does not start it, and says
// which step failed: the subreaper setting refused (strace injects the
// error into its second prctl), the process table unreadable (an empty
// /proc in a mount namespace of its own); with --held (a cgroup holds the
// command) it goes on without either. A table that cannot be read at the
// command's end (the command hides /proc) is reported.
TEST(ProcessKeeperTest, AKeeperThatCannotHoldItsCommandSaysWhichStepFailed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarsk-keeper-steps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ran = (dir / "ran").string();
  const std::vector<std::string> touch = {"touch", ran};
  if (find_program("strace")) {
    const std::vector<std::string> refuse = {"strace",    "-qq", "-o",
                                             "/dev/null", "-e",  "inject=prctl:error=EPERM:when=2"};
    auto refused = run_keeper(refuse, {}, touch);
    EXPECT_EQ(refused.status, 127);
    EXPECT_EQ(refused.start_failure, std::pair(static_cast<int>(KeeperStep::Subreaper), EPERM));
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(keeper_error(KeeperStep::Subreaper, EPERM).message(),
              "process keeper: could not become the subreaper of the command's processes: "
              "Operation not permitted");
    EXPECT_EQ(keeper_error(KeeperStep::Subreaper, EPERM), std::errc::operation_not_permitted);
    auto held = run_keeper(refuse, {"--held"}, touch);
    EXPECT_EQ(held.status, 0);
    EXPECT_TRUE(std::filesystem::remove(ran));
  }
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized keeper cannot start without /proc (its runtime reads it).
  constexpr bool kKeeperRunsWithoutProc = false;
#else
  constexpr bool kKeeperRunsWithoutProc = true;
#endif
  if (kKeeperRunsWithoutProc && ::geteuid() == 0 && find_program("unshare")) {
    // unshare execs sh, which execs the keeper: its parent stays this test.
    const std::vector<std::string> no_proc = {
        "unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
    auto blind = run_keeper(no_proc, {}, touch);
    EXPECT_EQ(blind.status, 127);
    EXPECT_EQ(blind.start_failure, std::pair(static_cast<int>(KeeperStep::ProcessTable), ENOENT));
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(run_keeper(no_proc, {"--held"}, touch).status, 0);
    EXPECT_TRUE(std::filesystem::remove(ran));
    // Seen at the start, hidden by the command before its end.
    auto hidden = run_keeper({"unshare", "-m", "--propagation", "private"}, {"--report=4"},
                             {"sh", "-c", "mount -t tmpfs none /proc"});
    EXPECT_EQ(hidden.status, 0);
    EXPECT_EQ(hidden.report.first, static_cast<int>(KeeperStep::ProcessTable));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarsk::base::process
