// What the gateway gives back once a load has passed, and what idle
// connections cost it. Run by bench/gateway_idle_bench.sh.
//
// BM_GatewayGivesBack: the gateway's chat route in front of the peers
// bench's zero-delay upstream (bench/gateway_peer_mock.cjs, which keeps an
// idle connection 120 s), over HTTPS (libcurl) or plain HTTP to an IP
// address (the engine's own connections): this process's descriptors, its
// sockets, those of them in CLOSE-WAIT (the upstream closed its side and
// the gateway has not) and its resident memory when idle (after a few
// answers), right after 20,000 streams of 20 events, 512 at once, on one
// credential (TARSK_GATEWAY_IDLE_STREAMS), and then every 10 s for
// TARSK_GATEWAY_IDLE_SECONDS (300).
//
// BM_GatewayIdleConnections: a child (bench/idle_connections.cjs) opens
// 10,000 connections to the gateway (TARSK_GATEWAY_IDLE_CONNECTIONS) and
// leaves them idle, silent or after one request; this process's
// descriptors each second until the child has none open any more, beside
// its descriptor limit.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "bench/bench_program.hpp"
#include "bench/gateway_peer_run.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "tests/support/holding_server.hpp"
#include "tests/support/loopback_socket.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

// This process's descriptors as /proc shows them.
struct Descriptors {
  std::size_t all = 0;
  std::size_t sockets = 0;
  std::size_t close_wait = 0;
};

// The inodes of the TCP sockets in CLOSE-WAIT.
std::set<std::string> close_wait_inodes() {
  std::set<std::string> inodes;
  for (const testing::TcpSocketEntry& socket : testing::tcp_sockets()) {
    if (socket.state == 0x08) inodes.insert(socket.inode);
  }
  return inodes;
}

Descriptors descriptors() {
  Descriptors seen;
  const std::set<std::string> waiting = close_wait_inodes();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return seen;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ++seen.all;
    char target[128] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[")) continue;
    ++seen.sockets;
    if (waiting.count(link.substr(8, link.size() - 9)) > 0) ++seen.close_wait;
  }
  ::closedir(dir);
  return seen;
}

void print_sample(const char* when, const Descriptors& d, long rss, const Descriptors& idle,
                  long idle_rss) {
  std::printf("%-10s %6zu descriptors (%.2f x) %6zu sockets %5zu in CLOSE-WAIT %8ld KiB (%.2f x)\n",
              when, d.all, idle.all > 0 ? static_cast<double>(d.all) / idle.all : 0.0, d.sockets,
              d.close_wait, rss, idle_rss > 0 ? static_cast<double>(rss) / idle_rss : 0.0);
  std::fflush(stdout);
}

