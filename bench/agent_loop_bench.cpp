// The agent loop's own work per turn, apart from the model and the tools:
// the size estimate of the history, the request message list and the
// bridge's conversion into a chat request, on histories of 100, 1,000 and
// 10,000 messages. The counter `per_json_pass` is that work as a multiple
// of one messages_to_api_json pass over the same history.
//
// And the delay a streamed chunk gains on its way from the adapter's
// ChunkStream to the engine's TextDelta: chunks through the bridge client
// against chunks read straight from a ChunkStream (`per_plain_chunk`).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "agent/bridge.hpp"
#include "cadrel-kit/utils/compaction.hpp"
#include "providers/chunk_stream.hpp"

namespace {

namespace providers = tarsk::providers;
using Clock = std::chrono::steady_clock;
using cadrel::ApiMessage;
using cadrel::ApiRole;
using cadrel::Json;

// Turns of an agent run: a prompt or tool results, then an answer with text
// and a tool call.
std::vector<ApiMessage> history_of(std::size_t count) {
  std::vector<ApiMessage> history;
  history.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A call and its result must share an id. Message 1 calls toolu_0 (1 / 2) and message 2
    // answers it (2 / 2 - 1 = 0); message 3 calls toolu_1 and message 4 answers that. An even
    // count therefore ends with a call that has no result yet.
    const std::string id = "toolu_" + std::to_string(i / 2);
    if (i % 2 == 0) {
      if (i == 0) {
        history.push_back(cadrel::text_message(ApiRole::User, "Find the failing test and fix it."));
      } else {
        history.push_back(ApiMessage{
            .content = {cadrel::ToolResultBlock{
                .tool_use_id = "toolu_" + std::to_string(i / 2 - 1),
                .content = {cadrel::ToolResultText{std::string(600, 'x') + "\nline two\n"}},
                .is_error = false}},
            .role = ApiRole::User});
      }
    } else {
      history.push_back(ApiMessage{
          .content = {cadrel::TextBlock{"Let me read the file next to it."},
                      cadrel::ToolUseBlock{
                          .id = id,
                          .name = "Read",
                          .input = Json{{"file_path", "src/module/file.rs"}, {"offset", 120}}}},
          .role = ApiRole::Assistant});
    }
  }
  return history;
}

