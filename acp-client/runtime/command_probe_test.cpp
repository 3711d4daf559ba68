// Whether a configured agent's command can be started here, on real files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "acp-client/runtime/command_probe.hpp"
#include "tests/support/files.hpp"
#include "tests/support/json_values.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::acp {
namespace {

namespace fs = std::filesystem;

// Leaves the fields the probe does not read, such as name and source, at their defaults.
ConfiguredAgent agent(std::string id, std::string command, std::vector<std::string> args = {},
                      std::map<std::string, std::string> env = {}) {
  ConfiguredAgent out;
  out.id = std::move(id);
  out.command = std::move(command);
  out.args = std::move(args);
  out.env = std::move(env);
  return out;
}

// An existing entry wins in whatever case it is written, even when its value is empty, and an
// empty launch path adds nothing.
TEST(EnsurePathEntry, AddsThePathOnlyWhereNoneIsSet) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string launch_path;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {{}, "/usr/bin:/bin", {{"PATH", "/usr/bin:/bin"}}},
      {{{"Path", "/mine"}}, "/usr/bin", {{"Path", "/mine"}}},
      {{{"path", ""}}, "/usr/bin", {{"path", ""}}},
      {{{"A", "1"}}, "", {{"A", "1"}}},
  };
  for (auto& c : cases) {
    ensure_path_entry(c.env, c.launch_path);
    EXPECT_EQ(c.env, c.expected);
  }
}

// Uses a real file in a temporary folder, so both the path branch and the PATH search meet the
// file system.
TEST(AgentCommandProbe, PathsMustBeFilesAndNamesMustBeOnTheAgentsPath) {
  tarsk::testing::TempDir dir;
  const fs::path program = dir / "bin" / "tarsk-probe-agent";
  tarsk::testing::write_file(program, "#!/bin/sh\n");
  // The PATH search wants an executable file, so without this permission the rows that find the
  // program by name would fail.
  fs::permissions(program, fs::perms::owner_all);
  const std::string bin = (dir / "bin").string();

  // The row for "sh" sets no env and so relies on the PATH of the test process. The row with a
  // backslash holds no slash, which shows that either character selects the path branch.
  struct Case {
    std::string name, command;
    std::map<std::string, std::string> env;
    bool available;
  } cases[] = {
      {"an existing file", program.string(), {}, true},
      {"a folder", bin, {}, false},
      {"a missing path", bin + "/nothing", {}, false},
      {"a backslash makes a path", "tarsk\\probe", {}, false},
      {"a name on the agent's PATH", "tarsk-probe-agent", {{"PATH", bin}}, true},
      {"the agent's own Path is kept", "tarsk-probe-agent", {{"Path", bin}}, true},
      {"a name off the agent's PATH", "tarsk-probe-agent", {{"PATH", "/nowhere"}}, false},
      {"the program's PATH when the agent sets none", "sh", {}, true},
      {"a name nowhere", "tarsk-probe-agent", {}, false},
      {"a blank command", "", {}, false},
  };
  for (const auto& c : cases) {
    const auto result = probe_agent_command(agent("agent-id", c.command, {}, c.env));
    EXPECT_EQ(result.available, c.available) << c.name;
    EXPECT_EQ(result.agent_id, "agent-id");
    // The message quotes the command as configured, so a blank command gives an empty pair of
    // backticks.
    EXPECT_EQ(result.message,
              c.available ? "Found `" + c.command + "`"
                          : "Configured command `" + c.command +
                                "` is not available and will not fall back to the Registry or an "
                                "installer.")
        << c.name;
  }
}

TEST(AgentCommandProbe, ShowsTheCommandLineTrimmed) {
  // Expects the command to be found, so npx must be on the PATH where this test runs. The message
  // names only the command, while the command field carries the arguments too.
  EXPECT_EQ(
      agent_probe_result_json(probe_agent_command(agent("n", "npx", {"-y", "@scope/agent@1.0.0"}))),
      tarsk::testing::parsed(
          R"({"agentId": "n", "available": true, "command": "npx -y @scope/agent@1.0.0",
                                       "message": "Found `npx`"})"));
  // The blank added after the command is trimmed when no arguments follow.
  EXPECT_EQ(probe_agent_command(agent("n", "npx")).command, "npx");
  // Only the ends are trimmed: " npx " plus a blank, "a", a blank and the empty argument gives "
  // npx  a ", which keeps its two inner blanks.
  EXPECT_EQ(probe_agent_command(agent("n", " npx ", {"a", ""})).command, "npx  a");
}

}  // namespace
}  // namespace tarsk::acp
