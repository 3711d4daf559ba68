// The prompt road of an external agent, measured two ways:
//
// BM_AcpPromptStream_SideBySide: the scripted agent's turn of 20,000 text
// chunks and 500 tool calls (tests/acp/scripted_agent.mjs, prompt
// "bench:20000:500"), sent by `acp_prompt` through the bridge of the real
// program; each chunk carries the agent's write time, and its delay to the
// acp-stream-text event read from /events is recorded (p50, p99). Beside it
// the ACP SDK's own client() reads the same agent's turn
// (bench/acp_sdk_prompt.mjs). Rounds alternate; the ratios are the SDK's
// medians over ours (above 1: ours is faster).
//
// BM_AcpPromptForwarder_ToolCall/{bytes}: the forwarder's time per tool call
// when the transcript already holds that many bytes (each new element is
// looked for in the whole transcript first).
//
// Run through bench/acp_prompt_bench.sh, which installs the SDK.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands/acp/acp_event_forwarder.hpp"
#include "base/json/parse.hpp"
#include "bench/bench_program.hpp"
#include "bench/side_by_side.hpp"
#include "platform/bridge.hpp"
#include "platform/event_sink.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

using namespace tarsk;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kChunks = 20000;
constexpr int kToolCalls = 500;

std::string scripted_agent() { return testing::source_dir() + "/tests/acp/scripted_agent.mjs"; }

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

struct Delays {
  double p50 = -1;
  double p99 = -1;
  std::size_t chunks = 0;
};

// The program with the scripted agent configured, a thread on it and the
// bridge's event stream open.
class StreamFixture {
 public:
  explicit StreamFixture(const std::string& sdk_folder) {
    std::filesystem::create_directories(home_.path() / ".tarsk/acp");
    testing::write_file(home_.path() / ".tarsk/acp/agents.toml",
                        "[[agents]]\nid = \"bench\"\nname = \"Bench\"\nenabled = true\ncommand = "
                        "\"node\"\nargs = [\"" +
                            scripted_agent() + "\", \"" + sdk_folder + "\", \"prompt-turns\"]\n");
    std::filesystem::create_directories(home_.path() / "work");
    program_.emplace(home_.path());
    if (!program_->wait_first_answer("acp_list_projects", "{}")) return;
    const Json project =
        answer("acp_create_project",
               Json{{"name", "bench"}, {"rootPath", (home_.path() / "work").string()}});
    if (!project.is_object()) return;
    const Json thread =
        answer("acp_create_thread",
               Json{{"projectId", project["id"]}, {"agentId", "bench"}, {"title", "t"}});
    if (!thread.is_object()) return;
    thread_id_ = thread["id"];
    auto info = platform::read_bridge_info(home_.path() / ".tarsk");
    if (!info) return;
    auto events = platform::SseClient::open(info->port, info->token);
    if (!events) return;
    events_ = std::move(*events);
  }
  bool ready() const { return events_ != nullptr; }

  // One turn: the delays of its chunks, or none when it failed.
  std::optional<Delays> turn() {
    const std::string prompt =
        "bench:" + std::to_string(kChunks) + ":" + std::to_string(kToolCalls);
    if (!answer("acp_prompt", Json{{"threadId", thread_id_}, {"prompt", prompt}}).is_object())
      return std::nullopt;
    std::vector<double> delays;
    delays.reserve(kChunks);
    while (true) {
      auto frame = events_->next_event(60s);
      if (!frame || !*frame) return std::nullopt;
      const auto& f = **frame;
      if (f.event == "acp-done" || f.event == "acp-error") break;
      if (f.event != "acp-stream-text") continue;
      // ..."text":"c12@1734567890123456;"} : no JSON parse on the reading path.
      const auto at = f.data.rfind('@');
      const auto end = f.data.rfind(';');
      if (at == std::string::npos || end == std::string::npos || end < at) continue;
      delays.push_back(now_us() - std::strtod(f.data.c_str() + at + 1, nullptr));
    }
    return Delays{quantile(delays, 0.5), quantile(delays, 0.99), delays.size()};
  }

 private:
  Json answer(const std::string& command, const Json& args) {
    auto reply = program_->call(command, args.dump());
    if (reply.status != 200) return Json();
    auto parsed = base::json::parse(reply.body);
    return parsed ? *parsed : Json();
  }

  testing::TempDir home_;
  std::optional<bench::BenchProgram> program_;
  std::string thread_id_;
  std::unique_ptr<platform::SseClient> events_;
};

std::optional<Delays> sdk_turn(const std::string& sdk_folder) {
  const std::string command = "node " + testing::source_dir() + "/bench/acp_sdk_prompt.mjs " +
                              sdk_folder + " " + scripted_agent() + " " + std::to_string(kChunks) +
                              " " + std::to_string(kToolCalls);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  auto value = base::json::parse(out);
  if (!value || !value->contains("p50")) return std::nullopt;
  return Delays{(*value)["p50"].get<double>(), (*value)["p99"].get<double>(),
                (*value)["chunks"].get<std::size_t>()};
}

void BM_AcpPromptStream_SideBySide(benchmark::State& state) {
  const char* folder = std::getenv("TARSK_ACP_SDK_DIR");
  if (folder == nullptr) {
    state.SkipWithError("TARSK_ACP_SDK_DIR is not set (run bench/acp_prompt_bench.sh)");
    return;
  }
  StreamFixture fixture(folder);
  if (!fixture.ready()) {
    state.SkipWithError("the program did not come up");
    return;
  }
  bench::Samples ours_p50, ours_p99, sdk_p50, sdk_p99;
  int round = 0;
  for (auto _ : state) {
    std::optional<Delays> ours, sdk;
    if (round++ % 2 == 0) {
      ours = fixture.turn();
      sdk = sdk_turn(folder);
    } else {
      sdk = sdk_turn(folder);
      ours = fixture.turn();
    }
    if (!ours || !sdk || ours->chunks != static_cast<std::size_t>(kChunks)) {
      state.SkipWithError(!ours  ? "our turn failed"
                          : !sdk ? "the SDK side failed"
                                 : "chunks were missing");
      return;
    }
    ours_p50.add(ours->p50);
    ours_p99.add(ours->p99);
    sdk_p50.add(sdk->p50);
    sdk_p99.add(sdk->p99);
  }
  bench::print_side_by_side("chunk delay p50", ours_p50, "SDK client", sdk_p50, "us");
  bench::print_side_by_side("chunk delay p99", ours_p99, "SDK client", sdk_p99, "us");
  state.counters["ours_p50_us"] = ours_p50.median();
  state.counters["ours_p99_us"] = ours_p99.median();
  state.counters["sdk_p50_us"] = sdk_p50.median();
  state.counters["sdk_p99_us"] = sdk_p99.median();
  state.counters["p50_ours_vs_sdk"] = sdk_p50.median() / ours_p50.median();
  state.counters["p99_ours_vs_sdk"] = sdk_p99.median() / ours_p99.median();
}
BENCHMARK(BM_AcpPromptStream_SideBySide)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AcpPromptForwarder_ToolCall(benchmark::State& state) {
  const std::size_t prefill = static_cast<std::size_t>(state.range(0));
  constexpr int kCalls = 200;
  testing::TempDir dir;
  auto db = core::DbPool::connect(dir.path() / "bench.db");
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  platform::NullEventSink sink;
  app::AppHandle handle;
  handle.events = &sink;
  const std::string filler(prefill, 'x');
  double total_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto transcript = std::make_shared<app::TurnTranscript>();
    transcript->text = filler;
    auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
    for (int i = 0; i < kCalls; ++i) {
      (void)tx.send(acp::events::ToolCallStarted{"call-" + std::to_string(i), "Run step", "execute",
                                                 "in_progress",
                                                 Json{{"rawInput", {{"command", "make"}}}}});
    }
    tx = {};
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    app::forward_session_events({handle, "thread", "message", std::move(rx), transcript,
                                 std::make_shared<app::ToolCallTable>(), *db});
    total_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
  }
  state.counters["us_per_tool_call"] =
      total_us / (static_cast<double>(kCalls) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AcpPromptForwarder_ToolCall)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