void BM_GatewayGivesBack(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  testing::raise_descriptor_limit();
  const bool own_connections = state.range(0) == 1;
  const std::string scripts = testing::source_dir() + "/bench/";
  const int streams = bench::env_positive("TARSK_GATEWAY_IDLE_STREAMS", 20000);
  const int seconds = bench::env_positive("TARSK_GATEWAY_IDLE_SECONDS", 300);
  bench::TrustedCertificate certificate;
  if (!certificate.ok) {
    state.SkipWithError("the certificate could not be made");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> mock_argv{"node", scripts + "gateway_peer_mock.cjs"};
    if (!own_connections) {
      mock_argv.insert(mock_argv.end(), {"--tls", certificate.cert, certificate.key});
    }
    bench::LinePeer mock(mock_argv);
    const auto port = mock.read_line();
    if (!port) {
      state.SkipWithError("the mock did not start");
      return;
    }
    const std::string upstream =
        (own_connections ? "http://127.0.0.1:" : "https://localhost:") + *port;
    gateway::testing::KeyedDatabase database;
    gateway::testing::add_test_provider(
        database.pool(), {"Mock", upstream, "sk-mock", {{"m"}, {"s20-g0"}}, "openai"});
    gateway::testing::TestGateway ours(database.pool());

    nlohmann::ordered_json config =
        bench::gateway_chat_config(ours.port(), database.key(), "s20-g0");
    config["latency"] = {{"warmup", 20}, {"rounds", 0}, {"per_round", 0}};
    config["rate"] = {{"rounds", 1}, {"seconds", 1}, {"concurrency", 1}, {"sync", true}};
    config["soak"] = {{"streams", 512}, {"seconds", 0}, {"rounds", 1}, {"total", streams}};

    bench::LinePeer client(
        {"node", scripts + "gateway_peer_client.cjs", base::json::compact(config)},
        {{"NODE_EXTRA_CA_CERTS", certificate.cert}});
    Descriptors idle;
    long idle_rss = 0;
    const std::optional<std::string> result =
        bench::client_result(client, [&](const std::string& line) {
          if (line.starts_with("phase rate ") && idle_rss == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idle = descriptors();
            idle_rss = bench::resident_kib("self");
          } else if (!line.starts_with("phase ")) {
            return;
          }
          client.send("go");
        });
    if (!result) {
      state.SkipWithError("the client gave no result");
      return;
    }
    std::printf(
        "\n%s upstream, %d streams of 20 events at 512 at once on one credential; load %s\n",
        own_connections ? "plain HTTP (own connections)" : "HTTPS (libcurl)", streams,
        bench::load_average().c_str());
    print_sample("idle", idle, idle_rss, idle, idle_rss);
    const auto ended = std::chrono::steady_clock::now();
    Descriptors at_minute;
    long rss_at_minute = 0;
    for (int t = 0; t <= seconds; t += 10) {
      std::this_thread::sleep_until(ended + std::chrono::seconds(t));
      const Descriptors now = descriptors();
      const long rss = bench::resident_kib("self");
      if (t == 60) {
        at_minute = now;
        rss_at_minute = rss;
      }
      char when[16];
      std::snprintf(when, sizeof when, "+%d s", t);
      print_sample(when, now, rss, idle, idle_rss);
    }
    std::printf("load %s\n", bench::load_average().c_str());
    state.counters["descriptors_idle"] = static_cast<double>(idle.all);
    state.counters["descriptors_at_minute"] = static_cast<double>(at_minute.all);
    state.counters["rss_at_minute_over_idle"] =
        idle_rss > 0 ? static_cast<double>(rss_at_minute) / idle_rss : 0.0;
  }
}
BENCHMARK(BM_GatewayGivesBack)
    ->ArgNames({"own_connections"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_GatewayIdleConnections(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  testing::raise_descriptor_limit();
  const bool after_a_request = state.range(0) == 1;
  const int count = bench::env_positive("TARSK_GATEWAY_IDLE_CONNECTIONS", 10000);
  const std::string scripts = testing::source_dir() + "/bench/";
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  for (auto _ : state) {
    gateway::testing::KeyedDatabase database;
    gateway::testing::TestGateway ours(database.pool());
    const std::size_t before = descriptors().all;
    std::vector<std::string> argv{"node", scripts + "idle_connections.cjs",
                                  std::to_string(ours.port()), std::to_string(count)};
    if (after_a_request) {
      argv.insert(argv.end(), {"--request", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
    }
    bench::LinePeer child(argv);
    const auto opened = child.read_line();
    if (!opened) {
      state.SkipWithError("the child did not open its connections");
      return;
    }
    std::printf("\n%d connections, %s: %s; descriptor limit %llu; load %s\n", count,
                after_a_request ? "idle after one request each" : "silent", opened->c_str(),
                static_cast<unsigned long long>(limit.rlim_cur), bench::load_average().c_str());
    std::size_t most = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0;; ++t) {
      std::this_thread::sleep_until(start + std::chrono::seconds(t));
      const std::size_t now = descriptors().all;
      most = std::max(most, now);
      const double open = child.ask_number("open").value_or(-1);
      if (t % 5 == 0) {
        std::printf("+%-3d s %6zu descriptors (%.3f of the limit), %6.0f open at the client\n", t,
                    now, static_cast<double>(now) / static_cast<double>(limit.rlim_cur), open);
        std::fflush(stdout);
      }
      if (open <= 0 || t >= 120) break;
    }
    std::printf("most %zu descriptors (%.3f of the limit), %zu before, %zu after\n", most,
                static_cast<double>(most) / static_cast<double>(limit.rlim_cur), before,
                descriptors().all);
    state.counters["most_descriptors"] = static_cast<double>(most);
    state.counters["share_of_limit"] =
        static_cast<double>(most) / static_cast<double>(limit.rlim_cur);
  }
}
BENCHMARK(BM_GatewayIdleConnections)
    ->ArgNames({"after_a_request"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarsk
