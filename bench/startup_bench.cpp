// Start-up of the real program, on an empty home (every migration runs, the
// key is made), on a home an earlier start made (no history, nothing to
// migrate) and on a home with a long history (1,000,000 messages in
// 10,000 conversations, bench/million_home.hpp), in interleaved rounds so
// that the machine's load falls on both alike. Each start is timed to the
// ready line and to the first answer over the bridge (`get_settings`, sent
// as soon as the bridge file appears and again until it answers); the
// program is stopped with SIGTERM between starts.
//
// Beside them, in the same rounds, the floor on the long history's file: a
// bare process that opens the same database and answers one request on
// loopback (bench/startup_floor/), timed to its first answer alike. The
// ratio of the long history's first answer to the floor's is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_program.hpp"
#include "bench/million_home.hpp"
#include "bench/side_by_side.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::bench::BenchProgram;
using tarsk::testing::TempDir;

struct StartTimes {
  tarsk::bench::Samples ready_ms;
  tarsk::bench::Samples answer_ms;

  bool take(const std::filesystem::path& home) {
    BenchProgram program(home);
    auto answer = program.wait_first_answer("get_settings", "{}");
    auto ready = program.wait_ready();
    if (!answer || !ready) return false;
    ready_ms.add(*ready * 1e3);
    answer_ms.add(*answer * 1e3);
    return true;
  }
};

// Starts of the floor, timed to their first answer (it prints no ready line).
bool take_floor(const std::filesystem::path& home, tarsk::bench::Samples& answer_ms) {
  BenchProgram floor(home, {}, tarsk::bench::startup_floor_program());
  auto answer = floor.wait_first_answer("get_settings", "{}");
  if (!answer) return false;
  answer_ms.add(*answer * 1e3);
  return true;
}

void print(const char* name, const StartTimes& times) {
  std::fprintf(stderr,
               "  %-22s first answer min %7.1f ms median %7.1f ms; ready line min %7.1f ms "
               "median %7.1f ms\n",
               name, times.answer_ms.min(), times.answer_ms.median(), times.ready_ms.min(),
               times.ready_ms.median());
}

// Rounds of: a start on a new empty home, a start on a home with no
// history that an earlier start made (no migration runs: what a start costs
// without a long history), a start on the long history, a start of the
// floor on the long history's file.
void BM_StartupSideBySide(benchmark::State& state) {
  TempDir copy;
  if (!tarsk::bench::copy_million_home(copy.path())) {
    state.SkipWithError("the long history could not be made");
    return;
  }
  TempDir made;
  StartTimes empty, small, million;
  tarsk::bench::Samples floor_ms;
  if (!StartTimes().take(made.path())) {
    state.SkipWithError("tarsk did not answer");
    return;
  }
  for (auto _ : state) {
    TempDir fresh;
    if (!empty.take(fresh.path()) || !small.take(made.path()) || !million.take(copy.path())) {
      state.SkipWithError("tarsk did not answer");
      return;
    }
    if (!take_floor(copy.path(), floor_ms)) {
      state.SkipWithError("the floor did not answer");
      return;
    }
  }
  std::fprintf(stderr, "start-up, %zu rounds (%s at the end):\n", empty.answer_ms.size(),
               tarsk::bench::load_average_text().c_str());
  print("empty home", empty);
  print("made, no history", small);
  print("1,000,000 messages", million);
  std::fprintf(stderr,
               "  %-22s first answer min %7.1f ms median %7.1f ms (a bare process opening the "
               "same file, answering one request)\n"
               "  1,000,000 messages over the floor (first answers, medians): %.1f x\n",
               "floor", floor_ms.min(), floor_ms.median(),
               million.answer_ms.median() / floor_ms.median());
  state.counters["empty_answer_ms"] = empty.answer_ms.median();
  state.counters["small_answer_ms"] = small.answer_ms.median();
  state.counters["million_answer_ms"] = million.answer_ms.median();
  state.counters["million_ready_ms"] = million.ready_ms.median();
  state.counters["floor_answer_ms"] = floor_ms.median();
  state.counters["million_over_floor"] = million.answer_ms.median() / floor_ms.median();
}
BENCHMARK(BM_StartupSideBySide)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
