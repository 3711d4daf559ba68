// tools/list round trips to server-everything, over stdio and over
// streamable HTTP, through our own MCP client beside the official
// TypeScript SDK's client (bench/mcp_sdk_tools_list.cjs, one process kept
// for all rounds, with its own servers): half a second of round trips each,
// ours then the SDK's, round after round. bench/mcp_tools_list_bench.sh
// installs the servers and the SDK and sets:
//
//   TARSK_MCP_NODE_DIR  the folder whose node_modules holds server-everything
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process/child_process.hpp"
#include "bench/bench_program.hpp"
#include "bench/side_by_side.hpp"
#include "core/mcp_client/http_client.hpp"
#include "core/mcp_client/stdio_client.hpp"
#include "tests/support/test_paths.hpp"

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

constexpr double kRoundSeconds = 0.5;
constexpr int kRounds = 8;

// Round trips per second for kRoundSeconds; none after a failure.
std::optional<double> round_trips(mcp::McpSession& session) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  const auto end = began + std::chrono::duration<double>(kRoundSeconds);
  std::int64_t trips = 0;
  while (Clock::now() < end) {
    auto tools = mcp::list_all_tools(session, mcp::WaitLimit::within(30s));
    if (!tools) return std::nullopt;
    benchmark::DoNotOptimize(tools->size());
    ++trips;
  }
  return static_cast<double>(trips) / std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_McpToolsList_SideBySide(benchmark::State& state) {
  auto script = everything_script();
  if (!script) {
    state.SkipWithError("TARSK_MCP_NODE_DIR does not hold server-everything");
    return;
  }
  // Ours over stdio.
  mcp::StdioLaunchSpec spec{"bench", "node", {*script, "stdio"}, {}};
  auto connection = mcp::open_stdio_connection(spec, {}, mcp::WaitLimit::within(30s));
  if (!connection) {
    state.SkipWithError(connection.error().message().c_str());
    return;
  }
  // Ours over streamable HTTP, to a server of its own.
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
  // The SDK, its clients connected before the first round.
  tarsk::bench::LinePeer sdk(
      {"node", tarsk::testing::source_dir() + "/bench/mcp_sdk_tools_list.cjs"},
      {{"TARSK_MCP_NODE_DIR", std::getenv("TARSK_MCP_NODE_DIR")}});
  if (sdk.read_line() != "ready") {
    state.SkipWithError("the SDK's client did not connect");
    return;
  }
  tarsk::bench::Samples ours_stdio, sdk_stdio, ours_http, sdk_http;
  const std::string seconds = std::to_string(kRoundSeconds);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto a = round_trips(*connection->client);
      auto b = sdk.ask_number("stdio " + seconds);
      auto c = round_trips(client);
      auto d = sdk.ask_number("http " + seconds);
      if (!a || !b || !c || !d) {
        state.SkipWithError("a round of round trips failed");
        return;
      }
      ours_stdio.add(*a);
      sdk_stdio.add(*b);
      ours_http.add(*c);
      sdk_http.add(*d);
    }
  }
  tarsk::bench::print_side_by_side("tools/list over stdio, round trips/s", ours_stdio,
                                   "TypeScript SDK", sdk_stdio, "per s");
  tarsk::bench::print_side_by_side("tools/list over streamable HTTP, round trips/s", ours_http,
                                   "TypeScript SDK", sdk_http, "per s");
  state.counters["stdio_ratio"] = ours_stdio.median() / sdk_stdio.median();
  state.counters["http_ratio"] = ours_http.median() / sdk_http.median();
  client.close();
  server->terminate();
  connection->process->close_stdin();
  connection->process->kill();
}
BENCHMARK(BM_McpToolsList_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
