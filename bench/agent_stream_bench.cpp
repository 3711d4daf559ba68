// The delay the program adds to a streamed piece of text on its way to the
// interface: a loopback OpenAI-style service writes paced SSE events that
// carry their write time (steady clock, shared by both processes), and the
// real `tarsk` relays them to /events twice:
// - chat: a chat reply (send_message), as chat-stream-chunk;
// - agent: a built-in agent run (agent_query), as agent-stream-text, through
//   the engine, its model bridge and the run task.
// Prints p50 and p99 of both and the ratio agent / chat.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace tarsk;

// With 400 pieces at least 1 ms apart, a reply lasts 0.4 s or more, and three iterations give up
// to 1,200 delays for each path.
constexpr int kPieces = 400;
constexpr auto kGap = 1ms;

// Both the write stamp in `serve` and the arrival time in `read_delays` come from here, so their
// difference needs no matching of clocks.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Answers each request on the connection with the same paced stream, whatever was asked, so chat
// and agent runs get equal input.
void serve(testing::FakeConnection& conn) {
  while (conn.read_request()) {
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < kPieces; ++i) {
      // The stamp is taken as the frame is built, just before the write. The leading `t` and the
      // closing `;` keep stamps apart when several pieces reach the interface joined in one event.
      Json frame{
          {"choices",
           {{{"index", 0}, {"delta", {{"content", "t" + std::to_string(now_ns()) + ";"}}}}}}};
      conn.write_sse(base::json::compact(frame));
      std::this_thread::sleep_for(kGap);
    }
    // The stream closes in the order an OpenAI client expects: finish reason, usage with no
    // choices, then [DONE].
    conn.write_sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    conn.write_sse(
        R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

// The index is rounded down without interpolation: with 1,200 values p50 takes index 599 (599.5)
// and p99 index 1187 (1187.01). An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Every "t{ns};" stamp in the text, measured against `at`.
void add_delays(std::string_view text, std::int64_t at, std::vector<double>& out) {
  // For "t100;t250;" read at 1,000,250 ns this adds 1.00015 and 1.0, in milliseconds. A stamp
  // without its `;` ends the scan and is not counted.
  std::size_t pos = 0;
  while ((pos = text.find('t', pos)) != std::string_view::npos) {
    const auto end = text.find(';', pos);
    if (end == std::string_view::npos) break;
    const std::string digits(text.substr(pos + 1, end - pos - 1));
    // Checking for digits first keeps stoll from throwing on ordinary text that happens to hold a
    // `t` and a `;`.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      out.push_back(static_cast<double>(at - std::stoll(digits)) / 1e6);
    }
    pos = end;
  }
}

// The delays of one stream's pieces until `terminal` arrives.
std::vector<double> read_delays(platform::SseClient& events, std::string_view piece_event,
                                std::string_view key) {
  std::vector<double> delays;
  for (;;) {
    auto frame = events.next_event(30s);
    // Read before the frame is parsed, so the parsing done here does not count as delay.
    const std::int64_t at = now_ns();
    // A timeout of 30 s or a closed stream ends the reading too, and the delays gathered so far
    // are returned.
    if (!frame || !*frame) break;
    const auto& f = **frame;
    // This event ends the reading for chat and agent runs alike. Reading up to it matters because
    // the next call continues on the same stream and would otherwise meet leftovers of this one.
    if (f.event == "chat-stream-terminal") break;
    if (f.event != piece_event) continue;
    Json data = base::json::parse(f.data).value_or(Json());
    // Chat text sits in `chunk.content`, agent text in a field at the top. If the data did not
    // parse, `data` is null, indexing it yields another null, and the string check below skips the
    // frame.
    const Json* value = key == "content" ? &data["chunk"]["content"] : &data[std::string(key)];
    if (value->is_string()) add_delays(value->get<std::string>(), at, delays);
  }
  return delays;
}

void BM_AgentStreamTextDelay(benchmark::State& state) {
  testing::FakeHttpServer upstream(serve);
  testing::TempDir home;
  testing::TarskRun run(home.path());
  platform::BridgeInfo info;
  testing::connect_bridge(run, info);
  auto call = [&](const std::string& command, const Json& args) {
    auto reply =
        testing::post_command(info, command, base::json::compact(args), std::chrono::seconds(60));
    return base::json::parse(reply.body).value_or(Json());
  };
  // The provider's host is the loopback service above, so the model traffic of both paths ends in
  // `serve`.
  const std::string provider = call("create_provider", {{"input",
                                                         {{"name", "Fake"},
                                                          {"provider_type", "custom"},
                                                          {"api_host", upstream.url("/v1")},
                                                          {"enabled", true}}}})["id"];
  call("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-bench"}});
  // Opened before the first message is sent, so no early piece is missed; the one stream serves
  // all iterations.
  auto events = platform::SseClient::open(info.port, info.token);
  if (!events) {
    state.SkipWithError("no event stream");
    return;
  }
  std::vector<double> chat;
  std::vector<double> agent;
  int n = 0;
  for (auto _ : state) {
    const std::string suffix = std::to_string(n++);
    const std::string conversation = call(
        "create_conversation", {{"title", "t"}, {"modelId", "m"}, {"providerId", provider}})["id"];
    call("send_message", {{"conversationId", conversation},
                          {"streamId", "s" + suffix},
                          {"content", "go"},
                          {"attachments", Json::array()}});
    // Reads the chat reply to its end before the agent run starts, so the two do not compete for
    // the program.
    auto c = read_delays(**events, "chat-stream-chunk", "content");
    chat.insert(chat.end(), c.begin(), c.end());

    const std::string agent_conversation = call(
        "create_conversation", {{"title", "t"}, {"modelId", "m"}, {"providerId", provider}})["id"];
    {
      // The session row is written straight into the program's database. The block closes this
      // connection before agent_query runs. The row's id is the conversation id with its first six
      // characters replaced, so its length stays the same and it differs for each conversation.
      auto conn = base::sqlite::Connection::open(run.data_dir() / "tarsk.db");
      if (!conn) break;
      (void)conn->run(
          "INSERT INTO agent_sessions (id, conversation_id, permission_mode, runtime_status, "
          "total_tokens, total_cost_usd, created_at, updated_at) VALUES (?1, ?2, 'default', "
          "'idle', 0, 0, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          "5e5510" + agent_conversation.substr(6), agent_conversation);
    }
    call("agent_query", {{"conversationId", agent_conversation},
                         {"prompt", "go"},
                         {"providerId", provider},
                         {"modelId", "m"},
                         {"enabledMcpServerIds", Json::array()}});
    auto a = read_delays(**events, "agent-stream-text", "text");
    agent.insert(agent.end(), a.begin(), a.end());
  }
  run.stop();
  state.counters["chat_p50_ms"] = percentile(chat, 0.5);
  state.counters["chat_p99_ms"] = percentile(chat, 0.99);
  state.counters["agent_p50_ms"] = percentile(agent, 0.5);
  state.counters["agent_p99_ms"] = percentile(agent, 0.99);
  // The floor of 1e-9 avoids a division by zero when no chat delay was collected, as `percentile`
  // then returns 0.
  state.counters["ratio_p50"] = percentile(agent, 0.5) / std::max(percentile(chat, 0.5), 1e-9);
  state.counters["ratio_p99"] = percentile(agent, 0.99) / std::max(percentile(chat, 0.99), 1e-9);
  // Three iterations of 400 pieces make 1,200 when every stamp arrives whole; a lower count tells
  // that the agent figures rest on fewer samples.
  state.counters["pieces"] = static_cast<double>(agent.size());
}
BENCHMARK(BM_AgentStreamTextDelay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
