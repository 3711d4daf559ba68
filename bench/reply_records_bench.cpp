// The record readers of a streamed reply on their own: one chat-completions
// chunk, already parsed, read into its records (response, choice, delta,
// tool-call pieces, usage) as the stream parser does for every event; and
// one Responses text-delta event, text to chunk. Parsing the JSON text is
// left out of the first so that the readers' own cost shows.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/json/parse.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_responses/events.hpp"

namespace {

namespace providers = tarsk::providers;

constexpr std::string_view kContentChunk =
    R"({"id":"chatcmpl-BQ7xZk3mT9vWc2LdRfHs8pYnEaJ4u","object":"chat.completion.chunk",)"
    R"("created":1745923012,"model":"gpt-4o-2024-08-06","service_tier":"default",)"
    R"("system_fingerprint":"fp_f5bdcc3276","choices":[{"index":0,"delta":{"content":" fox"},)"
    R"("logprobs":null,"finish_reason":null}],"usage":null})";

constexpr std::string_view kToolCallChunk =
    R"({"id":"chatcmpl-BQ7xZk3mT9vWc2LdRfHs8pYnEaJ4u","object":"chat.completion.chunk",)"
    R"("created":1745923012,"model":"gpt-4o-2024-08-06","choices":[{"index":0,"delta":)"
    R"({"tool_calls":[{"index":0,"id":"call_Xk2pQ9rT","type":"function","function":)"
    R"({"name":"save_notes","arguments":"part "}}]},"logprobs":null,"finish_reason":null}]})";

constexpr std::string_view kUsageChunk =
    R"({"id":"chatcmpl-BQ7xZk3mT9vWc2LdRfHs8pYnEaJ4u","object":"chat.completion.chunk",)"
    R"("created":1745923012,"model":"gpt-4o-2024-08-06","choices":[],"usage":)"
    R"({"prompt_tokens":1234,"completion_tokens":230000,"total_tokens":231234}})";

void BM_ReadOpenAIChunk(benchmark::State& state, std::string_view text) {
  auto value = tarsk::base::json::parse(text);
  if (!value) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto reply = providers::read_openai_response(*value);
    if (!reply) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK_CAPTURE(BM_ReadOpenAIChunk, content, kContentChunk);
BENCHMARK_CAPTURE(BM_ReadOpenAIChunk, tool_call, kToolCallChunk);
BENCHMARK_CAPTURE(BM_ReadOpenAIChunk, usage, kUsageChunk);

void BM_ResponsesTextDelta(benchmark::State& state) {
  constexpr std::string_view kEvent =
      R"({"type":"response.output_text.delta","item_id":"msg_67ccd3a9da","output_index":0,)"
      R"("content_index":0,"delta":" fox","sequence_number":12})";
  for (auto _ : state) {
    providers::ResponsesStreamState stream_state;
    auto chunk = providers::process_responses_event(stream_state, "", kEvent);
    if (!chunk) {
      state.SkipWithError("event failed");
      return;
    }
    benchmark::DoNotOptimize(chunk);
  }
}
BENCHMARK(BM_ResponsesTextDelta);

}  // namespace
