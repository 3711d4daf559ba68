// MCP servers end to end: the real program with a temporary HOME, called
// through its bridge, with server-everything as the stdio server. A server
// process lives only as long as its configuration and the program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// The live processes whose command line holds `marker` (zombies and the
// process keepers that watch them excluded).
// A /proc file's text; empty when the process went away meanwhile (a read
// of a process that has just exited fails with ESRCH).
std::string read_proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc_text("/proc/" + name + "/cmdline");
    if (text.find(marker) == std::string::npos) continue;
    if (text.find("tarsk-process-keeper") != std::string::npos) continue;
    std::istringstream status(read_proc_text("/proc/" + name + "/status"));
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    if (!zombie) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return out;
}

// Waits (up to a generous deadline) until `done` holds; returns it.
template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return done();
}

// Waits until no live process's command line holds `marker`.
bool all_gone(const std::string& marker) {
  return wait_until([&] { return processes_with(marker).empty(); });
}

// A stdio MCP server (Python) that starts a helper of its own, which stays
// in the server's process group: a process whose command line ends in
// `helper_marker`. The helper holds none of the server's streams, so only
// the group's end can end it early.
std::string helper_server_script(const std::filesystem::path& dir,
                                 const std::string& helper_marker) {
  const auto path = dir / "helper_server.py";
  std::ofstream(path)
      << "import json, subprocess, sys\n"
         "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)', '"
      << helper_marker
      << "'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, "
         "stderr=subprocess.DEVNULL)\n"
         "for line in sys.stdin:\n"
         "  m = json.loads(line)\n"
         "  if 'id' not in m: continue\n"
         "  if m.get('method') == 'initialize':\n"
         "    r = {'protocolVersion':'2025-06-18','capabilities':{},"
         "'serverInfo':{'name':'h','version':'1'}}\n"
         "  else:\n"
         "    r = {'tools':[{'name':'t','inputSchema':{'type':'object'}}]}\n"
         "  print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':r}), flush=True)\n";
  return path.string();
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

// What a server starts in its group ends with it: when the server is
// refreshed, removed, and when the program exits.
TEST_F(McpE2eTest, HelpersOfAServerEndWithItsRefreshRemovalAndTheProgramsExit) {
  const std::string marker = home_.path().string() + "-helper";
  const std::string script = helper_server_script(home_.path(), marker);
  const Json input = {{"name", "helper"},
                      {"transport", "stdio"},
                      {"command", "python3"},
                      {"args", Json::array({script})}};
  const std::string id = ok("create_mcp_server", {{"input", input}})["id"];
  ok("discover_mcp_tools", {{"id", id}});
  const auto first = processes_with(marker);
  ASSERT_EQ(first.size(), 1u);

  // Refreshed: the server starts anew, its old helper is gone.
  ok("update_mcp_server", {{"id", id}, {"input", {{"env", {{"X_REFRESH", "1"}}}}}});
  ok("discover_mcp_tools", {{"id", id}});
  wait_until([&] {
    const auto now = processes_with(marker);
    return now.size() == 1 && now[0] != first[0];
  });
  const auto second = processes_with(marker);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  // Removed: the server and its helper end.
  ok("delete_mcp_server", {{"id", id}});
  EXPECT_TRUE(all_gone(marker));

  // The program exits: the same.
  const std::string again = ok("create_mcp_server", {{"input", input}})["id"];
  ok("discover_mcp_tools", {{"id", again}});
  ASSERT_EQ(processes_with(marker).size(), 1u);
  run_->stop();
  EXPECT_TRUE(all_gone(marker));
}

// kill -9 of the program: the keeper of each server ends the server's group.
TEST_F(McpE2eTest, HelpersOfAServerEndWhenTheProgramIsKilled) {
  const std::string marker = home_.path().string() + "-helper";
  const std::string script = helper_server_script(home_.path(), marker);
  const std::string id = ok("create_mcp_server", {{"input",
                                                   {{"name", "helper"},
                                                    {"transport", "stdio"},
                                                    {"command", "python3"},
                                                    {"args", Json::array({script})}}}})["id"];
  ok("discover_mcp_tools", {{"id", id}});
  ASSERT_EQ(processes_with(marker).size(), 1u);
  run_->kill();
  EXPECT_TRUE(all_gone(marker));
  EXPECT_TRUE(processes_with(script).empty());
}

}  // namespace
}  // namespace tarsk
