// The gateway's chat route against the same upstream reached directly: a
// C++ client (HTTP/1.1 over keep-alive sockets) and a C++ fake upstream
// (fixed latency, scripted chunks), each case run direct and through the
// gateway in interleaved rounds so that machine noise hits both alike.
// - whole answers at concurrency 1: p50 and p99 of both, the added latency;
// - 64 concurrent streams of 50 chunks, 0 and 20 ms apart: streams per
//   second and time to first token, both ways, and their ratios;
// - a soak: a fixed number of requests per round for
//   TARSK_GATEWAY_SOAK_SECONDS (20 by default; 600 for the full soak), the
//   process's resident memory after the first round and after the last;
// - the choice of a request's upstreams alone, from two providers with a
//   short or a long model list (a provider of a model marketplace lists
//   hundreds).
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
#include "gateway/chat/upstream_selection.hpp"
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
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        token);
    for (int i = 1; i < 50; ++i) {
      if (spaced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.write(token);
    }
    c.write(
        frame(
            R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":50,"total_tokens":55}})") +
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
    upstream.keep_requests(false);
    gateway::testing::add_test_provider(db.pool(),
                                        {"Bench",
                                         "http://127.0.0.1:" + std::to_string(upstream.port()),
                                         "sk-bench",
                                         {{"m"}, {"m-20"}}});
    gateway.emplace(db.pool());
  }
};

std::string chat_body(std::string_view model, bool stream) {
  std::string body = R"({"model":")";
  body += model;
  body += R"(","messages":[{"role":"user","content":"hi"}])";
  if (stream) body += R"(,"stream":true)";
  body += "}";
  return body;
}

void BM_GatewayChatWholeLatency(benchmark::State& state) {
  bench::whole_latency_case<Setup>(state, kChatPath, "sk-bench", chat_body);
}
BENCHMARK(BM_GatewayChatWholeLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayChatStreams(benchmark::State& state) {
  bench::streams_case<Setup>(state, kChatPath, "sk-bench", chat_body);
}
BENCHMARK(BM_GatewayChatStreams)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GatewayChatSoak(benchmark::State& state) {
  bench::soak_case<Setup>(state, kChatPath, chat_body);
}
BENCHMARK(BM_GatewayChatSoak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two providers offering `models` models each, the asked one last.
void BM_GatewayUpstreamChoice(benchmark::State& state) {
  std::vector<core::ProviderConfig> providers(2);
  for (std::size_t p = 0; p < providers.size(); ++p) {
    core::ProviderConfig& provider = providers[p];
    provider.id = "provider-" + std::to_string(p);
    provider.name = "Provider " + std::to_string(p);
    provider.enabled = true;
    for (int m = 0; m < state.range(0); ++m) {
      core::Model model;
      model.provider_id = provider.id;
      model.model_id = "vendor/model-" + std::to_string(m);
      model.name = "Model " + std::to_string(m);
      model.capabilities = {core::ModelCapability::FunctionCalling};
      model.context_window = 128000;
      model.enabled = true;
      provider.models.push_back(std::move(model));
    }
  }
  const gateway::ProviderSlugMap slugs = gateway::build_provider_slug_map(providers);
  const gateway::ModelReference reference{std::nullopt,
                                          "vendor/model-" + std::to_string(state.range(0) - 1)};
  for (auto _ : state) {
    auto targets = gateway::resolve_upstream_targets(providers, slugs, reference, true);
    benchmark::DoNotOptimize(targets);
  }
}
BENCHMARK(BM_GatewayUpstreamChoice)->Arg(2)->Arg(300);

}  // namespace
}  // namespace tarsk
