#include "base/process/command_cgroup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarsk::base::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sleeping child of this test moved into `cgroup`; its pid.
pid_t sleeper_in(const fs::path& cgroup) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  std::ofstream(cgroup / "cgroup.procs") << pid << std::flush;
  return pid;
}

// Reaped within `wait` (killed by SIGKILL), or still running.
bool killed(pid_t pid, std::chrono::milliseconds wait = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A command's cgroup ends whole: what was moved into it is killed and the
// folder goes. The next start's sweep ends the command cgroups of an
// instance that is gone (no process has its pid and start), and leaves this
// live instance's alone.
TEST(CommandCgroupTest, CgroupsEndWholeAndTheSweepTakesOnlyThoseOfInstancesGone) {
  auto instance = command_cgroups();
  if (!instance) GTEST_SKIP() << instance.error();

  auto own = CommandCgroup::create();
  ASSERT_TRUE(own);
  const pid_t held = sleeper_in(own->path());
  EXPECT_TRUE(own->end());
  EXPECT_TRUE(killed(held));
  EXPECT_FALSE(fs::exists(own->path()));

  const fs::path gone = instance->parent_path() / "tarsk-commands-2147483646-1";
  fs::create_directories(gone / "command-1");
  const pid_t left = sleeper_in(gone / "command-1");
  auto live = CommandCgroup::create();
  ASSERT_TRUE(live);
  const pid_t kept = sleeper_in(live->path());

  // (At least: others that died beside this test may have left some too.)
  EXPECT_GE(end_leftover_command_cgroups(), 1u);
  EXPECT_TRUE(killed(left));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(killed(kept, 100ms));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(live->end());
  EXPECT_TRUE(killed(kept));
}

}  // namespace
}  // namespace tarsk::base::process
