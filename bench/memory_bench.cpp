// Resident memory of the real program on a long history (1,000,000
// messages in 10,000 conversations, bench/million_home.hpp): idle after
// start-up, then after 1,000 mixed commands over the bridge (the sidebar's
// list of all 10,000 conversations, searches, message pages and lists,
// conversation snapshots, settings, providers), and again two seconds
// later. Also times `list_conversations` through the bridge, beside the
// trivial `get_settings` on the same connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_program.hpp"
#include "bench/million_home.hpp"
#include "bench/side_by_side.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarsk::bench::BenchProgram;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The program runs on a private copy of the history. The copy is declared outside the loop, so it
// outlives each program started on it.
void BM_MemoryAfterMixedCommands(benchmark::State& state) {
  tarsk::testing::TempDir copy;
  if (!tarsk::bench::copy_million_home(copy.path())) {
    state.SkipWithError("the long history could not be made");
    return;
  }
  for (auto _ : state) {
    BenchProgram program(copy.path());
    if (!program.wait_first_answer("get_settings", "{}")) {
      state.SkipWithError("tarsk did not answer");
      return;
    }
    // The baseline for both ratios is read only once start-up work has died down; read earlier, it
    // would mix that work into the idle figure.
    program.wait_until_idle();
    const std::uint64_t idle = program.resident_bytes();

    tarsk::bench::Samples list_ms, settings_ms, ignored;
    // Times one command into the given samples and gives true only for status 200, so the && chain
    // below stops at the first failure. Samples in "ignored" are never reported.
    const auto timed = [&](tarsk::bench::Samples& into, const char* command,
                           const std::string& body) {
      return into.time_ms([&] { return program.call(command, body); }).status == 200;
    };
    bool ok = true;
    // Each round sends ten commands, so 100 rounds make the 1,000 named in the printed line.
    for (int round = 0; round < 100 && ok; ++round) {
      // Spreads the reads over different conversations: round 1 takes conv-00097 and conv-00031,
      // round 99 conv-09603 and conv-03069. Only round 0 picks the same one twice, conv-00000.
      const std::string first = fmt::format("conv-{:05}", round * 97 % 10000);
      const std::string second = fmt::format("conv-{:05}", round * 31 % 10000);
      // A limit of 0 leaves the field out. Doubled braces are fmt's escape for single ones, so
      // conv-00097 with 20 gives {"conversationId":"conv-00097","limit":20}.
      const auto messages = [](const std::string& id, int limit) {
        return limit == 0 ? fmt::format(R"({{"conversationId":"{}"}})", id)
                          : fmt::format(R"({{"conversationId":"{}","limit":{}}})", id, limit);
      };
      ok = timed(list_ms, "list_conversations", "{}") &&
           timed(ignored, "search_conversations",
                 round % 2 == 0 ? R"({"query":"harbour lights"})" : R"({"query":"quillwort"})") &&
           timed(ignored, "list_messages", messages(first, 0)) &&
           timed(ignored, "list_messages", messages(second, 0)) &&
           timed(ignored, "list_messages_page", messages(first, 20)) &&
           timed(ignored, "list_messages_page", messages(second, 50)) &&
           timed(ignored, "get_conversation_snapshot", fmt::format(R"({{"id":"{}"}})", first)) &&
           timed(ignored, "get_conversation_snapshot", R"({"id":"conv-00000"})") &&
           timed(settings_ms, "get_settings", "{}") && timed(ignored, "list_providers", "{}");
    }
    if (!ok) {
      state.SkipWithError("a command failed");
      return;
    }
    // Read straight after the last command, then again after the pause, to tell memory that is
    // kept from memory that is soon given back.
    const std::uint64_t after = program.resident_bytes();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t settled = program.resident_bytes();
    std::fprintf(stderr,
                 "resident memory: idle %.1f MiB; after 1,000 commands %.1f MiB (%.2f x idle); "
                 "2 s later %.1f MiB (%.2f x idle)\n"
                 "list_conversations through the bridge: min %.1f ms median %.1f ms; get_settings "
                 "median %.2f ms; %s\n",
                 mib(idle), mib(after), static_cast<double>(after) / static_cast<double>(idle),
                 mib(settled), static_cast<double>(settled) / static_cast<double>(idle),
                 list_ms.min(), list_ms.median(), settings_ms.median(),
                 tarsk::bench::load_average_text().c_str());
    state.counters["idle_mib"] = mib(idle);
    state.counters["after_mib"] = mib(after);
    // Uses the reading before the pause: 100 MiB idle and 130 MiB after give 1.30. The settled
    // figure appears only in the printed text.
    state.counters["ratio"] = static_cast<double>(after) / static_cast<double>(idle);
    state.counters["list_ms"] = list_ms.median();
  }
}
// The counters are assigned inside the loop, so with more iterations only the last pass would be
// reported.
BENCHMARK(BM_MemoryAfterMixedCommands)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
