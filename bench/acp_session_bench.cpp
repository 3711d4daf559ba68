// The time to a live agent session through the runtime (spawn, initialize,
// session/new, `ensure_live_session`) and to a second thread's session on
// the same warm process, beside the ACP SDK's own client() doing the same
// with the same scripted agent (bench/acp_sdk_session.mjs), in alternating
// rounds. Prints both times of both sides and the ratios (above 1: ours is
// faster). Run through bench/acp_session_bench.sh, which installs the SDK.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "acp-client/runtime/acp_runtime.hpp"
#include "base/json/parse.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
using namespace std::chrono_literals;

// Both values are in seconds. The -1 marks a failed run: `ours` and `sdk` return `{}` on failure,
// and the benchmark loop tests for a negative `first`.
struct Times {
  double first = -1;
  double second = -1;
};

std::string scripted_agent() { return testing::source_dir() + "/tests/acp/scripted_agent.mjs"; }

// Builds a new runtime on each call, so `first` includes starting the node process; "bench-2" then
// asks the same runtime for the same agent, which lets it use the process that is already up.
Times ours(const std::string& sdk_folder) {
  acp::ConfiguredAgent agent;
  agent.id = "bench-agent";
  agent.name = "bench agent";
  agent.command = "node";
  agent.args = {scripted_agent(), sdk_folder, "runtime", ""};
  auto runtime = std::make_shared<acp::AcpRuntime>();
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  Times times;
  const auto start = std::chrono::steady_clock::now();
  if (!acp::ensure_live_session(*runtime, "bench-1", agent, "/tmp", {}, false, std::nullopt, tx))
    return {};
  const auto first = std::chrono::steady_clock::now();
  if (!acp::ensure_live_session(*runtime, "bench-2", agent, "/var/tmp", {}, false, std::nullopt,
                                tx))
    return {};
  const auto second = std::chrono::steady_clock::now();
  // The second session is timed from the end of the first, so the two do not overlap: sessions
  // ready 0.30 s and 0.32 s after the start give 0.30 and 0.02.
  times.first = std::chrono::duration<double>(first - start).count();
  times.second = std::chrono::duration<double>(second - first).count();
  runtime->shutdown();
  return times;
}

Times sdk(const std::string& sdk_folder) {
  const std::string command = "node " + testing::source_dir() + "/bench/acp_sdk_session.mjs " +
                              sdk_folder + " " + scripted_agent();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // Reading to end of file comes before pclose, which waits for the script; a non-zero exit status
  // discards the output even when times were printed.
  if (::pclose(pipe) != 0) return {};
  auto value = base::json::parse(out);
  if (!value || !value->contains("first")) return {};
  return {(*value)["first"].get<double>(), (*value)["second"].get<double>()};
}

void BM_AcpSession_SideBySide(benchmark::State& state) {
  const char* folder = std::getenv("TARSK_ACP_SDK_DIR");
  if (folder == nullptr) {
    state.SkipWithError("TARSK_ACP_SDK_DIR is not set (run bench/acp_session_bench.sh)");
    return;
  }
  // Explicit zeros replace the -1 defaults of `Times`, which would take a second off each sum.
  Times ours_total{0, 0}, sdk_total{0, 0};
  int rounds = 0;
  for (auto _ : state) {
    Times a, b;
    // The side that goes first changes every round; with the six fixed iterations each side leads
    // three times.
    if (rounds % 2 == 0) {
      a = ours(folder);
      b = sdk(folder);
    } else {
      b = sdk(folder);
      a = ours(folder);
    }
    if (a.first < 0 || b.first < 0) {
      state.SkipWithError(a.first < 0 ? "our runtime failed" : "the SDK side failed");
      return;
    }
    ours_total.first += a.first;
    ours_total.second += a.second;
    sdk_total.first += b.first;
    sdk_total.second += b.second;
    ++rounds;
  }
  state.counters["ours_live_ms"] = 1000 * ours_total.first / rounds;
  state.counters["sdk_live_ms"] = 1000 * sdk_total.first / rounds;
  state.counters["ours_shared_ms"] = 1000 * ours_total.second / rounds;
  state.counters["sdk_shared_ms"] = 1000 * sdk_total.second / rounds;
  // Both sums cover the same rounds, so dividing them equals dividing the means: 2.4 s for the SDK
  // and 1.2 s for ours gives 2.
  state.counters["live_ours_vs_sdk"] = sdk_total.first / ours_total.first;
  state.counters["shared_ours_vs_sdk"] = sdk_total.second / ours_total.second;
}
// Real time is reported because much of the wait is for work in other processes, which this
// process's CPU time leaves out.
BENCHMARK(BM_AcpSession_SideBySide)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
