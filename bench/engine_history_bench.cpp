// The stored engine history, Tarsk against Python's json module: a history
// of 1,000 turns (a question, an answer with a tool call, the tool's result
// of about 20 KB) of roughly 20 MB, written and read back through the record
// writer and reader, and json.loads plus json.dumps (compact) over the same
// text by python3. The second benchmark prints both throughputs and their
// ratio.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "cadrel-kit/types/messages.hpp"
#include "tests/support/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each turn adds three messages, so the history holds 3,000. Nothing in it is random or read from
// outside, so each run builds the same one.
std::vector<cadrel::ApiMessage> make_history() {
  std::vector<cadrel::ApiMessage> history;
  std::string output;
  // Whole lines are added until the size reaches 20,000 bytes, so the text ends less than one line
  // past it: about 411 lines of 47 to 49 bytes. The quotes, tab, newline and non-ASCII letter make
  // the JSON writer and reader handle escapes and multi-byte text.
  for (int line = 0; output.size() < 20'000; ++line)
    output += "src/module_" + std::to_string(line) + ".cpp:42: \"quoted\" text\twith tab \u00e9\n";
  for (int turn = 0; turn < 1000; ++turn) {
    // The id ties the tool call to its result: turn 7 uses toolu_7 in both.
    const std::string id = "toolu_" + std::to_string(turn);
    history.push_back(cadrel::text_message(cadrel::ApiRole::User,
                                           "Please look at file number " + std::to_string(turn)));
    history.push_back(cadrel::ApiMessage{
        .content =
            {cadrel::ThinkingBlock{"Reading it first.", "sig" + std::to_string(turn)},
             cadrel::TextBlock{"Reading the file."},
             cadrel::ToolUseBlock{
                 id, "Read",
                 tarsk::base::json::parse(R"({"file_path":"/w/src/a.cpp","limit":200})").value()}},
        .role = cadrel::ApiRole::Assistant});
    history.push_back(cadrel::ApiMessage{
        .content = {cadrel::ToolResultBlock{id, {cadrel::ToolResultText{output}}, false}},
        .role = cadrel::ApiRole::User});
  }
  return history;
}

// Built on first use and then shared, so both benchmarks work on the same bytes.
const std::string& history_text() {
  static const std::string text = cadrel::history_to_json(make_history()).value();
  return text;
}

const std::string& history_file() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "tarsk_engine_history_bench.json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(file, std::ios::binary) << history_text();
    return file.string();
  }();
  return path;
}

// Stays 0 unless the Tarsk benchmark has run to its end; the Python one then leaves out the ratio.
double g_tarsk_mb_per_s = 0;

void BM_EngineHistory_Tarsk(benchmark::State& state) {
  const std::string& text = history_text();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto history = cadrel::read_history(text);
    if (!history) {
      state.SkipWithError(history.error().message.c_str());
      return;
    }
    auto written = cadrel::history_to_json(*history);
    // Taken before the comparison below, so the check is not part of the measured seconds.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!written || *written != text) {
      state.SkipWithError("the history did not read back byte for byte");
      return;
    }
  }
  // The text counts once per round although it is both read and written: 20 MB over 3 rounds in
  // 0.6 s gives 100 MB/s.
  g_tarsk_mb_per_s =
      static_cast<double>(text.size()) / 1e6 * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_EngineHistory_Tarsk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EngineHistory_Python(benchmark::State& state) {
  const std::string script =
      "import json,sys,time\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "s=time.perf_counter()\n"
      "v=json.loads(t)\n"
      "o=json.dumps(v,separators=(',',':'),ensure_ascii=False)\n"
      "print(json.dumps({'seconds':time.perf_counter()-s,'same':o==t}))\n";
  double seconds = 0;
  for (auto _ : state) {
    const auto result =
        tarsk::testing::run_command("python3 -c " + tarsk::testing::shell_quote(script) + " " +
                                    tarsk::testing::shell_quote(history_file()));
    auto line = tarsk::base::json::parse(result.output);
    if (result.exit_code != 0 || !line) {
      state.SkipWithError(("python3 failed: " + result.output).c_str());
      return;
    }
    // Adds the script's own figure, not the time the process took.
    seconds += (*line)["seconds"].get<double>();
  }
  const double megabytes = static_cast<double>(history_text().size()) / 1e6;
  const double python_mb_per_s = megabytes * static_cast<double>(state.iterations()) / seconds;
  state.counters["MB_per_s"] = python_mb_per_s;
  if (g_tarsk_mb_per_s > 0) {
    state.counters["tarsk_over_python"] = g_tarsk_mb_per_s / python_mb_per_s;
    std::printf("Engine history read+write: Tarsk %.1f MB/s, python3 json %.1f MB/s, ratio %.2f\n",
                g_tarsk_mb_per_s, python_mb_per_s, g_tarsk_mb_per_s / python_mb_per_s);
  }
}
// The time shown for this benchmark also covers starting python3, so compare the MB_per_s counter
// instead.
BENCHMARK(BM_EngineHistory_Python)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