// The yardstick for `per_json_pass`: the mean time of five passes that turn each message's content
// into JSON. The sizes are summed and handed to DoNotOptimize so the compiler cannot drop the
// work.
double json_pass_ns(const std::vector<ApiMessage>& history) {
  constexpr int kRounds = 5;
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (const auto& message : history)
      bytes += cadrel::messages_to_api_json(message.content)->size();
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

// The adapter is null, so this client suits `build_chat_request`, which is the one call made on it
// here; it has nothing to stream from.
tarsk::agent::ProviderBridgeClient offline_bridge() {
  return tarsk::agent::ProviderBridgeClient(nullptr, {}, "openai");
}

void BM_AgentTurnWork(benchmark::State& state) {
  std::vector<ApiMessage> history = history_of(static_cast<std::size_t>(state.range(0)));
  // Measured before the loop hands `history` to compact_history_if_needed, so the yardstick is
  // taken on the history as it was built.
  const double baseline = json_pass_ns(history);
  const auto bridge = offline_bridge();
  const std::vector<cadrel::SystemBlock> system = {{"text", "You are helpful.", std::nullopt}};
  // The function keeps its own clock because the counter needs the time per turn as a number,
  // which the library works out for its report after the function returns.
  const auto start = Clock::now();
  for (auto _ : state) {
    cadrel::compact_history_if_needed(history, "claude-sonnet-4");
    const std::vector<ApiMessage> request_messages = cadrel::build_request_messages(history);
    const cadrel::ModelRequest request{.model = "claude-sonnet-4",
                                       .max_tokens = 16000,
                                       .messages = request_messages,
                                       .system = system,
                                       .tools = std::nullopt,
                                       .thinking = std::nullopt};
    auto chat = bridge.build_chat_request(request);
    benchmark::DoNotOptimize(chat);
  }
  const double per_turn = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  // A turn of 3 ms on a history whose JSON pass takes 1.5 ms gives 2. A ratio that stays level
  // from 100 to 10,000 messages means the work grows in step with that pass.
  state.counters["per_json_pass"] = per_turn / baseline;
}
BENCHMARK(BM_AgentTurnWork)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr int kChunks = 2000;

// Feeds 2,000 text chunks and then a closing one without text. The producer gives up at the first
// send that fails, so it does not go on filling a stream nobody reads.
providers::ChunkStream text_stream() {
  return providers::spawn_provider_stream([](providers::ChunkSender& out) {
    for (int i = 0; i < kChunks; ++i) {
      tarsk::core::ChatStreamChunk chunk;
      chunk.content = "tok ";
      if (!out.send_chunk(std::move(chunk))) return;
    }
    tarsk::core::ChatStreamChunk done;
    done.done = true;
    done.finish_reason = tarsk::core::FinishReason::Stop;
    out.send_chunk(std::move(done));
  });
}

// An adapter whose stream is the scripted text above.
class StreamingAdapter final : public providers::ProviderAdapter {
 public:
  tarsk::core::Result<providers::ChatResponse> chat(const providers::ProviderRequestContext&,
                                                    tarsk::core::ChatRequest) const override {
    // The benchmark needs streaming alone; `chat`, `list_models` and `embed` return an error, so
    // an unexpected call shows up as a failed result.
    return std::unexpected(tarsk::core::CoreError::provider("unused"));
  }
  providers::ChunkStream chat_stream(const providers::ProviderRequestContext&,
                                     tarsk::core::ChatRequest) const override {
    // The request and its context are ignored: the bridge is fed by the same producer that
    // `plain_stream_ns` reads directly, which is what makes the two times comparable.
    return text_stream();
  }
  tarsk::core::Result<std::vector<tarsk::core::Model>> list_models(
      const providers::ProviderRequestContext&) const override {
    return std::unexpected(tarsk::core::CoreError::provider("unused"));
  }
  tarsk::core::Result<providers::EmbedResponse> embed(const providers::ProviderRequestContext&,
                                                      providers::EmbedRequest) const override {
    return std::unexpected(tarsk::core::CoreError::provider("unused"));
  }
};

// Times a whole stream, the start of its producer included, up to the closing chunk.
double plain_stream_ns() {
  const auto start = Clock::now();
  providers::ChunkStream stream = text_stream();
  for (;;) {
    auto next = stream.next();
    // End is tested first because it brings no chunk to look at. The second dereference assumes
    // the item is not an error, which holds for `text_stream`, as it sends chunks and nothing
    // else.
    if (next.kind == providers::ChunkStream::Next::Kind::End || (*next.item)->done) break;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_PlainChunkStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_stream_ns());
  // Counts the 2,000 text chunks and leaves out the closing one, as the bridge benchmark does.
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_PlainChunkStream)->Unit(benchmark::kMillisecond);

void BM_BridgeChunkToTextDelta(benchmark::State& state) {
  double baseline = 0;
  // Adds a third of each of three runs, which makes `baseline` their mean in nanoseconds per
  // stream.
  for (int i = 0; i < 3; ++i) baseline += plain_stream_ns() / 3;
  tarsk::agent::ProviderBridgeClient client(std::make_shared<StreamingAdapter>(), {}, "openai");
  const std::vector<ApiMessage> messages = {cadrel::text_message(ApiRole::User, "hi")};
  const cadrel::ModelRequest request{.model = "m",
                                     .max_tokens = 100,
                                     .messages = messages,
                                     .system = std::nullopt,
                                     .tools = std::nullopt,
                                     .thinking = std::nullopt};
  const auto start = Clock::now();
  for (auto _ : state) {
    auto [events, receiver] = cadrel::sdk_channel(100);
    // The reader runs before create_message starts, so deltas are drained while they are being
    // sent rather than after. It holds `receiver` by reference and must finish before that goes
    // out of scope.
    std::jthread reader([&receiver] {
      while (receiver.recv()) {
      }
    });
    auto result = client.create_message(request, events, {});
    // Replacing our sender with an empty one drops the last hold on the channel here, so `recv`
    // comes back empty and the reader's loop ends. Joining first would wait forever.
    events = cadrel::SdkSender();
    reader.join();
    benchmark::DoNotOptimize(result);
  }
  const double per_stream = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                            static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kChunks);
  // Both times are for a stream of kChunks chunks, so their ratio is also the ratio per chunk: 6
  // ms against 2 ms gives 3. The bridge's share includes starting and joining the reader thread.
  state.counters["per_plain_chunk"] = per_stream / baseline;
}
BENCHMARK(BM_BridgeChunkToTextDelta)->Unit(benchmark::kMillisecond);

}  // namespace
