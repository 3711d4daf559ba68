// Start-up cost of the schema: creating a fresh database with every
// migration, and opening a database that is already up to date. Beside the
// new database made from the fresh schema script on an empty database, in
// the same rounds: the same list applied migration by migration in one
// transaction (the ratio says what the script saves), and the new database
// written from the fresh schema's image, its rows and ledger in it, as
// start-up makes one (no journal, one flush of the file at the end).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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
  tarsk::bench::Samples script_ms, stepped_ms, image_ms;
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
    auto file = dir / ("fresh-" + std::to_string(n++) + ".db");
    auto written = image_ms.time_ms([&]() -> tarsk::base::sqlite::Result<bool> {
      auto made = tarsk::migration::make_new_database_from_image(file);
      if (made && *made) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
          return std::unexpected(tarsk::base::sqlite::Error::generic("the flush failed"));
        ::close(fd);
      }
      return made;
    });
    if (!written || !*written) state.SkipWithError("the image was not written");
  }
  tarsk::bench::print_side_by_side("new database (opened, every migration recorded)", script_ms,
                                   "migration by migration", stepped_ms, "ms");
  tarsk::bench::print_side_by_side("new database written from the image and flushed", image_ms,
                                   "made from the script", script_ms, "ms");
  state.counters["script_ms"] = script_ms.median();
  state.counters["stepped_ms"] = stepped_ms.median();
  state.counters["image_ms"] = image_ms.median();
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
