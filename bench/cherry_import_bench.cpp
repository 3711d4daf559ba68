// The Cherry Studio import on large inputs:
// - a data.json zip of 10,000 topics of four messages, each message with
//   one text block (40,000 messages and blocks), imported with
//   `import_cherry_studio_backup`, beside the floor any import sits on
//   (bench/import_bench_support.hpp: the rows it stored copied by INSERT
//   ... SELECT into a fresh database of the same schema in one transaction,
//   and the files it stored written again); nine rounds interleaved (the
//   import first in even rounds, the floor in odd ones), each on a fresh
//   database, the median of the rounds' own ratios printed too;
// - the full-backup search (`read_cherry_backup` of a full backup folder):
//   a 64 MB LevelDB log holding 2,000 copies of the persisted state amid
//   record headers, and a 4 MB hostile log of nothing but repeated
//   "assistants" keys whose values never read, each timed on its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/repo/import/cherry_backup.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/testing/import_archives.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
using Json = nlohmann::ordered_json;

constexpr int kTopics = bench::kImportConversations;

// A LevelDB log of `bytes`: copies of the state, each as a record value
// (key, a 0 marker, UTF-16LE text) behind a 7-byte record header.
std::string leveldb_log(std::size_t bytes) {
  Json assistants = {{"assistants", Json::array()}};
  for (int a = 0; a < 60; ++a) {
    assistants["assistants"].push_back({{"id", fmt::format("a{}", a)},
                                        {"name", fmt::format("Assistant {}", a)},
                                        {"prompt", std::string(100, 'p')}});
  }
  const std::string state =
      core::import_testing::cherry_state_text({{"assistants", assistants},
                                               {"llm", {{"providers", Json::array()}}},
                                               {"settings", {{"theme", "dark"}}}});
  const std::string record = std::string("\x11\x22\x33\x44\x55\x01\x00", 7) +
                             "_file://\x00\x01persist:cherry-studio" + std::string(1, '\0') +
                             core::import_testing::cherry_utf16le(state);
  std::string out;
  out.reserve(bytes);
  while (out.size() + record.size() <= bytes) out += record;
  out.resize(bytes, '\x7f');
  return out;
}

// Repeated "assistants" keys whose values never read: every key both opens
// a window and sends the scrape on to the next occurrence.
std::string hostile_log(std::size_t bytes) {
  const std::string unit = core::import_testing::cherry_utf16le(R"({"assistants": x, "llm": y, )");
  std::string out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

void BM_CherryImportBesideBulkInsert(benchmark::State& state) {
  tarsk::testing::TempDir inputs;
  const auto zip = bench::write_cherry_data_zip(inputs.path(), kTopics);
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(5);
  const core::MasterKey master_key(key_bytes);
  bench::ImportFigures figures;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      if (figures.floor_first(round)) figures.time_floor();
      auto dir = std::make_unique<tarsk::testing::TempDir>();
      const std::filesystem::path folder = dir->path();
      {
        const core::DbPool pool = bench::fresh_import_database(*dir);
        const auto summary = figures.time_ours([&] {
          return core::import_cherry_studio_backup(pool, master_key, folder / "documents",
                                                   {zip, true});
        });
        if (!summary || summary->imported_message_count != 4 * kTopics) {
          std::fprintf(stderr, "%s\n",
                       summary ? "wrong counts" : summary.error().display().c_str());
          state.SkipWithError("the Cherry Studio import failed");
          return;
        }
      }
      figures.keep(std::move(dir), folder / "tarsk.db", folder / "documents");
      if (!figures.floor_first(round)) figures.time_floor();
      figures.end_round();
    }
  }
  figures.print("Cherry Studio data.json zip, 10,000 topics, 40,000 messages",
                "its rows and files written again");
  state.counters["cherry_ms"] = figures.ours().median();
  state.counters["floor_ms"] = figures.floor().median();
  state.counters["ratio"] = figures.ours().median() / figures.floor().median();
  state.counters["round_ratio"] = figures.ratio().median();
}
BENCHMARK(BM_CherryImportBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CherryFullBackupSearch(benchmark::State& state) {
  tarsk::testing::TempDir dir;
  tarsk::testing::write_file(dir / "copies" / "Local Storage" / "leveldb" / "000003.log",
                             leveldb_log(64u << 20));
  tarsk::testing::write_file(dir / "hostile" / "Local Storage" / "leveldb" / "000003.log",
                             hostile_log(4u << 20));
  bench::Samples copies, hostile;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const auto found = copies.time_ms([&] { return core::read_cherry_backup(dir / "copies"); });
      if (!found) {
        state.SkipWithError(found.error().display().c_str());
        return;
      }
      const auto none = hostile.time_ms([&] { return core::read_cherry_backup(dir / "hostile"); });
      if (none) {
        state.SkipWithError("the hostile log gave a state");
        return;
      }
    }
  }
  std::fprintf(stderr,
               "Cherry Studio full backup, 64 MB log with 2,000 copies of the state: min %.2f "
               "median %.2f ms\nCherry Studio full backup, 4 MB hostile log: min %.2f median %.2f "
               "ms\n",
               copies.min(), copies.median(), hostile.min(), hostile.median());
  state.counters["copies_ms"] = copies.median();
  state.counters["hostile_ms"] = hostile.median();
}
BENCHMARK(BM_CherryFullBackupSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
