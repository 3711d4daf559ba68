// The gateway's chat route against the same upstream reached directly: a
// C++ client (HTTP/1.1 over keep-alive sockets) and a C++ fake upstream
// (fixed latency, scripted chunks), each case run direct and through the
// gateway in interleaved rounds so that machine noise hits both alike.
// - whole answers at concurrency 1: p50 and p99 of both, the added latency;
// - 64 concurrent streams of 50 chunks, 0 and 20 ms apart: streams per
//   second and time to first token, both ways, and their ratios;
// - a soak: a fixed number of requests per round for
//   TARSK_GATEWAY_SOAK_SECONDS (20 by default; 600 for the full soak), the
//   process's resident memory after the first round and after the last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "bench/gateway_bench_client.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeConnection;
using bench::GatewayClient;
using bench::percentile;
using bench::rss_kib;

constexpr std::string_view kChatPath = "/v1/chat/completions";

constexpr auto kUpstreamLatency = std::chrono::milliseconds(2);
const std::string kWholeAnswer =
    R"({"id":"cmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

// The upstream: whole answers after the fixed latency; a stream of
// `chunks` events `gap` apart when the body asks for one ("gap_ms" in the
// model name: m, m-20).
void serve_upstream(FakeConnection& c) {
  while (auto request = c.read_request(std::chrono::seconds(120))) {
    std::this_thread::sleep_for(kUpstreamLatency);
    if (request->body.find(R"("stream":true)") == std::string::npos) {
      // One write, so that no small segment waits for a delayed ACK.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(kWholeAnswer.size()) + "\r\n\r\n" + kWholeAnswer);
      continue;
    }
    const bool spaced = request->body.find(R"("model":"m-20")") != std::string::npos;
    // Chunked frames written whole, each chunk with its event; the head goes
    // with the first one and the last chunk with the end.
    auto frame = [](std::string_view data) {
      const std::string event = testing::sse_frame(data);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      return size + event + "\r\n";
    };
    const std::string token = frame(R"({"choices":[{"index":0,"delta":{"content":"token "}}]})");
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
            token);
    for (int i = 1; i < 50; ++i) {
      if (spaced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.write(token);
    }
    c.write(frame(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":50,"total_tokens":55}})") +
            frame("[DONE]") + "0\r\n\r\n");
  }
}

// The upstream, a gateway over a keyed database, and a provider at the
// upstream holding models m and m-20.
struct Setup {
  testing::FakeHttpServer upstream{serve_upstream};
  gateway::testing::KeyedDatabase db;
  std::optional<gateway::testing::TestGateway> gateway;
  Setup() {
    gateway::testing::add_test_provider(
        db.pool(), {"Bench", "http://127.0.0.1:" + std::to_string(upstream.port()), "sk-bench",
                    {{"m"}, {"m-20"}}});
    gateway.emplace(db.pool());
  }
};

struct Way {
  std::uint16_t port;
  std::string key;
};

void BM_GatewayChatWholeLatency(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const Way direct{setup.upstream.port(), "sk-bench"};
  const Way through{setup.gateway->port(), setup.db.key()};
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  std::vector<double> direct_ms, gateway_ms;
  for (auto _ : state) {
    GatewayClient direct_client(direct.port);
    GatewayClient gateway_client(through.port);
    for (int warm = 0; warm < 20; ++warm) {
      direct_client.call(kChatPath, direct.key, body);
      gateway_client.call(kChatPath, through.key, body);
    }
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 30; ++i) direct_ms.push_back(direct_client.call(kChatPath, direct.key, body).total_ms);
      for (int i = 0; i < 30; ++i) gateway_ms.push_back(gateway_client.call(kChatPath, through.key, body).total_ms);
    }
  }
  const double d50 = percentile(direct_ms, 0.5), d99 = percentile(direct_ms, 0.99);
  const double g50 = percentile(gateway_ms, 0.5), g99 = percentile(gateway_ms, 0.99);
  state.counters["direct_p50_ms"] = d50;
  state.counters["direct_p99_ms"] = d99;
  state.counters["gateway_p50_ms"] = g50;
  state.counters["gateway_p99_ms"] = g99;
  state.counters["added_p50_ms"] = g50 - d50;
  state.counters["added_p99_ms"] = g99 - d99;
  std::printf("whole answers, concurrency 1: direct p50 %.3f p99 %.3f ms; gateway p50 %.3f p99 %.3f ms; "
              "added p50 %.3f p99 %.3f ms\n",
              d50, d99, g50, g99, g50 - d50, g99 - d99);
}
BENCHMARK(BM_GatewayChatWholeLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 clients, one stream each, all at once; streams per second and time to
// first token.
struct StreamFigures {
  double streams_per_second = 0;
  double ttft_p50_ms = 0;
};

StreamFigures stream_round(const Way& way, const std::string& body) {
  constexpr int kClients = 64;
  std::vector<double> ttft(kClients);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      GatewayClient client(way.port);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      ttft[static_cast<std::size_t>(i)] = client.call(kChatPath, way.key, body).first_byte_ms;
    });
  }
  while (ready.load() < kClients) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {kClients / seconds, percentile(ttft, 0.5)};
}

void BM_GatewayChatStreams(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const Way direct{setup.upstream.port(), "sk-bench"};
  const Way through{setup.gateway->port(), setup.db.key()};
  const bool spaced = state.range(0) == 20;
  const std::string body = std::string(R"({"model":")") + (spaced ? "m-20" : "m") +
                           R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
  std::vector<double> direct_rate, gateway_rate, direct_ttft, gateway_ttft;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const StreamFigures d = stream_round(direct, body);
      const StreamFigures g = stream_round(through, body);
      direct_rate.push_back(d.streams_per_second);
      gateway_rate.push_back(g.streams_per_second);
      direct_ttft.push_back(d.ttft_p50_ms);
      gateway_ttft.push_back(g.ttft_p50_ms);
    }
  }
  const double dr = percentile(direct_rate, 0.5), gr = percentile(gateway_rate, 0.5);
  const double dt = percentile(direct_ttft, 0.5), gt = percentile(gateway_ttft, 0.5);
  state.counters["direct_streams_per_s"] = dr;
  state.counters["gateway_streams_per_s"] = gr;
  state.counters["throughput_ratio"] = gr / dr;
  state.counters["added_ttft_ms"] = gt - dt;
  std::printf("64 streams of 50 chunks, %d ms apart: direct %.1f streams/s, gateway %.1f streams/s "
              "(ratio %.3f); time to first token direct %.3f ms, gateway %.3f ms (added %.3f ms)\n",
              spaced ? 20 : 0, dr, gr, gr / dr, dt, gt, gt - dt);
}
BENCHMARK(BM_GatewayChatStreams)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayChatSoak(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const char* configured = std::getenv("TARSK_GATEWAY_SOAK_SECONDS");
  const int seconds = configured ? std::atoi(configured) : 20;
  Setup setup;
  const Way through{setup.gateway->port(), setup.db.key()};
  const std::string whole = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed =
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";
  long first_rss = 0, last_rss = 0;
  int rounds = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    GatewayClient client(through.port);
    do {
      for (int i = 0; i < 100; ++i) client.call(kChatPath, through.key, i % 2 ? whole : streamed);
      ++rounds;
      last_rss = rss_kib();
      if (rounds == 1) first_rss = last_rss;
    } while (Clock::now() < end);
  }
  state.counters["rss_first_round_kib"] = static_cast<double>(first_rss);
  state.counters["rss_last_round_kib"] = static_cast<double>(last_rss);
  state.counters["requests"] = rounds * 100.0;
  std::printf("soak %d s, %d requests: RSS after the first round %ld KiB, after the last %ld KiB\n",
              seconds, rounds * 100, first_rss, last_rss);
}
BENCHMARK(BM_GatewayChatSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarsk
