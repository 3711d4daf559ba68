// session/update lines through our ACP connection into the notification
// queue, beside the ACP SDK's own client() reading the same stream, in
// alternating rounds. Both read what bench/acp_update_writer.py writes after
// the client's "_bench/go"; both clocks run from that notification to the
// last update taken (ours: off the notification queue, fully read as
// records; the SDK's: in its notification handler, parsed by its schemas).
// Run through bench/acp_notifications_bench.sh, which installs the SDK.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "acp-client/runtime/agent_connection.hpp"
#include "base/json/parse.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
using namespace std::chrono_literals;

constexpr int kUpdates = 100000;

std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}
std::string writer() { return testing::source_dir() + "/bench/acp_update_writer.py"; }

// Seconds for our connection to queue every update; negative on failure.
double ours() {
  acp::ConfiguredAgent agent;
  agent.name = "bench writer";
  agent.command = python();
  agent.args = {writer(), std::to_string(kUpdates)};
  auto [status_tx, status_rx] = base::sync::watch(acp::AgentStartupStatus::starting());
  auto [queue_tx, queue_rx] = base::sync::fifo<acp::NotificationWork>();
  auto [alive_tx, alive_rx] = base::sync::fifo<acp::KeepAlive>();
  auto connection = std::make_shared<acp::ConnectionSlot>();
  acp::AgentConnectionTask task({std::move(agent),
                                 std::move(status_tx),
                                 std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<acp::MetadataSlot>(),
                                 connection,
                                 std::move(alive_rx),
                                 {std::move(queue_tx), nullptr, nullptr},
                                 {},
                                 std::nullopt});
  auto ready = status_rx.wait_for(
      [](const acp::AgentStartupStatus& s) {
        return s.kind != acp::AgentStartupStatus::Kind::Starting;
      },
      base::sync::Wait::within(60s));
  if (!ready || ready->kind != acp::AgentStartupStatus::Kind::Ready) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!connection->copy()->notify("_bench/go", base::json::Json::object())) return -1;
  int seen = 0;
  while (seen < kUpdates) {
    auto item = queue_rx.recv(base::sync::Wait::within(60s));
    if (!item) return -1;
    if (std::holds_alternative<acp::schema::SessionNotification>(*item)) ++seen;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  alive_tx.reset();
  return seconds;
}

// Seconds for the SDK's client; negative on failure.
double sdk() {
  const char* folder = std::getenv("TARSK_ACP_SDK_DIR");
  if (folder == nullptr) return -1;
  const std::string command = "node " + testing::source_dir() +
                              "/bench/acp_sdk_notifications.mjs " + folder + " " + python() + " " +
                              writer() + " " + std::to_string(kUpdates);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return -1;
  auto value = base::json::parse(out);
  if (!value || !value->contains("seconds")) return -1;
  return (*value)["seconds"].get<double>();
}

void BM_AcpNotifications_SideBySide(benchmark::State& state) {
  double ours_total = 0, sdk_total = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Alternate which side goes first, so neither always meets a warmer machine.
    double a, b;
    if (rounds % 2 == 0) {
      a = ours();
      b = sdk();
    } else {
      b = sdk();
      a = ours();
    }
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "our connection failed"
                                : "the SDK side failed (TARSK_ACP_SDK_DIR?)");
      return;
    }
    ours_total += a;
    sdk_total += b;
    ++rounds;
  }
  state.counters["ours_updates_per_s"] = kUpdates * rounds / ours_total;
  state.counters["sdk_updates_per_s"] = kUpdates * rounds / sdk_total;
  state.counters["ours_vs_sdk"] = sdk_total / ours_total;
}
BENCHMARK(BM_AcpNotifications_SideBySide)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
