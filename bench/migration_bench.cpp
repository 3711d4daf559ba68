// Start-up cost of the schema: creating a fresh database with every
// migration, and opening a database that is already up to date.
#include <benchmark/benchmark.h>

#include "migration/migrator.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::testing::open_test_database;
using tarsk::testing::TempDir;

void BM_CreateFreshDatabase(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    auto file = dir / ("fresh-" + std::to_string(n++) + ".db");
    auto conn = open_test_database(file);
    auto done = tarsk::migration::run_pending_migrations(conn);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_CreateFreshDatabase)->Unit(benchmark::kMillisecond);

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
