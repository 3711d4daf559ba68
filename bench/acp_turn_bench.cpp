// Prompt turns through a binding's session worker (the drain of the
// notification queue included) beside the ACP SDK's own client() sending
// session/prompt to the same scripted agent (bench/acp_sdk_turn.mjs): a turn
// with one message chunk, and a turn with 10,000 chunks, whose excess over
// the one-chunk turn is the time added per chunk. Prints both sides' times
// and the ratios (above 1: ours is faster). Run through
// bench/acp_turn_bench.sh, which installs the SDK.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "acp-client/runtime/acp_runtime.hpp"
#include "base/json/parse.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
using namespace std::chrono_literals;

// Turns per session in the one-chunk case; the calls with kManyChunks pass 3 instead, as each of
// those turns carries 10,000 chunks.
constexpr int kTurns = 20;
constexpr int kManyChunks = 10000;

std::string scripted_agent() { return testing::source_dir() + "/tests/acp/scripted_agent.mjs"; }

// Takes a copy because it sorts. An even count yields the upper of the two middle values: 20 turns
// give index 10, the 11th smallest. An empty list gives -1, the same mark the callers use for a
// failed run.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median time of `turns` prompts of one session, from the request to the
// delivered result; -1 when a turn fails.
double ours(const std::string& sdk_folder, const std::string& flags, int turns) {
  acp::ConfiguredAgent agent;
  agent.id = "bench-agent";
  agent.name = "bench agent";
  agent.command = "node";
  agent.args = {scripted_agent(), sdk_folder, "runtime", flags};
  auto runtime = std::make_shared<acp::AcpRuntime>();
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  if (!acp::ensure_live_session(*runtime, "bench", agent, "/tmp", {}, false, std::nullopt, tx))
    return -1;
  auto handle = acp::require_live_process(*runtime, "bench");
  if (!handle) return -1;
  std::vector<double> seconds;
  for (int i = 0; i < turns; ++i) {
    // Each turn has its own event queue and one-shot reply. Nothing here reads `events_rx`, but it
    // stays in scope until the result is in, so the queue keeps its receiver while the worker
    // sends.
    auto [events_tx, events_rx] = base::sync::fifo<acp::RuntimeEvent>();
    auto [reply_tx, reply_rx] = base::sync::oneshot<acp::TurnResult>();
    // fetch_add returns the old value, so adding 1 gives this turn the number the counter now
    // holds: a counter at 0 makes it turn 1.
    const std::uint64_t turn = handle->binding()->started_turns->fetch_add(1) + 1;
    // The route is marked as starting before the request is queued, so the worker cannot pick up
    // the turn ahead of that state.
    handle->route().set_prompt(acp::PromptState::Starting);
    acp::schema::TextContent hi;
    hi.text = "hi";
    // The clock starts once the channels and the message exist, so it covers the send, the turn
    // and the delivery of the result.
    const auto start = std::chrono::steady_clock::now();
    (void)handle->binding()->prompt_tx.send(acp::PromptTurnRequest{
        {std::move(hi)}, std::nullopt, events_tx, turn, std::move(reply_tx)});
    // Two failures end the run here: no reply within 120 s or a closed channel (`!result`), and a
    // reply that carries a failed turn (`!*result`).
    auto result = reply_rx.recv(base::sync::Wait::within(120s));
    if (!result || !*result) return -1;
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  runtime->shutdown();
  return median(seconds);
}

// The script runs `turns` prompts and prints their times as one list, which goes through the same
// `median` as ours. An empty list therefore comes back as -1 and counts as a failure.
double sdk(const std::string& sdk_folder, const std::string& flags, int turns) {
  const std::string command = "node " + testing::source_dir() + "/bench/acp_sdk_turn.mjs " +
                              sdk_folder + " " + scripted_agent() + " " + flags + " " +
                              std::to_string(turns);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return -1;
  auto value = base::json::parse(out);
  if (!value || !value->contains("seconds")) return -1;
  return median((*value)["seconds"].get<std::vector<double>>());
}

void BM_AcpTurn_SideBySide(benchmark::State& state) {
  const char* folder = std::getenv("TARSK_ACP_SDK_DIR");
  if (folder == nullptr) {
    state.SkipWithError("TARSK_ACP_SDK_DIR is not set (run bench/acp_turn_bench.sh)");
    return;
  }
  const std::string one = "updates=1";
  const std::string many = "updates=" + std::to_string(kManyChunks);
  std::vector<double> ours_one, sdk_one, ours_many, sdk_many;
  int rounds = 0;
  for (auto _ : state) {
    double a1, b1, a2, b2;
    // With three rounds, ours leads in rounds 0 and 2 and the SDK in round 1. The one-chunk pair
    // runs before the many-chunk pair in both orders.
    if (rounds % 2 == 0) {
      a1 = ours(folder, one, kTurns);
      b1 = sdk(folder, one, kTurns);
      a2 = ours(folder, many, 3);
      b2 = sdk(folder, many, 3);
    } else {
      b1 = sdk(folder, one, kTurns);
      a1 = ours(folder, one, kTurns);
      b2 = sdk(folder, many, 3);
      a2 = ours(folder, many, 3);
    }
    // Checked before anything is stored, so the four lists stay equally long and hold no -1 that
    // could end up as a median.
    if (a1 < 0 || b1 < 0 || a2 < 0 || b2 < 0) {
      state.SkipWithError(a1 < 0 || a2 < 0 ? "our runtime failed" : "the SDK side failed");
      return;
    }
    ours_one.push_back(a1);
    sdk_one.push_back(b1);
    ours_many.push_back(a2);
    sdk_many.push_back(b2);
    ++rounds;
  }
  // A median of the rounds' medians: with three rounds it is the middle one, so a single slow
  // round does not move the result.
  const double o1 = median(ours_one), s1 = median(sdk_one), o2 = median(ours_many),
               s2 = median(sdk_many);
  state.counters["ours_one_chunk_ms"] = 1000 * o1;
  state.counters["sdk_one_chunk_ms"] = 1000 * s1;
  state.counters["ours_many_chunks_ms"] = 1000 * o2;
  state.counters["sdk_many_chunks_ms"] = 1000 * s2;
  // The one-chunk turn already pays for one chunk, hence the division by 9,999. With o1 = 0.001 s
  // and o2 = 0.101 s, the extra 0.1 s comes to about 10 µs per chunk.
  state.counters["ours_added_us_per_chunk"] = 1e6 * (o2 - o1) / (kManyChunks - 1);
  state.counters["sdk_added_us_per_chunk"] = 1e6 * (s2 - s1) / (kManyChunks - 1);
  state.counters["one_chunk_ours_vs_sdk"] = s1 / o1;
  state.counters["many_chunks_ours_vs_sdk"] = s2 / o2;
}
BENCHMARK(BM_AcpTurn_SideBySide)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
