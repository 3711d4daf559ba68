// Streams that must end: the gateway's chat route in front of the peers
// bench's zero-delay upstream (bench/gateway_peer_mock.cjs), driven by its
// client (bench/gateway_peer_client.cjs): rounds of whole answers at
// concurrency 64, then soaks of 256 keep-alive streams of 100 events 5 ms
// apart. The client's watchdog counts every stream that receives nothing
// for 10 s (and gives it up): a stream the gateway left open for ever.
// Run by bench/gateway_stream_soak_bench.sh.
//
// Arguments: the upstream's address, `http://localhost:P` (a host name: the
// libcurl transport, as for every HTTPS provider) or `http://127.0.0.1:P`
// (the engine's own connections); and whether the gateway is throttled as
// a loaded container is: this process (the gateway's) stopped for 0.3 s of
// every 1.2 s by a child that sends it SIGSTOP and SIGCONT.
// TARSK_GATEWAY_SOAK_RUNS sets the runs per case (4), each on a fresh
// upstream, gateway and client; TARSK_GATEWAY_SOAK_SECONDS each soak (8 s),
// TARSK_GATEWAY_SOAK_ROUNDS the soaks per run (2).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "bench/bench_program.hpp"
#include "bench/gateway_peer_run.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

// One run: a fresh upstream, gateway and client. Gives the bytes each
// stalled stream had received, or none when the run could not be made.
std::optional<std::vector<double>> soak_run(const std::string& scripts, bool own_connections,
                                            bool throttled, nlohmann::ordered_json& events) {
  bench::LinePeer mock({"node", scripts + "gateway_peer_mock.cjs"});
  const auto port = mock.read_line();
  if (!port) return std::nullopt;
  const std::string host = own_connections ? "127.0.0.1" : "localhost";
  gateway::testing::KeyedDatabase database;
  gateway::testing::add_test_provider(
      database.pool(),
      {"Mock", "http://" + host + ":" + *port, "sk-mock", {{"m"}, {"s100-g5"}}, "openai"});
  gateway::testing::TestGateway ours(database.pool());

  nlohmann::ordered_json config =
      bench::gateway_chat_config(ours.port(), database.key(), "s100-g5");
  config["latency"] = {{"warmup", 0}, {"rounds", 0}, {"per_round", 0}};
  config["rate"] = {{"rounds", 3}, {"seconds", 3}, {"concurrency", 64}};
  config["soak"] = {{"streams", 256},
                    {"seconds", bench::env_positive("TARSK_GATEWAY_SOAK_SECONDS", 8)},
                    {"rounds", bench::env_positive("TARSK_GATEWAY_SOAK_ROUNDS", 2)},
                    {"watchdog_ms", 10000}};

  std::optional<bench::Throttle> throttle;
  if (throttled) throttle.emplace(300, 1200);
  bench::LinePeer client(
      {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)});
  const std::optional<std::string> result = bench::client_result(client);
  throttle.reset();
  if (!result) return std::nullopt;
  auto parsed = base::json::parse(*result);
  if (!parsed) return std::nullopt;
  events = (*parsed)["tarsk"]["events"];
  std::vector<double> stalls;
  for (const auto& bytes : (*parsed)["tarsk"]["stalled_bytes"])
    stalls.push_back(bytes.get<double>());
  return stalls;
}

void BM_GatewayStreamSoak(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const bool own_connections = state.range(0) == 1;
  const bool throttled = state.range(1) == 1;
  const std::string scripts = testing::source_dir() + "/bench/";
  const int runs = bench::env_positive("TARSK_GATEWAY_SOAK_RUNS", 4);
  for (auto _ : state) {
    int stalled_runs = 0;
    double stalled_streams = 0;
    for (int run = 0; run < runs; ++run) {
      nlohmann::ordered_json events;
      const auto stalls = soak_run(scripts, own_connections, throttled, events);
      if (!stalls) {
        state.SkipWithError("a run did not give its result (node, the mock, the client)");
        return;
      }
      std::string sizes;
      for (std::size_t i = 0; i < std::min<std::size_t>(stalls->size(), 8); ++i) {
        sizes += (i > 0 ? ", " : "") + std::to_string(static_cast<long>((*stalls)[i]));
      }
      std::printf("%s%s run %d: %zu streams stalled%s%s%s, %s events\n",
                  own_connections ? "own connections" : "libcurl", throttled ? " (throttled)" : "",
                  run + 1, stalls->size(), stalls->empty() ? "" : " (bytes: ", sizes.c_str(),
                  stalls->empty() ? "" : ")", events.dump().c_str());
      stalled_runs += stalls->empty() ? 0 : 1;
      stalled_streams += static_cast<double>(stalls->size());
    }
    state.counters["runs"] = runs;
    state.counters["runs_with_a_stall"] = stalled_runs;
    state.counters["stalled_streams"] = stalled_streams;
  }
}
BENCHMARK(BM_GatewayStreamSoak)
    ->ArgNames({"own_connections", "throttled"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarsk
