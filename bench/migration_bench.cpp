// Start-up cost of the schema: creating a fresh database with every
// migration, and opening a database that is already up to date. Beside the
// new database made from the fresh schema script (as the program makes one),
// in the same rounds, the same list applied migration by migration in one
// transaction: the ratio says what the script saves.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/side_by_side.hpp"
#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::testing::open_test_database;
using tarsk::testing::TempDir;

void BM_CreateFreshDatabase(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  tarsk::bench::Samples script_ms, stepped_ms;
  for (auto _ : state) {
    for (bool stepped : {false, true}) {
      auto file = dir / ("fresh-" + std::to_string(n++) + ".db");
      auto done = (stepped ? stepped_ms : script_ms).time_ms([&] {
        auto conn = open_test_database(file);
        return stepped ? tarsk::migration::run_migrations_one_by_one_for_testing(conn)
                       : tarsk::migration::run_pending_migrations(conn);
      });
      if (!done) state.SkipWithError(done.error().message.c_str());
    }
  }
  tarsk::bench::print_side_by_side("new database (opened, every migration recorded)", script_ms,
                                   "migration by migration", stepped_ms, "ms");
  state.counters["script_ms"] = script_ms.median();
  state.counters["stepped_ms"] = stepped_ms.median();
}
BENCHMARK(BM_CreateFreshDatabase)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_OpenUpToDateDatabase(benchmark::State& state) {
  TempDir dir;
  auto file = dir / "current.db";
  {
    auto conn = open_test_database(file);
    if (!tarsk::migration::run_pending_migrations(conn)) state.SkipWithError("setup failed");
  }
  for (auto _ : state) {
    auto conn = open_test_database(file);
    auto done = tarsk::migration::run_pending_migrations(conn);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
