// The gateway's native pass-through (/v1/messages) against the same
// Anthropic-style upstream reached directly: a C++ client and a C++ fake
// upstream (fixed latency, scripted events), each case direct and through
// the gateway in interleaved rounds.
// - whole answers at concurrency 1: p50 and p99 of both, the added latency;
// - 64 concurrent streams of 50 events, 0 and 20 ms apart: streams per
//   second and time to first byte, both ways, and their ratios;
// - a soak of whole and streamed calls for TARSK_GATEWAY_SOAK_SECONDS (20 by
//   default; 600 for the full soak): resident memory after the first round
//   and after the last;
// - TARSK_GATEWAY_SLOW_STREAMS (1000) open streams whose upstream sends an
//   event every 5 seconds: resident memory and descriptors per open stream,
//   direct and through the gateway (the difference is the gateway's own).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

using bench::GatewayClient;
using testing::FakeConnection;

constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr auto kUpstreamLatency = std::chrono::milliseconds(2);
const std::string kWholeAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Hello there"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":2}})";

// Slow streams send until this is set (or their client goes).
std::atomic<bool> g_stop_slow{false};

std::string chunk_frame(std::string_view event, std::string_view data) {
  std::string text = "event: ";
  text += event;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}

// Whole answers after the fixed latency; a stream of 50 events when the body
// asks for one, `gap` apart for the model m-20; for the model "slow" one
// event, then a ping every 5 seconds.
void serve_upstream(FakeConnection& c) {
  while (auto request = c.read_request(std::chrono::seconds(120))) {
    if (request->body.find(R"("stream":true)") == std::string::npos) {
      std::this_thread::sleep_for(kUpstreamLatency);
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(kWholeAnswer.size()) + "\r\n\r\n" + kWholeAnswer);
      continue;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string start = chunk_frame(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":5,"output_tokens":1}}})");
    if (request->body.find(R"("model":"slow")") != std::string::npos) {
      if (!c.write(head + start)) return;
      const std::string ping = chunk_frame("ping", R"({"type":"ping"})");
      for (;;) {
        for (int i = 0; i < 50 && !g_stop_slow.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (g_stop_slow.load() || !c.write(ping)) return;
      }
    }
    std::this_thread::sleep_for(kUpstreamLatency);
    const bool spaced = request->body.find(R"("model":"m-20")") != std::string::npos;
    const std::string delta = chunk_frame(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token "}})");
    c.write(head + start);
    for (int i = 0; i < 48; ++i) {
      if (spaced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.write(delta);
    }
    c.write(
        chunk_frame(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":48}})") +
        chunk_frame("message_stop", R"({"type":"message_stop"})") + "0\r\n\r\n");
  }
}

// The upstream, a gateway over a keyed database, and an Anthropic provider
// at the upstream holding the models m, m-20 and slow.
struct Setup {
  testing::FakeHttpServer upstream{serve_upstream};
  gateway::testing::KeyedDatabase db;
  std::optional<gateway::testing::TestGateway> gateway;
  Setup() {
    upstream.keep_requests(false);
    gateway::testing::add_test_provider(db.pool(),
                                        {"Bench",
                                         "http://127.0.0.1:" + std::to_string(upstream.port()),
                                         "sk-ant-bench",
                                         {{"m"}, {"m-20"}, {"slow"}},
                                         "anthropic"});
    gateway.emplace(db.pool());
  }
};

using bench::BenchWay;

std::string messages_body(std::string_view model, bool stream) {
  std::string body = R"({"model":")";
  body += model;
  body += R"(","max_tokens":64,"messages":[{"role":"user","content":"hi"}])";
  if (stream) body += R"(,"stream":true)";
  body += "}";
  return body;
}

void BM_GatewayNativeWholeLatency(benchmark::State& state) {
  bench::whole_latency_case<Setup>(state, kMessagesPath, "sk-ant-bench", messages_body);
}
BENCHMARK(BM_GatewayNativeWholeLatency)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GatewayNativeStreams(benchmark::State& state) {
  bench::streams_case<Setup>(state, kMessagesPath, "sk-ant-bench", messages_body);
}
BENCHMARK(BM_GatewayNativeStreams)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GatewayNativeSoak(benchmark::State& state) {
  bench::soak_case<Setup>(state, kMessagesPath, messages_body);
}
BENCHMARK(BM_GatewayNativeSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct OpenCost {
  double rss_kib_per_stream = 0;
  double descriptors_per_stream = 0;
  long blocking_threads = 0;  // the gateway's, while the streams are open
};

// Opens `count` slow streams on `way`, measures, and closes them again.
OpenCost open_slow_streams(const BenchWay& way, int count,
                           const gateway::BlockingExecutor& executor) {
  const std::string body = messages_body("slow", true);
  const long rss_before = bench::rss_kib();
  const long fds_before = bench::open_descriptors();
  std::vector<std::unique_ptr<GatewayClient>> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<GatewayClient>(way.port));
    clients.back()->open_stream(kMessagesPath, way.key, body);
  }
  // Every stream has run for a moment (a ping or two each).
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const OpenCost cost{static_cast<double>(bench::rss_kib() - rss_before) / count,
                      static_cast<double>(bench::open_descriptors() - fds_before) / count,
                      static_cast<long>(executor.thread_count())};
  clients.clear();
  // The upstream's side of each connection ends at its next write.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  return cost;
}

void BM_GatewayNativeSlowStreams(benchmark::State& state) {
  base::log::set_threshold(base::log::Level::Error);
  bench::raise_descriptor_limit();
  const char* configured = std::getenv("TARSK_GATEWAY_SLOW_STREAMS");
  const int count = configured ? std::atoi(configured) : 1000;
  g_stop_slow = false;
  OpenCost direct, through;
  {
    Setup setup;
    const BenchWay direct_way{setup.upstream.port(), "sk-ant-bench"};
    const BenchWay gateway_way{setup.gateway->port(), setup.db.key()};
    const gateway::BlockingExecutor& executor = *setup.gateway->runtime().executor();
    // A first round of each warms the allocators and the connection caches.
    open_slow_streams(direct_way, count / 10, executor);
    open_slow_streams(gateway_way, count / 10, executor);
    for (auto _ : state) {
      direct = open_slow_streams(direct_way, count, executor);
      through = open_slow_streams(gateway_way, count, executor);
    }
    g_stop_slow = true;
  }
  state.counters["direct_rss_kib_per_stream"] = direct.rss_kib_per_stream;
  state.counters["gateway_rss_kib_per_stream"] = through.rss_kib_per_stream;
  state.counters["direct_fds_per_stream"] = direct.descriptors_per_stream;
  state.counters["gateway_fds_per_stream"] = through.descriptors_per_stream;
  std::printf(
      "%d open slow /v1/messages streams: RSS per stream direct %.1f KiB, through the gateway %.1f "
      "KiB "
      "(the gateway's own %.1f KiB); descriptors per stream direct %.2f, through the gateway %.2f "
      "(the gateway's own %.2f); the gateway's blocking threads while they are open %ld\n",
      count, direct.rss_kib_per_stream, through.rss_kib_per_stream,
      through.rss_kib_per_stream - direct.rss_kib_per_stream, direct.descriptors_per_stream,
      through.descriptors_per_stream,
      through.descriptors_per_stream - direct.descriptors_per_stream, through.blocking_threads);
}
BENCHMARK(BM_GatewayNativeSlowStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarsk
