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

using testing::FakeConnection;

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

using bench::BenchWay;

void BM_GatewayChatWholeLatency(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const BenchWay direct{setup.upstream.port(), "sk-bench"};
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  bench::LatencyFigures f;
  for (auto _ : state) f = bench::whole_latency(direct, through, kChatPath, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  state.counters["direct_p50_ms"] = f.direct_p50;
  state.counters["direct_p99_ms"] = f.direct_p99;
  state.counters["gateway_p50_ms"] = f.gateway_p50;
  state.counters["gateway_p99_ms"] = f.gateway_p99;
  state.counters["added_p50_ms"] = f.gateway_p50 - f.direct_p50;
  state.counters["added_p99_ms"] = f.gateway_p99 - f.direct_p99;
  std::printf("/v1/chat/completions whole answers, concurrency 1: direct p50 %.3f p99 %.3f ms; gateway p50 %.3f p99 %.3f ms; "
              "added p50 %.3f p99 %.3f ms\n",
              f.direct_p50, f.direct_p99, f.gateway_p50, f.gateway_p99, f.gateway_p50 - f.direct_p50,
              f.gateway_p99 - f.direct_p99);
}
BENCHMARK(BM_GatewayChatWholeLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayChatStreams(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  Setup setup;
  const BenchWay direct{setup.upstream.port(), "sk-bench"};
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  const bool spaced = state.range(0) == 20;
  const std::string body = std::string(R"({"model":")") + (spaced ? "m-20" : "m") + R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
  bench::StreamFigures f;
  for (auto _ : state) f = bench::concurrent_streams(direct, through, kChatPath, body);
  state.counters["direct_streams_per_s"] = f.direct_rate;
  state.counters["gateway_streams_per_s"] = f.gateway_rate;
  state.counters["throughput_ratio"] = f.gateway_rate / f.direct_rate;
  state.counters["added_first_byte_ms"] = f.gateway_first_byte_ms - f.direct_first_byte_ms;
  std::printf("/v1/chat/completions 64 streams of 50 chunks, %d ms apart: direct %.1f streams/s, gateway %.1f streams/s "
              "(ratio %.3f); time to first byte direct %.3f ms, gateway %.3f ms (added %.3f ms)\n",
              spaced ? 20 : 0, f.direct_rate, f.gateway_rate, f.gateway_rate / f.direct_rate,
              f.direct_first_byte_ms, f.gateway_first_byte_ms,
              f.gateway_first_byte_ms - f.direct_first_byte_ms);
}
BENCHMARK(BM_GatewayChatStreams)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayChatSoak(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  const int seconds = bench::soak_seconds();
  Setup setup;
  const BenchWay through{setup.gateway->port(), setup.db.key()};
  const bool spaced = false;
  const std::string streamed = std::string(R"({"model":")") + (spaced ? "m-20" : "m") + R"(","messages":[{"role":"user","content":"hi"}],"stream":true})";
  bench::SoakFigures f;
  for (auto _ : state) f = bench::soak(through, kChatPath, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", streamed, seconds);
  state.counters["rss_first_round_kib"] = static_cast<double>(f.first_rss_kib);
  state.counters["rss_last_round_kib"] = static_cast<double>(f.last_rss_kib);
  state.counters["requests"] = f.requests;
  std::printf("/v1/chat/completions soak %d s, %d requests: RSS after the first round %ld KiB, after the last %ld KiB\n",
              seconds, f.requests, f.first_rss_kib, f.last_rss_kib);
}
BENCHMARK(BM_GatewayChatSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarsk
