// The gateway beside Portkey (npm @portkey-ai/gateway 1.15.2), both in
// front of one zero-delay upstream (bench/gateway_peer_mock.cjs) that the
// same client also reaches directly: one Node client
// (bench/gateway_peer_client.cjs) for all three targets, round by round in
// turn. Run by bench/gateway_peers_bench.sh, which installs Portkey.
// - whole answers at concurrency 1: the added p50 and p99 of each gateway;
// - whole answers at concurrency 64: each gateway's rate beside the direct
//   one;
// - 256 streams at once for TARSK_GATEWAY_SOAK_SECONDS per round (30 by
//   default), TARSK_GATEWAY_SOAK_ROUNDS rounds (2 by default): the p99 of
//   the gap between events and its excess over direct, the share of gaps
//   over 10 ms (the upstream sends an event every 5 ms); threads and
//   resident memory of each gateway's process when idle, during its soak
//   and after it.
// Figures are min / median over the rounds; the machine's load is printed
// with them. Our gateway runs in this process (its threads and memory are
// this process's), Portkey in its own.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "bench/bench_program.hpp"
#include "bench/gateway_peer_run.hpp"
#include "gateway/gateway_control.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"

namespace tarsk {
namespace {

// A zero means the figure was not read. The memory ratios further down test for it before they
// divide.
struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
};

// Reads the kernel's text status of one process, where "self" names the calling process. If the
// process has gone, the file does not open, the loop body does not run and both figures stay 0.
ProcessFigures process_figures(const std::string& pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset skips the label. atol then passes over the blanks and stops at the unit, so
    // "VmRSS:   81234 kB" gives 81234.
    if (line.starts_with("VmRSS:")) figures.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) figures.threads = std::atol(line.c_str() + 8);
  }
  return figures;
}

double min_of(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}
// A whole number from the environment, `fallback` when it is not set.
int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // Text that does not begin with a number counts as 0, not as the fallback.
  return text != nullptr ? std::atoi(text) : fallback;
}
std::vector<double> numbers(const nlohmann::ordered_json& list) {
  std::vector<double> out;
  for (const auto& value : list) out.push_back(value.get<double>());
  return out;
}
// Subtracts by position and stops at the end of the shorter list: {1.4, 1.9} minus {1.0, 1.2}
// gives {0.4, 0.7}.
std::vector<double> minus(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] - b[i]);
  return out;
}
// Divides by position, so 9000 against 12000 gives 0.75. A divisor that is zero or negative gives
// 0, which keeps infinities out of the medians.
std::vector<double> over(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return out;
}

// What the sampler saw of one process.
struct Watch {
  // Kept as text because it becomes a folder name under /proc: a number, or "self" for this
  // process.
  std::string pid;
  // Filled at three moments: the idle pair when the first soak is announced, the thread peak by
  // the sampler while this process soaks, and the last figure one second after the client's last
  // line was read.
  long idle_rss_kib = 0, idle_threads = 0, soak_max_threads = 0, after_rss_kib = 0;
};

