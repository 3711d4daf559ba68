// A streamed Bedrock reply, Tarsk against botocore: one recorded
// ConverseStream reply of more than 50 MB (text deltas in AWS event-stream
// frames) served over loopback, decoded by the Bedrock adapter into
// ChunkStream items (HTTP engine, signing, frame decoder with both CRCs,
// JSON payloads, the stream state machine) and by botocore's event-stream
// decoder with a JSON parse per event (bench/bedrock_botocore_stream.py, run
// by python3). The second benchmark reports both throughputs and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/aws/event_stream.hpp"
#include "base/json/parse.hpp"
#include "providers/bedrock/adapter.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_bedrock.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace providers = tarsk::providers;

// 52 << 20 is 54,525,952 bytes. The recording stops growing at the first delta frame that reaches
// this size, so with its closing frames it ends slightly above.
constexpr std::size_t kRecordingTarget = std::size_t{52} << 20;  // > 50 MB

std::string frame(std::string_view type, std::string_view payload) {
  return tarsk::base::aws::encode_event_stream_message({{":event-type", std::string(type)},
                                                        {":content-type", "application/json"},
                                                        {":message-type", "event"}},
                                                       payload);
}

// Built once and kept, so both benchmarks read the same bytes. The frames follow the order of a
// complete reply: message start, text deltas, block stop, message stop, usage.
const std::string& recording() {
  static const std::string bytes = [] {
    // The tokens are pasted into the JSON payload as they stand, so quotes and newlines are
    // already escaped here. The accented and Japanese ones put multi-byte UTF-8 through both
    // decoders.
    static constexpr const char* kTokens[] = {"The",    " quick", " brown",  " fox",
                                              " naïve", " café",  " 日本語", " \\\"quoted\\\"",
                                              "\\n",    " 42"};
    std::string out = frame("messageStart", R"({"role":"assistant"})");
    for (std::size_t i = 0; out.size() < kRecordingTarget; ++i) {
      std::string text;
      // Each delta joins eight tokens, starting 7 places further on each time: i = 0 takes tokens
      // 0 to 7, i = 1 takes 7, 8, 9, 0, 1, 2, 3, 4. With ten tokens the texts repeat after ten
      // frames.
      for (std::size_t k = 0; k < 8; ++k) text += kTokens[(i * 7 + k) % std::size(kTokens)];
      out += frame("contentBlockDelta",
                   R"({"contentBlockIndex":0,"delta":{"text":")" + text + R"("},"p":"abcdefgh"})");
    }
    out += frame("contentBlockStop", R"({"contentBlockIndex":0})");
    out += frame("messageStop", R"({"stopReason":"end_turn"})");
    out += frame("metadata",
                 R"({"usage":{"inputTokens":10,"outputTokens":99999,"totalTokens":100009}})");
    return out;
  }();
  return bytes;
}

tarsk::testing::FakeHttpServer& server() {
  static tarsk::testing::FakeHttpServer instance([](tarsk::testing::FakeConnection& c) {
    // Every request on a connection gets the whole recording whatever its path, so the adapter and
    // the Python script can ask for different URLs.
    while (c.read_request()) {
      c.respond(200, recording(), {{"Content-Type", "application/vnd.amazon.eventstream"}});
    }
  });
  return instance;
}

// Written by the Tarsk benchmark and read by the botocore one, which must therefore run after it.
// It stays 0 when the Tarsk side was filtered out or stopped on an error, and then no ratio is
// reported.
double g_tarsk_mb_per_s = 0;

void BM_BedrockStream_Tarsk(benchmark::State& state) {
  const std::string url = server().url();
  ::setenv("TARSK_BEDROCK_ENDPOINT_URL", url.substr(0, url.size() - 1).c_str(), 1);
  providers::ProviderRequestContext ctx;
  ctx.api_key = tarsk::testing::FakeBedrock::stored_credential_for({});
  ctx.aws_region = "us-east-1";
  tarsk::core::ChatRequest request;
  request.model = "anthropic.claude-3-5-sonnet-20240620-v1:0";
  request.messages = {tarsk::core::text_message("user", "Hi")};
  const providers::BedrockAdapter adapter;
  double seconds = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    // The clock starts before chat_stream, so the time includes making the request as well as
    // decoding the reply.
    const auto start = Clock::now();
    providers::ChunkStream stream = adapter.chat_stream(ctx, request);
    for (;;) {
      // The 60 seconds are counted anew for each item, so they limit a single stall and not the
      // whole reply.
      auto next = stream.next(Clock::now() + 60s);
      if (next.kind != providers::ChunkStream::Next::Kind::Item) break;
      if (!*next.item) {
        state.SkipWithError(next.item->error().display().c_str());
        return;
      }
      ++items;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Megabytes are decimal here: three rounds of 54.5 MB in 1.5 seconds would give 109 MB/s.
  const double megabytes = static_cast<double>(recording().size()) / 1e6;
  g_tarsk_mb_per_s = megabytes * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(recording().size() * state.iterations()));
  state.counters["items"] = static_cast<double>(items / state.iterations());
  state.counters["MB_per_s"] = g_tarsk_mb_per_s;
}
BENCHMARK(BM_BedrockStream_Tarsk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The rate uses the seconds that the script itself prints, not a clock around the command. The
// benchmark's own time column still covers the whole run of python3.
void BM_BedrockStream_Botocore(benchmark::State& state) {
  const std::string script = tarsk::testing::source_dir() + "/bench/bedrock_botocore_stream.py";
  double seconds = 0;
  for (auto _ : state) {
    const auto result = tarsk::testing::run_command(
        "python3 " + tarsk::testing::shell_quote(script) + " " +
        tarsk::testing::shell_quote(server().url("/model/m/converse-stream")));
    auto line = tarsk::base::json::parse(result.output);
    // The output has to parse as JSON and the exit code has to be 0. Otherwise the output goes
    // into the error message, where it can show why the script failed.
    if (result.exit_code != 0 || !line) {
      state.SkipWithError(("botocore reader failed: " + result.output).c_str());
      return;
    }
    seconds += (*line)["seconds"].get<double>();
  }
  const double megabytes = static_cast<double>(recording().size()) / 1e6;
  const double botocore_mb_per_s = megabytes * static_cast<double>(state.iterations()) / seconds;
  state.counters["MB_per_s"] = botocore_mb_per_s;
  if (g_tarsk_mb_per_s > 0) {
    state.counters["tarsk_over_botocore"] = g_tarsk_mb_per_s / botocore_mb_per_s;
    std::printf("Bedrock stream throughput: Tarsk %.1f MB/s, botocore %.1f MB/s, ratio %.2f\n",
                g_tarsk_mb_per_s, botocore_mb_per_s, g_tarsk_mb_per_s / botocore_mb_per_s);
  }
}
BENCHMARK(BM_BedrockStream_Botocore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
