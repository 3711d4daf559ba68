// The launch-option probe, on real programs: help printed with either exit
// code, programs that are missing, hang or print bytes that are not UTF-8.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp-client/runtime/launch_probe.hpp"
#include "acp-client/testing/agent_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StripLaunchArgs, DropsLaunchOptionsAndAddsTheExtraArguments) {
  // In the second row "m" and "high" leave with their flags. In the third, "--effort=" goes alone,
  // "--effort" takes "low" with it, "--models" stays because only whole names match, and the final
  // "--model" has no value to take.
  struct Case {
    std::vector<std::string> args, extra, expected;
  } cases[] = {
      {{"--acp"}, {"--help"}, {"--help"}},
      {{"--model", "m", "--banner", "--reasoning-effort", "high", "x"},
       {"help", "config"},
       {"--banner", "x", "help", "config"}},
      {{"--model=m", "--effort=", "--effort", "low", "--stdio", "--models", "--model"},
       {},
       {"--models"}},
      {{"-y", "@github/copilot@1.0.0", "--acp", "--effortless"},
       {"--help"},
       {"-y", "@github/copilot@1.0.0", "--effortless", "--help"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_launch_args(c.args, c.extra), c.expected);
}

// Writes small shell scripts into a folder of the test's own and wraps each in an agent that has
// no arguments or environment until a test adds them.
class LaunchProbe : public ::testing::Test {
 protected:
  // An agent running a shell script.
  ConfiguredAgent script(const std::string& name, const std::string& body) {
    const fs::path file = dir_.path() / name;
    tarsk::testing::write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all);
    ConfiguredAgent agent;
    agent.id = name;
    agent.command = file.string();
    return agent;
  }

  tarsk::testing::TempDir dir_;
};

TEST_F(LaunchProbe, ReturnsStandardOutputOfASuccessfulRun) {
  // Both variables are set in this process, but the agent overrides just the first. The output
  // "agent kept" therefore shows its environment laid over the inherited one rather than replacing
  // it.
  tarsk::testing::ScopedEnv inherited("TARSK_PROBE_VALUE", "inherited");
  tarsk::testing::ScopedEnv kept("TARSK_PROBE_KEPT", "kept");
  auto agent = script("help", R"sh(echo "args: $*"
echo "value: $TARSK_PROBE_VALUE $TARSK_PROBE_KEPT"
echo "folder: $(pwd)"
echo "noise" >&2
)sh");
  agent.args = {"--acp", "--model", "m", "--banner"};
  agent.env = {{"TARSK_PROBE_VALUE", "agent"}};
  auto output = probe_launch_options(agent, {"--help"});
  ASSERT_TRUE(output) << output.error();
  // "--acp" and "--model m" are stripped before "--help" is added. The "noise" on standard error
  // neither fails the run nor shows up in the text.
  EXPECT_EQ(*output, "args: --banner --help\nvalue: agent kept\nfolder: " +
                         fs::current_path().string() + "\n");

  // Printing nothing with exit code 0 is a success with an empty string, not an error.
  auto empty = probe_launch_options(script("quiet", "exit 0\n"), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST_F(LaunchProbe, FailuresCarryTheirTexts) {
  // "killed" ends by a signal with nothing on standard error, so its message stops after the colon
  // and space. Byte \377 becomes the replacement character in an error text, but on standard
  // output it fails the probe.
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"fails", "echo 'usage: lots of help'\nprintf '  two words\\n' >&2\nexit 1\n",
       "ACP capability probe failed: two words"},
      {"killed", "kill -9 $$\n", "ACP capability probe failed: "},
      {"lossy", "printf 'bad \\377 byte\\n' >&2\nexit 2\n",
       "ACP capability probe failed: bad \xEF\xBF\xBD byte"},
      {"binary", "printf 'ok\\377'\n",
       "ACP capability probe returned invalid UTF-8: invalid UTF-8 sequence at byte index 2"},
  };
  for (const auto& c : cases) {
    auto output = probe_launch_options(script(c.name, c.body), {});
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error(), c.error) << c.name;
  }

  ConfiguredAgent missing;
  missing.command = "tarsk-no-such-program-anywhere";
  auto output = probe_launch_options(missing, {"--help"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "No such file or directory (os error 2)");
}

TEST_F(LaunchProbe, ReadsBothStreamsWholeWithoutALimit) {
  // Two megabytes on each stream at once: neither pipe may stall the other.
  auto output = probe_launch_options(script("flood",
                                            "head -c 2097152 /dev/zero | tr '\\0' 'e' >&2 &\n"
                                            "head -c 2097152 /dev/zero | tr '\\0' 'o'\nwait\n"),
                                     {});
  ASSERT_TRUE(output) << output.error().substr(0, 200);
  EXPECT_EQ(output->size(), 2097152u);
  EXPECT_EQ(output->find_first_not_of('o'), std::string::npos);
}

TEST_F(LaunchProbe, AProgramPastTheLimitIsKilledWithWhatItStarted) {
  const fs::path pids = dir_.path() / "pids";
  // The pids are collected in a temporary file and renamed into place, so the test finds both or
  // no file at all. The child's pid is written first, then the shell's, which is the order they
  // are read in below.
  auto agent = script("sleeper", "sleep 60 &\necho $! > " + pids.string() + ".tmp\necho $$ >> " +
                                     pids.string() + ".tmp\nmv " + pids.string() + ".tmp " +
                                     pids.string() + "\nwait\n");
  // The limit leaves a loaded machine ample time to start the script and its
  // child before the group is killed.
  auto output = probe_launch_options(agent, {}, 10s);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "ACP capability probe timed out");

  // Both the script and its child are gone (a zombie counts as gone).
  std::ifstream in(pids);
  pid_t child = 0, shell = 0;
  ASSERT_TRUE(in >> child >> shell) << "the script never wrote its pids";
  EXPECT_TRUE(testing::process_gone(child, 30s));
  EXPECT_TRUE(testing::process_gone(shell, 30s));
}

TEST_F(LaunchProbe, AStopAbandonsTheProbe) {
  std::stop_source stop;
  // The probe blocks this thread, so the stop has to come from another. Both the script's 60 s and
  // the 30 s limit lie far beyond the 200 ms, which leaves the stop as what ends the run. `stop`
  // is declared first and so outlives the thread that uses it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto output =
      probe_launch_options(script("slow", "sleep 60\n"), {}, kLaunchProbeLimit, stop.get_token());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "ACP capability probe abandoned");
}

}  // namespace
}  // namespace tarsk::acp