void BM_GatewayPeers(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Warn);
  const char* portkey_dir = std::getenv("TARSK_PORTKEY_DIR");
  const char* source_dir = std::getenv("TARSK_BENCH_SOURCE_DIR");
  if (!portkey_dir || !source_dir) {
    state.SkipWithError("run bench/gateway_peers_bench.sh (Portkey and the scripts' folder)");
    return;
  }
  const int soak_seconds = env_int("TARSK_GATEWAY_SOAK_SECONDS", 30);
  const int soak_rounds = std::max(1, env_int("TARSK_GATEWAY_SOAK_ROUNDS", 2));
  const std::string scripts = std::string(source_dir) + "/bench/";

  // The mock's first line of output is its port, so reading it also waits until the mock has come
  // that far.
  bench::LinePeer mock({"node", scripts + "gateway_peer_mock.cjs"});
  auto mock_port_line = mock.read_line();
  if (!mock_port_line) {
    state.SkipWithError("the mock did not start");
    return;
  }
  const std::string mock_host = "http://127.0.0.1:" + *mock_port_line;

  // Unlike the mock, this peer is told which port to use, and the run waits below until something
  // listens there.
  const std::uint16_t portkey_port = bench::free_port();
  bench::LinePeer portkey(
      {"node", std::string(portkey_dir) + "/node_modules/@portkey-ai/gateway/build/start-server.js",
       "--port=" + std::to_string(portkey_port), "--headless"},
      {{"NODE_ENV", "production"}});
  if (!bench::wait_listening(portkey_port)) {
    state.SkipWithError("Portkey did not start");
    return;
  }

  // Declared before `ours`, so it is destroyed after the gateway that was given its pool.
  gateway::testing::KeyedDatabase database;
  // The provider points at the same mock that the direct target uses. The two model names are the
  // ones the request bodies below ask for, so they must change together.
  gateway::testing::add_test_provider(
      database.pool(), {"Mock", mock_host, "sk-mock", {{"m"}, {"s200-g5"}}, "openai"});
  gateway::testing::TestGateway ours(database.pool());

  nlohmann::ordered_json config;
  const auto target = [](std::string name, std::string url, nlohmann::ordered_json headers) {
    nlohmann::ordered_json t;
    t["name"] = std::move(name);
    t["url"] = std::move(url);
    t["headers"] = std::move(headers);
    return t;
  };
  // The target names are also the keys under which the results are looked up and the words
  // compared in the soak phases. Renaming one here means renaming it there too.
  config["targets"] = nlohmann::ordered_json::array(
      {target("direct", mock_host + "/v1/chat/completions", nlohmann::ordered_json::object()),
       target("portkey",
              "http://127.0.0.1:" + std::to_string(portkey_port) + "/v1/chat/completions",
              {{"authorization", "Bearer sk-mock"},
               {"x-portkey-provider", "openai"},
               {"x-portkey-custom-host", mock_host + "/v1"}}),
       target("tarsk", "http://127.0.0.1:" + std::to_string(ours.port()) + "/v1/chat/completions",
              {{"authorization", "Bearer " + database.key()}})});
  config["whole_body"] = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  config["stream_body"] =
      R"({"model":"s200-g5","messages":[{"role":"user","content":"hi"}],"stream":true})";
  config["latency"] = {{"warmup", 300}, {"rounds", 10}, {"per_round", 300}};
  config["rate"] = {{"rounds", 5}, {"seconds", 3}, {"concurrency", 64}};
  config["soak"] = {{"streams", 256}, {"seconds", soak_seconds}, {"rounds", soak_rounds}};

  for (auto _ : state) {
    // The whole plan reaches the client as one argument of compact JSON, so the client needs no
    // input from this side once it runs.
    bench::LinePeer client(
        {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)});
    Watch tarsk_watch{"self"};
    Watch portkey_watch{std::to_string(portkey.pid())};
    // Guards `phase` and both Watch objects, which the sampler thread and the loop over the
    // client's lines share.
    std::mutex mutex;
    std::string phase = "warm";
    std::atomic<bool> done{false};
    // Samples both processes; the phase tells which one is soaking.
    std::thread sampler([&] {
      while (!done) {
        {
          std::lock_guard lock(mutex);
          for (Watch* w : {&tarsk_watch, &portkey_watch}) {
            const ProcessFigures now = process_figures(w->pid);
            // The peak is raised just for the gateway that `phase` names. During "soak tarsk" the
            // other process is read as well, but its thread count is dropped.
            if (phase == "soak " + std::string(w == &tarsk_watch ? "tarsk" : "portkey")) {
              w->soak_max_threads = std::max(w->soak_max_threads, now.threads);
            }
          }
        }
        // Sleeps outside the locked block, so the loop over the client's lines can take the mutex
        // between two samples.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::optional<std::string> result;
    bool rate_round = false;  // the client's rate rounds are announced too
    // Ends at the result line, or when the client's output ends, which leaves `result` empty.
    // Lines of neither known form are passed on to stderr.
    while (auto line = client.read_line()) {
      if (line->starts_with("result ")) {
        result = line->substr(7);
        break;
      }
      if (!line->starts_with("phase ")) {
        std::fprintf(stderr, "client: %s\n", line->c_str());
        continue;
      }
      // A "phase rate ..." line and the "phase idle" after it leave `phase` untouched. Stored,
      // they would end the "warm" phase early, and the idle figures would be taken before the rate
      // rounds were over.
      if (line->starts_with("phase rate ") || (rate_round && line->starts_with("phase idle"))) {
        rate_round = line->starts_with("phase rate ");
        continue;
      }
      std::lock_guard lock(mutex);
      if (phase == "warm") {
        // The first soak begins: both gateways have served the latency and
        // rate rounds and stand idle.
        for (Watch* w : {&tarsk_watch, &portkey_watch}) {
          const ProcessFigures now = process_figures(w->pid);
          w->idle_rss_kib = now.rss_kib;
          w->idle_threads = now.threads;
        }
      }
      // "phase soak tarsk" leaves "soak tarsk", the text that the sampler compares with.
      phase = line->substr(6);
    }
    // The join has to come before the early returns below, because destroying a std::thread that
    // is still joinable ends the program. After it the watches belong to this thread alone and
    // need no lock.
    done = true;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Watch* w : {&tarsk_watch, &portkey_watch}) {
      w->after_rss_kib = process_figures(w->pid).rss_kib;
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
    const auto& r = *parsed;
    const auto direct_p50 = numbers(r["direct"]["p50"]);
    const auto direct_p99 = numbers(r["direct"]["p99"]);
    const auto direct_rate = numbers(r["direct"]["rate"]);
    const auto direct_gap = numbers(r["direct"]["gap_p99"]);
    std::printf("\nGateway beside Portkey, one Node client, zero-delay upstream; load %s\n",
                bench::load_average().c_str());
    std::printf("%-8s %-22s %-22s %-22s %-22s %-16s\n", "", "added p50 ms (min/med)",
                "added p99 ms (min/med)", "rate c=64 /s (min/med)", "x direct rate (min/med)",
                "gap p99 ms");
    std::printf("%-8s %-22s %-22s %9.0f / %-10.0f %-22s %6.2f / %-8.2f\n", "direct", "-", "-",
                min_of(direct_rate), bench::median(direct_rate), "-", min_of(direct_gap),
                bench::median(direct_gap));
    for (const std::string name : {"portkey", "tarsk"}) {
      // The difference is taken per position before the median. With direct {1, 2, 9} and a
      // gateway at {2, 4, 10} the differences are {1, 2, 1} and their median is 1, while the
      // medians alone would differ by 2.
      const auto added_p50 = minus(numbers(r[name]["p50"]), direct_p50);
      const auto added_p99 = minus(numbers(r[name]["p99"]), direct_p99);
      const auto rate = numbers(r[name]["rate"]);
      const auto ratio = over(rate, direct_rate);
      const auto gap = numbers(r[name]["gap_p99"]);
      std::printf(
          "%-8s %7.3f / %-12.3f %7.3f / %-12.3f %9.0f / %-10.0f %7.3f / %-12.3f %6.2f / %-8.2f\n",
          name.c_str(), min_of(added_p50), bench::median(added_p50), min_of(added_p99),
          bench::median(added_p99), min_of(rate), bench::median(rate), min_of(ratio),
          bench::median(ratio), min_of(gap), bench::median(gap));
      const std::string prefix = name + "_";
      state.counters[prefix + "added_p50_ms"] = bench::median(added_p50);
      state.counters[prefix + "added_p99_ms"] = bench::median(added_p99);
      state.counters[prefix + "rate_ratio"] = bench::median(ratio);
      // The gap has a floor of its own, set by the client and the upstream, so the counter holds
      // the excess over direct while the table prints the plain gap.
      state.counters[prefix + "gap_p99_over_direct_ms"] = bench::median(minus(gap, direct_gap));
    }
    // The share arrives as a fraction: 0.0125 prints as 1.2500 %.
    for (const std::string name : {"direct", "portkey", "tarsk"}) {
      const auto share = numbers(r[name]["gap_over_10ms"]);
      std::printf("%-8s gaps over 10 ms: %.4f %% (median), events %.0f\n", name.c_str(),
                  100 * bench::median(share), r[name]["events"].get<double>());
    }
    for (const Watch* w : {&portkey_watch, &tarsk_watch}) {
      const std::string name = w == &tarsk_watch ? "tarsk" : "portkey";
      // The last figure is growth: 80000 KiB idle and 100000 KiB afterwards print as 1.25 x. It is
      // 0 when no idle figure was read.
      std::printf(
          "%-8s threads idle %ld, most during its soak %ld; RSS idle %ld KiB, after the soak "
          "%ld KiB (%.2f x)\n",
          name.c_str(), w->idle_threads, w->soak_max_threads, w->idle_rss_kib, w->after_rss_kib,
          w->idle_rss_kib > 0 ? static_cast<double>(w->after_rss_kib) / w->idle_rss_kib : 0.0);
      state.counters[name + "_soak_threads_over_idle"] =
          static_cast<double>(w->soak_max_threads - w->idle_threads);
      state.counters[name + "_rss_after_over_idle"] =
          w->idle_rss_kib > 0 ? static_cast<double>(w->after_rss_kib) / w->idle_rss_kib : 0.0;
    }
  }
}
// One iteration is enough because the client repeats its own rounds. Wall time is used since much
// of the work runs in other processes and threads, whose CPU time the benchmark's own thread does
// not show.
BENCHMARK(BM_GatewayPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tarsk
