// Start-up of the real program, on an empty home (every migration runs, the
// key is made), on a home an earlier start made (no history, nothing to
// migrate) and on homes with a long history (1,000,000 messages in 10,000
// conversations and 4,000,000 in 40,000, bench/million_home.hpp), in rounds
// whose order turns every round, so that the machine's load falls on each
// alike. Each start is timed to the ready line and to the first answer over
// the bridge (`get_settings`, sent as soon as the bridge file appears and
// again until it answers); the program is stopped with SIGTERM between
// starts.
//
// Beside them, in the same rounds, the floor on each long history's file: a
// bare process that opens the same database and answers one request on
// loopback (bench/startup_floor/), timed to its first answer alike. The
// ratio of each long history's first answer to its floor's is printed (of
// the medians, and each round's own, goal at most 2), and a new home's to a
// made one's (goal at most 1.2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_program.hpp"
#include "bench/million_home.hpp"
#include "bench/side_by_side.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::bench::BenchProgram;
using tarsk::bench::Samples;
using tarsk::testing::TempDir;

struct StartTimes {
  Samples ready_ms;
  Samples answer_ms;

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
bool take_floor(const std::filesystem::path& home, Samples& answer_ms) {
  BenchProgram floor(home, {}, tarsk::bench::startup_floor_program());
  auto answer = floor.wait_first_answer("get_settings", "{}");
  if (!answer) return false;
  answer_ms.add(*answer * 1e3);
  return true;
}

void print(const char* name, const Samples& answer_ms, const Samples* ready_ms = nullptr) {
  std::fprintf(stderr, "  %-22s first answer min %7.1f ms median %7.1f ms", name, answer_ms.min(),
               answer_ms.median());
  if (ready_ms != nullptr)
    std::fprintf(stderr, "; ready line min %7.1f ms median %7.1f ms", ready_ms->min(),
                 ready_ms->median());
  std::fprintf(stderr, "\n");
}

// Rounds of: a start on a new empty home, a start on a home with no
// history that an earlier start made (no migration runs: what a start costs
// without a long history), a start on each long history and a start of the
// floor on each long history's file; each round begins one side later
// than the round before.
void BM_StartupSideBySide(benchmark::State& state) {
  TempDir million_copy, four_million_copy;
  if (!tarsk::bench::copy_million_home(million_copy.path()) ||
      !tarsk::bench::copy_history_home(four_million_copy.path(), 40'000)) {
    state.SkipWithError("the long histories could not be made");
    return;
  }
  TempDir made;
  StartTimes empty, small, million, four_million;
  Samples million_floor_ms, four_million_floor_ms;
  Samples million_ratio, four_million_ratio, new_over_made;
  if (!StartTimes().take(made.path())) {
    state.SkipWithError("tarsk did not answer");
    return;
  }
  const std::vector<std::function<bool()>> sides = {
      [&] {
        TempDir fresh;
        return empty.take(fresh.path());
      },
      [&] { return small.take(made.path()); },
      [&] { return million.take(million_copy.path()); },
      [&] { return take_floor(million_copy.path(), million_floor_ms); },
      [&] { return four_million.take(four_million_copy.path()); },
      [&] { return take_floor(four_million_copy.path(), four_million_floor_ms); },
  };
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      if (!sides[(round + turn) % sides.size()]()) {
        state.SkipWithError("a start did not answer");
        return;
      }
    }
    million_ratio.add(million.answer_ms.last() / million_floor_ms.last());
    four_million_ratio.add(four_million.answer_ms.last() / four_million_floor_ms.last());
    new_over_made.add(empty.answer_ms.last() / small.answer_ms.last());
    ++round;
  }
  std::fprintf(stderr, "start-up, %zu rounds, the first side turning (%s at the end):\n", round,
               tarsk::bench::load_average_text().c_str());
  print("empty home", empty.answer_ms, &empty.ready_ms);
  print("made, no history", small.answer_ms, &small.ready_ms);
  print("1,000,000 messages", million.answer_ms, &million.ready_ms);
  print("its floor", million_floor_ms);
  print("4,000,000 messages", four_million.answer_ms, &four_million.ready_ms);
  print("its floor", four_million_floor_ms);
  std::fprintf(stderr,
               "  (a floor: a bare process opening the same file, answering one request)\n"
               "  1,000,000 messages over the floor: %.2f x (medians), rounds %.2f-%.2f median "
               "%.2f (goal at most 2)\n"
               "  4,000,000 messages over the floor: %.2f x (medians), rounds %.2f-%.2f median "
               "%.2f (goal at most 2)\n"
               "  a new home over a made one: %.2f x (medians), rounds %.2f-%.2f median %.2f "
               "(goal at most 1.2)\n",
               million.answer_ms.median() / million_floor_ms.median(), million_ratio.min(),
               million_ratio.max(), million_ratio.median(),
               four_million.answer_ms.median() / four_million_floor_ms.median(),
               four_million_ratio.min(), four_million_ratio.max(), four_million_ratio.median(),
               empty.answer_ms.median() / small.answer_ms.median(), new_over_made.min(),
               new_over_made.max(), new_over_made.median());
  state.counters["empty_answer_ms"] = empty.answer_ms.median();
  state.counters["small_answer_ms"] = small.answer_ms.median();
  state.counters["million_answer_ms"] = million.answer_ms.median();
  state.counters["million_ready_ms"] = million.ready_ms.median();
  state.counters["floor_answer_ms"] = million_floor_ms.median();
  state.counters["million_over_floor"] = million_ratio.median();
  state.counters["four_million_answer_ms"] = four_million.answer_ms.median();
  state.counters["four_million_over_floor"] = four_million_ratio.median();
  state.counters["new_over_made"] = new_over_made.median();
}
BENCHMARK(BM_StartupSideBySide)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
