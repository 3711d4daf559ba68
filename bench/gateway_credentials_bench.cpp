// Many credentials at one address: the gateway's chat route in front of
// the peers bench's zero-delay upstream (bench/gateway_peer_mock.cjs), with
// 2, 40 and 300 providers of distinct keys there, driven by its client
// (bench/gateway_peer_client.cjs): whole answers at concurrency 64, each
// request for the next provider's model in turn. Kept connections are
// shared only by requests of one credential, so each credential needs
// warm connections of its own: the figures are the rate (and its ratio to
// the 2-credential rate, the three measured in turn, round by round) and
// the upstream connections made per request. Run by
// bench/gateway_credentials_bench.sh.
//
// The argument: the upstream's address, `http://localhost:P` (libcurl, as
// for every HTTPS provider) or `http://127.0.0.1:P` (the engine's own
// connections). TARSK_GATEWAY_RATE_ROUNDS sets the rounds (5, of 3 s).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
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

// A gateway whose providers are `count` credentials at one address.
struct Credentials {
  Credentials(std::size_t count, const std::string& host) : count(count) {
    for (std::size_t i = 0; i < count; ++i) {
      gateway::testing::add_test_provider(
          database.pool(), {"P" + std::to_string(i),
                            host,
                            "sk-bench-" + std::to_string(i) + "-Q7vX2mN9pL4kR8sT1wY6",
                            {{"c" + std::to_string(count) + "-m" + std::to_string(i)}},
                            "openai"});
    }
    gateway.emplace(database.pool());
  }
  std::size_t count;
  gateway::testing::KeyedDatabase database;
  std::optional<gateway::testing::TestGateway> gateway;
};

void BM_GatewayCredentials(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const bool own_connections = state.range(0) == 1;
  const std::string scripts = testing::source_dir() + "/bench/";
  const int rounds = bench::env_positive("TARSK_GATEWAY_RATE_ROUNDS", 5);
  for (auto _ : state) {
    bench::LinePeer mock({"node", scripts + "gateway_peer_mock.cjs"});
    const auto port = mock.read_line();
    if (!port) {
      state.SkipWithError("the mock did not start");
      return;
    }
    const std::string host =
        std::string("http://") + (own_connections ? "127.0.0.1" : "localhost") + ":" + *port;
    std::vector<std::unique_ptr<Credentials>> cases;
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (const std::size_t count : {std::size_t{2}, std::size_t{40}, std::size_t{300}}) {
      cases.push_back(std::make_unique<Credentials>(count, host));
      nlohmann::ordered_json target;
      target["name"] = std::to_string(count);
      target["url"] = "http://127.0.0.1:" + std::to_string(cases.back()->gateway->port()) +
                      "/v1/chat/completions";
      target["headers"] = {{"authorization", "Bearer " + cases.back()->database.key()}};
      nlohmann::ordered_json bodies = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < count; ++i) {
        bodies.push_back(R"({"model":"c)" + std::to_string(count) + "-m" + std::to_string(i) +
                         R"(","messages":[{"role":"user","content":"hi"}]})");
      }
      target["whole_bodies"] = bodies;
      targets.push_back(target);
    }
    nlohmann::ordered_json config;
    config["targets"] = targets;
    config["whole_body"] = "";
    config["stream_body"] = "";
    config["latency"] = {{"warmup", 0}, {"rounds", 0}, {"per_round", 0}};
    config["rate"] = {{"rounds", rounds}, {"seconds", 3}, {"concurrency", 64}, {"sync", true}};
    config["soak"] = {{"streams", 0}, {"seconds", 0}, {"rounds", 0}};

    bench::LinePeer client(
        {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)});
    std::map<std::string, std::vector<double>> per_request;  // new connections per answer
    std::string round;
    double connections_before = 0;
    std::optional<std::string> result;
    while (auto line = client.read_line()) {
      if (line->starts_with("result ")) {
        result = line->substr(7);
        break;
      }
      if (line->starts_with("phase rate ")) {
        round = line->substr(11);
        connections_before = mock.ask_number("connections").value_or(0);
      } else if (line->starts_with("phase idle ")) {
        const double answers = std::atof(line->c_str() + 11);
        const double made = mock.ask_number("connections").value_or(0) - connections_before;
        if (answers > 0) per_request[round].push_back(made / answers);
      } else {
        std::fprintf(stderr, "client: %s\n", line->c_str());
        continue;
      }
      client.send("go");  // the client waits for it before it goes on
    }
    if (!result) {
      state.SkipWithError("the client gave no result");
      return;
    }
    auto parsed = base::json::parse(*result);
    if (!parsed) {
      state.SkipWithError("the client's result does not read");
      return;
    }
    std::map<std::string, std::vector<double>> rates;
    for (const auto& c : cases) {
      for (const auto& rate : (*parsed)[std::to_string(c->count)]["rate"]) {
        rates[std::to_string(c->count)].push_back(rate.get<double>());
      }
    }
    std::printf(
        "\n%s, %d rounds of 3 s at concurrency 64\n",
        own_connections ? "own connections (http://127.0.0.1:P)" : "libcurl (http://localhost:P)",
        rounds);
    std::printf("%-12s %-14s %-22s %-24s\n", "credentials", "rate /s (med)", "x 2-credential rate",
                "new connections / answer");
    for (const auto& c : cases) {
      const std::string name = std::to_string(c->count);
      // The ratio per round, each against the 2-credential rate of its round.
      std::vector<double> ratios;
      for (std::size_t i = 0; i < rates[name].size() && i < rates["2"].size(); ++i) {
        ratios.push_back(rates["2"][i] > 0 ? rates[name][i] / rates["2"][i] : 0);
      }
      std::printf("%-12s %-14.0f %-22.2f %-24.3f\n", name.c_str(), bench::median(rates[name]),
                  bench::median(ratios), bench::median(per_request[name]));
      state.counters["rate_" + name] = bench::median(rates[name]);
      state.counters["ratio_" + name] = bench::median(ratios);
      state.counters["connections_per_answer_" + name] = bench::median(per_request[name]);
    }
  }
}
BENCHMARK(BM_GatewayCredentials)
    ->ArgNames({"own_connections"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarsk
