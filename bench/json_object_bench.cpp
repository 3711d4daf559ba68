// Reading and building JSON objects whose members come after a large one, as
// a chat request's do: the conversation's messages (about 1 MB here) and then
// the model's settings. Each growth of an object's member vector used to copy
// every member written so far, the messages included; the benchmarks show
// what a request of that shape costs to read and to build, beside a
// provider's small whole answer.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "providers/openai_compat/request.hpp"

namespace tarsk {
namespace {

using base::json::Json;

const std::string kWholeAnswer =
    R"({"id":"cmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

// 2,000 messages of about 500 bytes, then eight settings.
std::string long_request() {
  Json messages = Json::array();
  const std::string text(480, 'x');
  for (int i = 0; i < 2000; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}});
  }
  Json request = Json::object();
  request["model"] = "m";
  request["messages"] = std::move(messages);
  for (const char* key : {"temperature", "top_p", "max_tokens", "presence_penalty",
                          "frequency_penalty", "seed", "n", "user"}) {
    request[key] = 1;
  }
  request["stream"] = true;
  return base::json::compact(request);
}

void BM_JsonParseWholeAnswer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(kWholeAnswer));
}
BENCHMARK(BM_JsonParseWholeAnswer);

void BM_JsonParseLongRequest(benchmark::State& state) {
  const std::string text = long_request();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseLongRequest)->Unit(benchmark::kMillisecond);

// The same request built through the tree writer, member by member, the
// messages given as one value.
void BM_JsonTreeWriterLongRequest(benchmark::State& state) {
  const Json parsed = *base::json::parse(long_request());
  for (auto _ : state) {
    base::json::JsonTreeWriter out;
    out.begin_object();
    for (const auto& [key, member] : parsed.items()) {
      out.key(key);
      out.value(member);
    }
    out.end_object();
    benchmark::DoNotOptimize(out.take());
  }
}
BENCHMARK(BM_JsonTreeWriterLongRequest)->Unit(benchmark::kMillisecond);

// The body of an OpenAI-style provider call for the same conversation, with
// its settings after the messages.
void BM_OpenAiChatRequestLongHistory(benchmark::State& state) {
  providers::OpenAIChatRequest request;
  request.model = "m";
  const std::string text(480, 'x');
  for (int i = 0; i < 2000; ++i) {
    providers::OpenAIChatMessage message;
    message.role = i % 2 == 0 ? "user" : "assistant";
    message.content = Json(text);
    request.messages.push_back(std::move(message));
  }
  request.temperature = 0.5;
  request.top_p = 0.9;
  request.max_tokens = 1000;
  request.stream = true;
  for (auto _ : state) benchmark::DoNotOptimize(providers::openai_chat_request_text(request));
}
BENCHMARK(BM_OpenAiChatRequestLongHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarsk
