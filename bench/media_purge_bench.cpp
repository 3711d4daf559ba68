// The reference purge reads and scans every message each time a deletion
// ends in one. One purge over 100,000 messages (a tenth with a media URL in
// their text, a tenth with an attachment) beside the sqlite3 shell reading
// the same two columns of the same database to /dev/null: the ratio says
// what the scan costs beyond reading the rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/testing/media_sources.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace media_testing = tarsk::core::media_testing;
constexpr int kMessages = 100'000;

// Every failed step in this class ends the process with abort, so no timing can come from a
// database that is only partly filled.
class PurgeFixture {
 public:
  // Fills the database through the one lease that purge() later uses. The inserts share a single
  // transaction, since 100,000 separate commits would make the set-up far slower.
  PurgeFixture() {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    if (!lease) std::abort();
    lease_.emplace(std::move(*lease));
    auto& conn = **lease_;
    if (!media_testing::insert_media_parents(conn)) std::abort();
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    const std::string filler(160, 'w');
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = "m" + std::to_string(i);
      std::string content = "message " + id + " " + filler;
      // Remainders 3 and 7 can't meet in one message, so 10,000 messages carry a URL and another
      // 10,000 an attachment: m3 links file-3, m7 holds att-7. None of them names "candidate".
      if (i % 10 == 3) content += " ![image](tarsk-media://stored/file-" + std::to_string(i) + ")";
      std::string attachments = "[]";
      if (i % 10 == 7) {
        attachments = R"([{"id":"att-)" + std::to_string(i) +
                      R"(","file_type":"text/plain","file_name":"notes.txt","file_path":"files/)"
                      R"(0123456789ab_notes.txt","file_size":120}])";
      }
      if (!media_testing::insert_message(conn, id, content, attachments)) std::abort();
    }
    // The row purge() asks about; it must stay unreferenced by the messages above, or the size
    // check there aborts.
    if (!media_testing::insert_stored_file_row(conn, "candidate", "images/c.png")) std::abort();
    if (!tx || !tx->commit()) std::abort();
  }

  // One purge of one unreferenced candidate, rolled back so it can repeat.
  std::size_t purge() {
    auto& conn = **lease_;
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    auto paths = tarsk::core::purge_unreferenced_stored_files(conn, {"candidate"}, dir_ / "docs");
    // Exactly one path must come back. The rollback restores the candidate's row, so the next call
    // starts from the same database and finds it again.
    if (!paths || paths->size() != 1 || !tx->rollback()) std::abort();
    return paths->size();
  }

  // Starts a new shell process each time, so process start and opening the database count in its
  // time as well as the read.
  void sqlite3_read() {
    auto done = tarsk::testing::run_command(
        tarsk::testing::shell_quote(tarsk::testing::sqlite3_cli()) + " " +
        tarsk::testing::shell_quote((dir_ / "tarsk.db").string()) +
        " 'SELECT content, attachments FROM messages' > /dev/null");
    if (done.exit_code != 0) std::abort();
  }

 private:
  // Members are destroyed in reverse order: the lease goes back before the pool closes, and the
  // pool closes before the folder is removed.
  tarsk::testing::TempDir dir_;
  std::optional<tarsk::core::DbPool> pool_;
  std::optional<tarsk::core::DbPool::Lease> lease_;
};

// Built on the first call and shared by the benchmarks below, so the messages are inserted once
// per run.
PurgeFixture& fixture() {
  static PurgeFixture instance;
  return instance;
}

void BM_PurgeOver100kMessages(benchmark::State& state) {
  fixture();  // set up outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(fixture().purge());
}
BENCHMARK(BM_PurgeOver100kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3ShellReadsTheSameColumns(benchmark::State& state) {
  fixture();
  for (auto _ : state) fixture().sqlite3_read();
}
// The work happens in a child process, whose CPU time is not counted for this thread; wall time is
// what shows it.
BENCHMARK(BM_Sqlite3ShellReadsTheSameColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PurgeOverSqlite3Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  fixture();
  double purge_seconds = 0;
  double shell_seconds = 0;
  // Purge and shell take turns, so a change in the machine's load falls on both sums.
  for (auto _ : state) {
    auto t0 = Clock::now();
    fixture().purge();
    auto t1 = Clock::now();
    fixture().sqlite3_read();
    auto t2 = Clock::now();
    purge_seconds += std::chrono::duration<double>(t1 - t0).count();
    shell_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["purge_ms"] = purge_seconds / n * 1e3;
  state.counters["sqlite3_ms"] = shell_seconds / n * 1e3;
  // Both sums cover the same number of iterations, so their ratio equals that of the means: 0.5 s
  // over 0.25 s in 10 iterations gives 50 ms, 25 ms and 2.00.
  state.counters["ratio"] = purge_seconds / shell_seconds;
  std::fprintf(stderr, "purge %.1f ms, sqlite3 shell %.1f ms, ratio %.2f\n",
               purge_seconds / n * 1e3, shell_seconds / n * 1e3, purge_seconds / shell_seconds);
}
BENCHMARK(BM_PurgeOverSqlite3Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
