// The delay a chat turn adds to each streamed piece: a loopback OpenAI-style
// service writes paced SSE events that carry their write time (steady
// clock); the same recorded stream is read twice through the real custom
// adapter:
// - bare: ChunkStream::next, the delay from the write to the item;
// - turn: consume_stream (think markers, inline-image capture, run entry,
//   event payload) up to the chat-stream-chunk handed to the event sink.
// Prints p50 and p99 of both and their ratio. The bridge's /events framing
// is measured by bridge_bench and left out here.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/turns/stream_consumption.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/event_sink.hpp"
#include "providers/registry.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace app = tarsk::app;
namespace providers = tarsk::providers;

constexpr int kEvents = 1000;
constexpr auto kGap = 300us;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void serve(tarsk::testing::FakeConnection& conn) {
  while (conn.read_request()) {
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < kEvents; ++i) {
      // The write time travels as the piece's text.
      Json frame{
          {"choices", {{{"index", 0}, {"delta", {{"content", std::to_string(now_ns()) + ";"}}}}}}};
      conn.write_sse(tarsk::base::json::compact(frame));
      std::this_thread::sleep_for(kGap);
    }
    conn.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

std::int64_t sent_at(std::string_view text) {
  const auto end = text.find(';');
  return end == std::string_view::npos ? 0 : std::stoll(std::string(text.substr(0, end)));
}

// Times each chunk event as the sink receives it.
class TimingSink final : public tarsk::platform::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    const std::int64_t at = now_ns();
    if (event != app::kChatStreamChunkEvent) return;
    const Json& content = payload["chunk"]["content"];
    if (!content.is_string()) return;
    std::lock_guard lock(mutex_);
    delays.push_back(at - sent_at(content.get<std::string>()));
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    emit(event, payload);
  }
  std::mutex mutex_;
  std::vector<std::int64_t> delays;
};

providers::ProviderRequestContext context_for(const tarsk::testing::FakeHttpServer& server) {
  providers::ProviderRequestContext ctx;
  ctx.api_key = "sk-bench";
  ctx.base_url = server.url("/v1");
  return ctx;
}

tarsk::core::ChatRequest request() {
  tarsk::core::ChatRequest r;
  r.model = "m";
  r.stream = true;
  r.messages = {tarsk::core::text_message("user", "go")};
  return r;
}

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) /
         1000.0;
}

void BM_ChatTurnChunkDelay(benchmark::State& state) {
  tarsk::testing::FakeHttpServer server(serve);
  providers::ProviderRegistry registry;
  const providers::ProviderAdapter* adapter = registry.get("custom");
  std::vector<std::int64_t> bare;
  TimingSink sink;
  for (auto _ : state) {
    auto stream = adapter->chat_stream(context_for(server), request());
    for (;;) {
      auto next = stream.next();
      if (next.kind != providers::ChunkStream::Next::Kind::Item) break;
      const std::int64_t at = now_ns();
      if (!next.item->has_value()) break;
      if ((*next.item)->content) bare.push_back(at - sent_at(*(*next.item)->content));
      if ((*next.item)->done) break;
    }

    app::ConsumeStreamInput in;
    in.app.events = &sink;
    in.id = {"c", "m", "s", "m", "p"};
    in.cancel = app::new_cancel_flag();
    auto turn = adapter->chat_stream(context_for(server), request());
    auto consumed = app::consume_stream(turn, in);
    benchmark::DoNotOptimize(consumed);
  }
  const double bare50 = percentile(bare, 0.5), bare99 = percentile(bare, 0.99);
  const double turn50 = percentile(sink.delays, 0.5), turn99 = percentile(sink.delays, 0.99);
  state.counters["bare_p50_us"] = bare50;
  state.counters["bare_p99_us"] = bare99;
  state.counters["turn_p50_us"] = turn50;
  state.counters["turn_p99_us"] = turn99;
  fmt::print(stderr,
             "chunk delay  bare ChunkStream p50 {:.1f} us p99 {:.1f} us | chat turn p50 {:.1f} us "
             "p99 {:.1f} us | ratio p50 {:.2f} p99 {:.2f}\n",
             bare50, bare99, turn50, turn99, bare50 > 0 ? turn50 / bare50 : 0.0,
             bare99 > 0 ? turn99 / bare99 : 0.0);
}
BENCHMARK(BM_ChatTurnChunkDelay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
