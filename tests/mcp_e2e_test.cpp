// MCP servers end to end: the real program with a temporary HOME, called
// through its bridge, with server-everything as the stdio server. A server
// process lives only as long as its configuration and the program.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string everything_script() {
  return testing::source_dir() +
         "/.cache/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// The live processes whose command line holds `marker` (zombies excluded).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline("/proc/" + name + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    if (!zombie) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return out;
}

class McpE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(everything_script()))
      GTEST_SKIP() << "server-everything is not installed";
    command_timeout_ = std::chrono::seconds(60);
    ASSERT_NO_FATAL_FAILURE(start());
  }
};

TEST_F(McpE2eTest, NoServerProcessOutlivesItsConfigurationOrTheProgram) {
  // The home folder's path marks this test's server processes.
  const std::string marker = home_.path().string();
  Json created =
      ok("create_mcp_server", {{"input",
                                {{"name", "everything"},
                                 {"transport", "stdio"},
                                 {"command", "node"},
                                 {"args", Json::array({everything_script(), "stdio", marker})}}}});
  const std::string id = created["id"];
  Json tools = ok("discover_mcp_tools", {{"id", id}});
  ASSERT_TRUE(tools.is_array());
  EXPECT_FALSE(tools.empty());
  EXPECT_EQ(ok("list_mcp_tools", {{"serverId", id}}).size(), tools.size());
  EXPECT_EQ(processes_with(marker).size(), 1u);
  ok("discover_mcp_tools", {{"id", id}});
  EXPECT_EQ(processes_with(marker).size(), 1u);  // the same connection again

  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", false}}}});
  EXPECT_TRUE(processes_with(marker).empty());
  ok("update_mcp_server", {{"id", id}, {"input", {{"enabled", true}}}});
  ok("test_mcp_server", {{"id", id}});
  EXPECT_EQ(processes_with(marker).size(), 1u);

  run_->stop();
  EXPECT_TRUE(processes_with(marker).empty());
  EXPECT_EQ(run_->output().find("Could not close all MCP stdio clients"), std::string::npos)
      << run_->output();
}

}  // namespace
}  // namespace tarsk
