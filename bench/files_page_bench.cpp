// The files page lists every stored file with a metadata read per file, and
// the storage inventory lists the bucket folders. Both over 20,000 stored
// files (10,000 images, 10,000 other files), beside `find -printf '%s\n'`
// over the same folders, which reads the same metadata and nothing else:
// the ratio says what the database, the entry building and the JSON cost on
// top of the file system.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/commands/files/files_page_commands.hpp"
#include "app/commands/files/storage_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/state/managed_state.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "core/storage_paths.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Counted per bucket: fill writes this many files to each of the two buckets, so the item counts
// below multiply it by 2.
constexpr int kFilesPerBucket = 10000;

// Owns the temporary folder, the database inside it and the command table. Members are destroyed
// in reverse order, so the table, the handle and the states go before dir_, where their files
// live. app_ holds the address of states_, so a copy of the fixture would still point into the
// first one.
class FilesPageFixture {
 public:
  FilesPageFixture() {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    std::array<std::uint8_t, tarsk::core::MasterKey::kSize> key{};
    states_.manage(std::make_shared<tarsk::app::AppState>(dir_.path(), "sqlite:bench", *pool,
                                                          tarsk::core::MasterKey(key)));
    app_.states = &states_;
    // The override is global to the process, so it is set before any command runs; fill writes to
    // this same docs folder.
    tarsk::core::set_documents_root_override(dir_ / "docs");
    // Each list is a copy, because the elements of an initializer list are const; the specs can
    // then be moved out of it.
    for (auto list : {tarsk::app::files_page_commands(), tarsk::app::storage_commands()}) {
      for (auto& spec : list) {
        if (!table_.add(std::move(spec))) std::abort();
      }
    }
    fill(*pool);
  }
  ~FilesPageFixture() { tarsk::core::set_documents_root_override(std::nullopt); }

  // Runs one command to its answer; the size of the answer.
  std::size_t run(const std::string& command, const std::string& payload) {
    tarsk::platform::Invocation invocation;
    invocation.command = command;
    invocation.payload = payload;
    // The command must be one registered in the constructor, as the lookup result is dereferenced
    // directly.
    auto answer = tarsk::app::run_command(*table_.find(command), invocation, app_);
    // Any other kind of answer aborts, so a failing command cannot be timed as a fast one.
    if (answer.kind != tarsk::platform::InvokeAnswer::Kind::Json) std::abort();
    return answer.body.size();
  }
  // Adds the answer sizes of two calls, one per category, which gives the benchmark loop a value
  // to keep alive.
  std::size_t list_all() {
    return run("list_files_page_entries", R"({"category":"images"})") +
           run("list_files_page_entries", R"({"category":"files"})");
  }
  std::size_t inventory() { return run("get_storage_inventory", "{}"); }
  // The listing goes to /dev/null, so no output is carried back to this process. The backups
  // folder stays empty but has to exist, because find exits with a nonzero code for a missing path
  // and that aborts here.
  void find_sizes() {
    const std::string docs = (dir_ / "docs").string();
    auto done =
        tarsk::testing::run_command("find " + tarsk::testing::shell_quote(docs + "/images") + " " +
                                    tarsk::testing::shell_quote(docs + "/files") + " " +
                                    tarsk::testing::shell_quote(docs + "/backups") +
                                    " -maxdepth 1 -type f -printf '%s\\n' > /dev/null");
    if (done.exit_code != 0) std::abort();
  }

 private:
  void fill(const tarsk::core::DbPool& pool) {
    auto conn = pool.acquire();
    if (!conn) std::abort();
    // One transaction around all the inserts avoids a commit per row.
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(**conn);
    if (!tx) std::abort();
    std::filesystem::create_directories(dir_ / "docs/backups");
    for (const char* bucket : {"images", "files"}) {
      std::filesystem::create_directories(dir_ / "docs" / bucket);
      const bool images = std::string(bucket) == "images";
      for (int i = 0; i < kFilesPerBucket; ++i) {
        const std::string name = "f" + std::to_string(i) + (images ? ".png" : ".txt");
        const std::string path = std::string(bucket) + "/" + name;
        // The temporary stream closes at the end of the statement, so each file is written out
        // before its row is inserted.
        std::ofstream(dir_ / "docs" / path, std::ios::binary) << "stored bytes " << i;
        // Starting at 10 keeps the seconds at two digits: i = 0 gives 10, i = 49 gives 59 and i =
        // 50 gives 10 again, so creation times repeat within a bucket.
        const std::string created = "2026-01-01 00:00:" + std::to_string(10 + i % 50);
        auto inserted = (*conn)->run(
            "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
            "storage_path, created_at) VALUES (?1, 'h', ?2, ?3, 20, ?4, ?5)",
            path, name, std::string(images ? "image/png" : "text/plain"), path, created);
        if (!inserted) std::abort();
      }
    }
    if (!tx->commit()) std::abort();
  }

  tarsk::testing::TempDir dir_;
  tarsk::app::ManagedState states_;
  tarsk::app::AppHandle app_;
  tarsk::app::CommandTable table_;
};

// Built on the first call and shared by all the benchmarks here, so the files are written once per
// process.
FilesPageFixture& fixture() {
  static FilesPageFixture instance;
  return instance;
}

void BM_ListFilesPageEntries(benchmark::State& state) {
  // This call builds the fixture, if needed, before the timed loop starts.
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().list_all());
  state.SetItemsProcessed(state.iterations() * 2 * kFilesPerBucket);
}
BENCHMARK(BM_ListFilesPageEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetStorageInventory(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().inventory());
  state.SetItemsProcessed(state.iterations() * 2 * kFilesPerBucket);
}
BENCHMARK(BM_GetStorageInventory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfSizes(benchmark::State& state) {
  fixture();
  for (auto _ : state) fixture().find_sizes();
  state.SetItemsProcessed(state.iterations() * 2 * kFilesPerBucket);
}
// Wall time is needed here because find works in a child process, whose CPU time is not this
// thread's.
BENCHMARK(BM_FindPrintfSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command and find, interleaved so that machine noise hits them alike
// (above 1: the command is slower than find, process start included).
void BM_FilesOverFindRatio(benchmark::State& state, bool listing) {
  fixture();
  double command_seconds = 0;
  double find_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(listing ? fixture().list_all() : fixture().inventory());
    auto t1 = Clock::now();
    fixture().find_sizes();
    auto t2 = Clock::now();
    command_seconds += std::chrono::duration<double>(t1 - t0).count();
    find_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["command_ms"] = command_seconds / n * 1e3;
  state.counters["find_ms"] = find_seconds / n * 1e3;
  // A ratio of the summed times, not a mean of the ratios per iteration, so slow iterations weigh
  // more. With 0.6 s for the command and 0.3 s for find it is 2.
  state.counters["ratio"] = command_seconds / find_seconds;
  // Goes to stderr, apart from the benchmark table on stdout.
  std::fprintf(stderr, "%s: command %.2f ms, find %.2f ms, ratio %.2f\n",
               listing ? "list_files_page_entries" : "get_storage_inventory",
               command_seconds / n * 1e3, find_seconds / n * 1e3, command_seconds / find_seconds);
}
BENCHMARK_CAPTURE(BM_FilesOverFindRatio, list_files_page_entries, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_FilesOverFindRatio, get_storage_inventory, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
