// tools/list round trips to server-everything, over stdio and over
// streamable HTTP, through our own MCP client. bench/mcp_tools_list_bench.sh
// runs it beside the official TypeScript SDK's client on the same server and
// prints both ratios.
//
//   TARSK_MCP_NODE_DIR  the folder whose node_modules holds server-everything
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process/child_process.hpp"
#include "core/mcp_client/http_client.hpp"
#include "core/mcp_client/stdio_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace mcp = tarsk::core::mcp;

std::optional<std::string> everything_script() {
  const char* dir = std::getenv("TARSK_MCP_NODE_DIR");
  if (!dir) return std::nullopt;
  std::string path =
      std::string(dir) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void run_round_trips(benchmark::State& state, mcp::McpSession& session) {
  std::int64_t trips = 0;
  for (auto _ : state) {
    auto tools = mcp::list_all_tools(session, mcp::WaitLimit::within(30s));
    if (!tools) {
      state.SkipWithError(tools.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(tools->size());
    ++trips;
  }
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
}

void BM_McpToolsList_Stdio(benchmark::State& state) {
  auto script = everything_script();
  if (!script) {
    state.SkipWithError("TARSK_MCP_NODE_DIR does not hold server-everything");
    return;
  }
  mcp::StdioLaunchSpec spec{"bench", "node", {*script, "stdio"}, {}};
  auto connection = mcp::open_stdio_connection(spec, {}, mcp::WaitLimit::within(30s));
  if (!connection) {
    state.SkipWithError(connection.error().message().c_str());
    return;
  }
  run_round_trips(state, *connection->client);
  connection->process->close_stdin();
  connection->process->kill();
}
BENCHMARK(BM_McpToolsList_Stdio)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_McpToolsList_StreamableHttp(benchmark::State& state) {
  auto script = everything_script();
  if (!script) {
    state.SkipWithError("TARSK_MCP_NODE_DIR does not hold server-everything");
    return;
  }
  const std::uint16_t port = free_port();
  auto server =
      tarsk::base::process::ChildProcess::spawn({.argv = {"node", *script, "streamableHttp"},
                                                 .cwd = std::nullopt,
                                                 .env = {{"PORT", std::to_string(port)}},
                                                 .stdin_mode = tarsk::base::process::Stdio::Null,
                                                 .stdout_mode = tarsk::base::process::Stdio::Null,
                                                 .stderr_mode = tarsk::base::process::Stdio::Null});
  if (!server) {
    state.SkipWithError("could not start server-everything");
    return;
  }
  mcp::HttpMcpClient client("http://127.0.0.1:" + std::to_string(port) + "/mcp", {});
  // The server needs a moment to listen.
  std::optional<std::string> failure;
  for (int i = 0; i < 100; ++i) {
    auto ready = mcp::initialize_session(client, mcp::WaitLimit::within(5s));
    if (ready) {
      failure.reset();
      break;
    }
    failure = ready.error().message();
    std::this_thread::sleep_for(100ms);
  }
  if (failure) {
    state.SkipWithError(failure->c_str());
    return;
  }
  run_round_trips(state, client);
  client.close();
  server->terminate();
}
BENCHMARK(BM_McpToolsList_StreamableHttp)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace
