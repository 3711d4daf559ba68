// HTTPS upstreams: the gateway's chat route in front of the peers bench's
// zero-delay upstream (bench/gateway_peer_mock.cjs) speaking TLS with a
// certificate made here, which the gateway's engines, the Node client
// (bench/gateway_peer_client.cjs) and Portkey are told to trust. Every
// HTTPS provider goes through the libcurl transport. Run by
// bench/gateway_tls_bench.sh, which installs Portkey.
//
// BM_GatewayTlsUpstream (HTTP/1.1 over TLS): whole answers at concurrency
// 256 on one credential, direct, through Portkey and through the gateway,
// round by round in turn (TARSK_GATEWAY_RATE_ROUNDS, 3 by default, of 4 s):
// each one's rate, its ratio to the direct rate of its round, and the
// upstream connections it made per answer; then 10,000 streams of 20
// events through each, 256 at once, and the resident memory of this
// process (the gateway's) and Portkey's when idle (after a few answers at
// concurrency 1) and after the streams.
//
// BM_GatewayHttp2Throttled: an HTTP/2 upstream that allows 10 streams at
// once with windows of 16 KiB, and this process stopped for 0.3 s of every
// 1.2 s (as a loaded container is): 20,000 streams of 50 events 5 ms apart
// through the gateway, 512 at once (TARSK_GATEWAY_H2_STREAMS and
// TARSK_GATEWAY_H2_CONCURRENCY); the streams that ended in an error
// event and the first of their texts, and those the client's watchdog gave
// up (nothing for 15 s).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

using bench::peer_target;
using Certificate = bench::TrustedCertificate;

// The client's result, read; none when the run is skipped (with why).
std::optional<base::json::Json> read_result(benchmark::State& state,
                                            const std::optional<std::string>& result) {
  // On either failure the state is already marked as skipped with its reason, so a caller that
  // gets none only has to return.
  if (!result) {
    state.SkipWithError("the client gave no result");
    return std::nullopt;
  }
  auto parsed = base::json::parse(*result);
  if (!parsed) {
    state.SkipWithError("the client's result does not read");
    return std::nullopt;
  }
  // The document is moved out of the parse result into the returned optional, which spares a copy
  // of the whole JSON tree.
  return std::move(*parsed);
}

// It has no "stream" key, so it asks for a whole answer. Its model "m" has to be among those given
// to add_test_provider in both benchmarks below.
const char* const kWholeBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// The client process drives the load, while this process hosts the gateway and answers the
// client's phase lines. Figures therefore come from two places: rates and errors from the client's
// final JSON, connection counts and memory from the line handler here.
void BM_GatewayTlsUpstream(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const std::string scripts = testing::source_dir() + "/bench/";
  const int rounds = bench::env_positive("TARSK_GATEWAY_RATE_ROUNDS", 3);
  // Without this variable Portkey is neither started nor made a target, and the loops over names
  // further down pass over it because the result has no such key.
  const char* portkey_dir = std::getenv("TARSK_PORTKEY_DIR");
  Certificate certificate;
  if (!certificate.ok) {
    state.SkipWithError("the certificate could not be made");
    return;
  }
  // Node reads this variable only as it starts, so it has to be in the client's environment at
  // launch. The client needs it for the direct target, where it speaks HTTPS to the mock itself.
  const std::vector<std::pair<std::string, std::string>> trusting{
      {"NODE_EXTRA_CA_CERTS", certificate.cert}};
  for (auto _ : state) {
    bench::LinePeer mock(
        {"node", scripts + "gateway_peer_mock.cjs", "--tls", certificate.cert, certificate.key});
    const auto port = mock.read_line();
    if (!port) {
      state.SkipWithError("the mock did not start");
      return;
    }
    const std::string upstream = "https://localhost:" + *port;
    // Declared outside the branch so that the process lives to the end of the iteration: its pid
    // is needed again for the memory reading after the streams.
    std::optional<bench::LinePeer> portkey;
    const std::uint16_t portkey_port = bench::free_port();
    if (portkey_dir != nullptr) {
      portkey.emplace(
          std::vector<std::string>{"node",
                                   std::string(portkey_dir) +
                                       "/node_modules/@portkey-ai/gateway/build/"
                                       "start-server.js",
                                   "--port=" + std::to_string(portkey_port), "--headless"},
          std::vector<std::pair<std::string, std::string>>{
              {"NODE_ENV", "production"}, {"NODE_EXTRA_CA_CERTS", certificate.cert}});
      if (!bench::wait_listening(portkey_port)) {
        state.SkipWithError("Portkey did not start");
        return;
      }
    }
    // The gateway is built on this database's pool, so the database is declared first and, as
    // locals are destroyed in reverse order, outlives it.
    gateway::testing::KeyedDatabase database;
    gateway::testing::add_test_provider(
        database.pool(), {"Mock", upstream, "sk-mock", {{"m"}, {"s20-g0"}}, "openai"});
    gateway::testing::TestGateway ours(database.pool());

    nlohmann::ordered_json targets = nlohmann::ordered_json::array({peer_target(
        "direct", upstream + "/v1/chat/completions", nlohmann::ordered_json::object())});
    if (portkey) {
      // The client reaches Portkey over plain HTTP, and TLS is used on Portkey's own way to the
      // mock. The custom host carries the /v1 prefix, whereas the provider added to the gateway
      // above is given the bare address.
      targets.push_back(peer_target(
          "portkey", "http://127.0.0.1:" + std::to_string(portkey_port) + "/v1/chat/completions",
          {{"authorization", "Bearer sk-mock"},
           {"x-portkey-provider", "openai"},
           {"x-portkey-custom-host", upstream + "/v1"}}));
    }
    targets.push_back(bench::gateway_chat_target(ours.port(), database.key()));
    nlohmann::ordered_json config;
    config["targets"] = targets;
    config["whole_body"] = kWholeBody;
    config["stream_body"] =
        R"({"model":"s20-g0","messages":[{"role":"user","content":"hi"}],"stream":true})";
    // No latency rounds are measured; the warm-up alone stays, so that the idle memory is read
    // after some answers have passed through.
    config["latency"] = {{"warmup", 20}, {"rounds", 0}, {"per_round", 0}};
    config["rate"] = {{"rounds", rounds}, {"seconds", 4}, {"concurrency", 256}, {"sync", true}};
    // With seconds at 0 the soak is bounded by its total: 10,000 streams for each target, 256 of
    // them open at a time.
    config["soak"] = {{"streams", 256}, {"seconds", 0}, {"rounds", 1}, {"total", 10000}};

    bench::LinePeer client(
        {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)}, trusting);
    // Keyed by target name, as taken from the "phase rate" lines, with one value for each round
    // that gave answers.
    std::map<std::string, std::vector<double>> per_answer;
    std::string round;
    double connections_before = 0;
    long idle_rss = 0, portkey_idle_rss = 0;
    const std::optional<std::string> result =
        bench::client_result(client, [&](const std::string& line) {
          if (line.starts_with("phase rate ")) {
            // Zero means not yet read, so idle memory is taken once, at the first rate phase and
            // before any load at concurrency 256.
            if (idle_rss == 0) {
              idle_rss = bench::resident_kib("self");
              if (portkey) portkey_idle_rss = bench::resident_kib(std::to_string(portkey->pid()));
            }
            // Both prefixes are 11 characters long, so the rest of the line starts at offset 11:
            // "phase rate direct" gives "direct", and the idle line gives the number of answers.
            round = line.substr(11);
            // The mock's count is cumulative, so a round's own share is the difference between two
            // readings. With 1,000 before, 1,512 after and 51,200 answers, the round made 512 /
            // 51,200 = 0.01 connections per answer.
            connections_before = mock.ask_number("connections").value_or(0);
          } else if (line.starts_with("phase idle ")) {
            const double answers = std::atof(line.c_str() + 11);
            const double made = mock.ask_number("connections").value_or(0) - connections_before;
            // A round without answers adds no entry, which avoids a division by zero and can leave
            // this list shorter than the list of rates.
            if (answers > 0) per_answer[round].push_back(made / answers);
          } else {
            return;
          }
          // Reached only for the two phase lines; other lines return above and get no reply.
          client.send("go");
        });
    // Memory is read two seconds after the result arrives and before that result is parsed, so the
    // parsed tree does not count towards this process's resident size.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after_rss = bench::resident_kib("self");
    const long portkey_after_rss =
        portkey ? bench::resident_kib(std::to_string(portkey->pid())) : 0;
    const std::optional<base::json::Json> parsed = read_result(state, result);
    if (!parsed) return;
    std::printf(
        "\nTLS upstream (HTTP/1.1), one credential, whole answers at concurrency 256, %d rounds "
        "of 4 s in turn; load %s\n",
        rounds, bench::load_average().c_str());
    std::printf("%-8s %-16s %-22s %-24s\n", "", "rate /s (med)", "x direct (min/med)",
                "new connections / answer (max/med)");
    std::vector<double> direct_rates;
    for (const auto& rate : (*parsed)["direct"]["rate"]) direct_rates.push_back(rate.get<double>());
    for (const std::string name : {"direct", "portkey", "tarsk"}) {
      if (!parsed->contains(name)) continue;
      std::vector<double> rates, ratios;
      for (const auto& rate : (*parsed)[name]["rate"]) rates.push_back(rate.get<double>());
      // Round i is compared with the direct rate of the same round i, so a change in machine load
      // between rounds weighs less: 900 against 1,200 gives 0.75. The shorter list bounds the
      // loop, and a direct rate of 0 gives a ratio of 0.
      for (std::size_t i = 0; i < rates.size() && i < direct_rates.size(); ++i) {
        ratios.push_back(direct_rates[i] > 0 ? rates[i] / direct_rates[i] : 0);
      }
      // operator[] adds an empty list for a target that recorded no round, hence the empty checks
      // below: dereferencing min_element or max_element of an empty range is undefined.
      const auto& made = per_answer[name];
      // The worst round stands beside the median in both columns, which is the minimum for the
      // ratio and the maximum for connections per answer.
      std::printf(
          "%-8s %-16.0f %6.2f / %-13.2f %6.3f / %-10.3f\n", name.c_str(), bench::median(rates),
          ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
          bench::median(ratios), made.empty() ? 0 : *std::max_element(made.begin(), made.end()),
          bench::median(made));
      state.counters[name + "_rate"] = bench::median(rates);
      state.counters[name + "_ratio"] = bench::median(ratios);
      state.counters[name + "_connections_per_answer"] = bench::median(made);
    }
    std::printf("tarsk    RSS idle %ld KiB, after 10,000 streams %ld KiB (%.2f x)\n", idle_rss,
                after_rss, idle_rss > 0 ? static_cast<double>(after_rss) / idle_rss : 0.0);
    if (portkey) {
      std::printf(
          "portkey  RSS idle %ld KiB, after 10,000 streams %ld KiB (%.2f x)\n", portkey_idle_rss,
          portkey_after_rss,
          portkey_idle_rss > 0 ? static_cast<double>(portkey_after_rss) / portkey_idle_rss : 0.0);
    }
    state.counters["tarsk_rss_after_over_idle"] =
        idle_rss > 0 ? static_cast<double>(after_rss) / idle_rss : 0.0;
    // Stream errors are only printed: they neither skip the benchmark nor change the counters set
    // above.
    for (const std::string name : {"direct", "portkey", "tarsk"}) {
      if (!parsed->contains(name)) continue;
      const auto& errors = (*parsed)[name]["errors"];
      if (!errors.empty()) {
        std::printf("%-8s %zu streams ended in an error, the first: %s\n", name.c_str(),
                    errors.size(), errors[0].get<std::string>().c_str());
      }
    }
  }
}
// One iteration, since the body repeats its own rounds and starts several processes. Real time is
// used because much of the work happens outside this thread, where its CPU time would not show it.
BENCHMARK(BM_GatewayTlsUpstream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GatewayHttp2Throttled(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const std::string scripts = testing::source_dir() + "/bench/";
  Certificate certificate;
  if (!certificate.ok) {
    state.SkipWithError("the certificate could not be made");
    return;
  }
  for (auto _ : state) {
    // The last two arguments are the mock's limits: 10 streams at once and windows of 16,384
    // bytes. At 10 to a connection, 512 concurrent streams need at least 52 connections, or some
    // must wait.
    bench::LinePeer mock({"node", scripts + "gateway_peer_mock.cjs", "--h2", certificate.cert,
                          certificate.key, "10", "16384"});
    const auto port = mock.read_line();
    if (!port) {
      state.SkipWithError("the mock did not start");
      return;
    }
    gateway::testing::KeyedDatabase database;
    gateway::testing::add_test_provider(
        database.pool(),
        {"Mock", "https://localhost:" + *port, "sk-mock", {{"m"}, {"s50-g5"}}, "openai"});
    gateway::testing::TestGateway ours(database.pool());
    nlohmann::ordered_json config;
    config["targets"] =
        nlohmann::ordered_json::array({bench::gateway_chat_target(ours.port(), database.key())});
    config["whole_body"] = kWholeBody;
    config["stream_body"] =
        R"({"model":"s50-g5","messages":[{"role":"user","content":"hi"}],"stream":true})";
    config["latency"] = {{"warmup", 0}, {"rounds", 0}, {"per_round", 0}};
    config["rate"] = {{"rounds", 0}, {"seconds", 0}, {"concurrency", 0}};
    const int streams = bench::env_positive("TARSK_GATEWAY_H2_STREAMS", 20000);
    const int concurrency = bench::env_positive("TARSK_GATEWAY_H2_CONCURRENCY", 512);
    // The names cross here: the key "streams" takes the number open at once (512 by default), and
    // "total" takes the variable streams (20,000).
    config["soak"] = {{"streams", concurrency},
                      {"seconds", 0},
                      {"rounds", 1},
                      {"total", streams},
                      {"watchdog_ms", 15000}};
    std::optional<bench::Throttle> throttle;
    // Times are in milliseconds: stopped for 300 of every 1,200, so the gateway runs three
    // quarters of the time. The 15,000 ms watchdog spans more than 12 such periods, so one stop
    // alone cannot trip it. The mock and the client are separate processes and keep running
    // meanwhile.
    throttle.emplace(300, 1200);
    // The gateway is the only target, so this client is not handed the certificate as the one
    // above is.
    bench::LinePeer client(
        {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)});
    const std::optional<std::string> result = bench::client_result(client);
    // Ended before the result is looked at, so that a failed run also leaves this process
    // unthrottled while it reads, prints and tears down.
    throttle.reset();
    const std::optional<base::json::Json> parsed = read_result(state, result);
    if (!parsed) return;
    const auto& through = (*parsed)["tarsk"];
    std::printf(
        "\nHTTP/2 upstream (10 streams at once, 16 KiB windows), this process stopped 0.3 s of "
        "every 1.2 s: %d streams at %d at once, %.0f events; load %s\n",
        streams, concurrency, through["events"].get<double>(), bench::load_average().c_str());
    // The temporary string behind c_str() lives until the whole printf call ends, so the pointer
    // stays valid while it is printed.
    std::printf("streams ended in an error: %zu%s%s\n", through["errors"].size(),
                through["errors"].empty() ? "" : ", the first: ",
                through["errors"].empty() ? "" : through["errors"][0].get<std::string>().c_str());
    // The list holds one entry for each stream given up, so its length is the count; the byte
    // values themselves are not printed.
    std::printf("streams given up silent: %zu\n", through["stalled_bytes"].size());
    state.counters["error_streams"] = static_cast<double>(through["errors"].size());
    state.counters["stalled_streams"] = static_cast<double>(through["stalled_bytes"].size());
  }
}
BENCHMARK(BM_GatewayHttp2Throttled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarsk
