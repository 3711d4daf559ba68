// The prompt road of an external agent, measured several ways:
//
// BM_AcpPromptStream_SideBySide: the scripted agent's turn of 20,000 text
// chunks and 500 tool calls (tests/acp/scripted_agent.mjs, prompt
// "bench:20000:500"), sent by `acp_prompt` through the bridge of the real
// program; each chunk carries the agent's write time, and its delay to the
// acp-stream-text event read from /events is recorded (p50, p99). Beside it
// the ACP SDK's own client() reads the same agent's turn
// (bench/acp_sdk_prompt.mjs). Nine rounds alternate (which side goes first
// too); each side's p50 and p99 are printed as the minimum, median and
// maximum over the rounds (the SDK's rounds fall in two groups, which a
// median of few hides), and the ratios are our medians over the SDK's
// (below 1: ours is faster).
//
// BM_AcpPromptForwarder_ToolCall: the forwarder's time per tool call (200
// new tool calls, in process, events to a sink that drops them) when the
// transcript is empty and when it already holds 4 MiB and 16 MiB (with room
// to grow, as a transcript grown by appends has), in alternating rounds;
// the ratios say whether the cost per call grows with the transcript (1: it
// does not).
//
// BM_AcpPromptToolFlood: a turn of 20,000 and one of 60,000 distinct tool
// calls ("toolflood:N") through the real program, alternating; the time per
// tool call of each, from the prompt to acp-done (the agent's writing and
// the events stream included).
//
// BM_AcpPromptFlood: an agent that floods its turn with 100 MiB of text in
// 1 MiB chunks ("flood:100") and stops when it is cancelled, through the
// real program (a fresh one each round): how far the program's resident
// memory rose above what it held before the prompt (VmHWM minus VmRSS),
// beside the bound on a turn's text, and how the turn ended.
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

  // A turn of `prompt` to its end: the terminal event's name and the
  // seconds from the prompt to it; none when the prompt or the stream
  // failed.
  struct Ended {
    std::string event;
    double seconds = 0;
  };
  std::optional<Ended> finish(const std::string& prompt, std::chrono::seconds limit) {
    const auto began = std::chrono::steady_clock::now();
    if (!answer("acp_prompt", Json{{"threadId", thread_id_}, {"prompt", prompt}}).is_object())
      return std::nullopt;
    while (true) {
      auto frame = events_->next_event(limit);
      if (!frame || !*frame) return std::nullopt;
      const auto& f = **frame;
      if (f.event == "acp-done" || f.event == "acp-error") {
        return Ended{
            f.event,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
      }
    }
  }
  double resident_mib() const {
    return static_cast<double>(program_->resident_bytes()) / (1 << 20);
  }
  double peak_mib() const {
    return static_cast<double>(program_->peak_resident_bytes()) / (1 << 20);
  }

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

// The SDK's folder that bench/acp_prompt_bench.sh names; none (and the
// benchmark skipped) without it.
const char* sdk_folder(benchmark::State& state) {
  const char* folder = std::getenv("TARSK_ACP_SDK_DIR");
  if (folder == nullptr)
    state.SkipWithError("TARSK_ACP_SDK_DIR is not set (run bench/acp_prompt_bench.sh)");
  return folder;
}

// Whether the program came up; the benchmark is skipped when not.
bool came_up(const StreamFixture& fixture, benchmark::State& state) {
  if (!fixture.ready()) state.SkipWithError("the program did not come up");
  return fixture.ready();
}

void BM_AcpPromptStream_SideBySide(benchmark::State& state) {
  const char* folder = sdk_folder(state);
  if (folder == nullptr) return;
  StreamFixture fixture(folder);
  if (!came_up(fixture, state)) return;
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
  bench::print_side_by_side("chunk delay p50", ours_p50, "SDK client", sdk_p50, "us", true);
  bench::print_side_by_side("chunk delay p99", ours_p99, "SDK client", sdk_p99, "us", true);
  state.counters["ours_p50_us"] = ours_p50.median();
  state.counters["ours_p99_us"] = ours_p99.median();
  state.counters["sdk_p50_us"] = sdk_p50.median();
  state.counters["sdk_p50_min_us"] = sdk_p50.min();
  state.counters["sdk_p50_max_us"] = sdk_p50.max();
  state.counters["sdk_p99_us"] = sdk_p99.median();
  state.counters["p50_ours_over_sdk"] = ours_p50.median() / sdk_p50.median();
  state.counters["p99_ours_over_sdk"] = ours_p99.median() / sdk_p99.median();
}
BENCHMARK(BM_AcpPromptStream_SideBySide)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The forwarder's microseconds per tool call for `calls` new tool calls
// when the transcript holds `prefill` bytes.
double forwarder_us_per_call(const core::DbPool& db, std::size_t prefill, int calls) {
  platform::NullEventSink sink;
  app::AppHandle handle;
  handle.events = &sink;
  auto transcript = std::make_shared<app::TurnTranscript>();
  // Room to grow, as a transcript that grew by appends has: one copy of the
  // whole text when it fills up is not a cost of the calls measured.
  transcript->text.reserve(prefill + (1 << 20));
  transcript->text.assign(prefill, 'x');
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  for (int i = 0; i < calls; ++i) {
    (void)tx.send(acp::events::ToolCallStarted{"call-" + std::to_string(i), "Run step", "execute",
                                               "in_progress",
                                               Json{{"rawInput", {{"command", "make"}}}}});
  }
  tx = {};
  const auto began = std::chrono::steady_clock::now();
  app::forward_session_events({handle, "thread", "message", std::move(rx), transcript,
                               std::make_shared<app::ToolCallTable>(), db});
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
             .count() /
         calls;
}

void BM_AcpPromptForwarder_ToolCall(benchmark::State& state) {
  constexpr int kCalls = 200;
  testing::TempDir dir;
  auto db = core::DbPool::connect(dir.path() / "bench.db");
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  bench::Samples empty, four, sixteen;
  for (auto _ : state) {
    empty.add(forwarder_us_per_call(*db, 0, kCalls));
    four.add(forwarder_us_per_call(*db, 4u << 20, kCalls));
    sixteen.add(forwarder_us_per_call(*db, 16u << 20, kCalls));
  }
  bench::print_side_by_side("forwarder per tool call, 4 MiB transcript", four, "empty transcript",
                            empty, "us");
  bench::print_side_by_side("forwarder per tool call, 16 MiB transcript", sixteen,
                            "empty transcript", empty, "us");
  state.counters["us_per_call_empty"] = empty.median();
  state.counters["us_per_call_4MiB"] = four.median();
  state.counters["us_per_call_16MiB"] = sixteen.median();
  state.counters["16MiB_vs_empty"] = sixteen.median() / empty.median();
}
BENCHMARK(BM_AcpPromptForwarder_ToolCall)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AcpPromptToolFlood(benchmark::State& state) {
  const char* folder = sdk_folder(state);
  if (folder == nullptr) return;
  StreamFixture fixture(folder);
  if (!came_up(fixture, state)) return;
  bench::Samples small, large;
  for (auto _ : state) {
    for (const int calls : {20000, 60000}) {
      auto ended = fixture.finish("toolflood:" + std::to_string(calls), 300s);
      if (!ended || ended->event != "acp-done") {
        state.SkipWithError("the tool-call turn failed");
        return;
      }
      (calls == 20000 ? small : large).add(ended->seconds * 1e6 / calls);
    }
  }
  bench::print_side_by_side("turn per tool call, 60,000 calls", large, "20,000 calls", small, "us");
  state.counters["us_per_call_20k"] = small.median();
  state.counters["us_per_call_60k"] = large.median();
}
BENCHMARK(BM_AcpPromptToolFlood)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AcpPromptFlood(benchmark::State& state) {
  const char* folder = sdk_folder(state);
  if (folder == nullptr) return;
  constexpr double kBoundMib = static_cast<double>(app::kMaxReplyTextBytes >> 20);
  bench::Samples growth, seconds;
  std::string ended_with;
  for (auto _ : state) {
    StreamFixture fixture(folder);
    if (!came_up(fixture, state)) return;
    const double before = fixture.resident_mib();
    auto ended = fixture.finish("flood:100", 300s);
    if (!ended) {
      state.SkipWithError("the flood turn did not end");
      return;
    }
    growth.add(fixture.peak_mib() - before);
    seconds.add(ended->seconds);
    ended_with = ended->event;
  }
  std::fprintf(stderr,
               "flood of 100 MiB: memory growth min %.1f median %.1f MiB (bound %.0f MiB, "
               "median/bound %.2f); turn min %.2f median %.2f s, ended with %s; %s\n",
               growth.min(), growth.median(), kBoundMib, growth.median() / kBoundMib, seconds.min(),
               seconds.median(), ended_with.c_str(), bench::load_average_text().c_str());
  state.counters["growth_mib"] = growth.median();
  state.counters["turn_s"] = seconds.median();
}
BENCHMARK(BM_AcpPromptFlood)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
