// The chat-history imports on large inputs, each beside the floor it sits on:
// - a Kelivo backup zip of 10,000 conversations of five messages each (a
//   question, a failed reply, the question retried, two replies: 40,000
//   messages stored once the retry is merged) and 500 attached files,
//   imported with `import_kelivo_backup`;
// - a ChatGPT export of 10,000 conversations of four messages each,
//   imported with `import_chatgpt_export_work`;
// - the floor: the rows that import stored copied by INSERT ... SELECT into
//   a fresh database of the same schema (its full-text trigger and indexes
//   firing) in one transaction, and the attachment files it stored written
//   again, each flushed and each folder once (no reading, no conversion;
//   bench/import_bench_support.hpp).
// Nine rounds are interleaved (the import first in even rounds, the floor
// first in odd ones), each on a fresh database; printed are both sides'
// minimum and median, the ratio of the medians and the median of the
// rounds' own ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/repo/import/kelivo_import.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
namespace fs = std::filesystem;

constexpr int kConversations = bench::kImportConversations;
constexpr int kFiles = bench::kImportFiles;
constexpr int kRounds = 9;

using Inputs = bench::ImportInputs;

core::DbPool fresh_database(const testing::TempDir& dir) {
  return bench::fresh_import_database(dir);
}

void BM_ChatImportsBesideBulkInsert(benchmark::State& state) {
  const Inputs inputs;
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(5);
  const core::MasterKey master_key(key_bytes);
  bench::ImportFigures kelivo, chatgpt;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (kelivo.floor_first(round)) kelivo.time_floor();
      {
        auto dir = std::make_unique<testing::TempDir>();
        const fs::path folder = dir->path();
        {
          const core::DbPool pool = fresh_database(*dir);
          const auto summary = kelivo.time_ours([&] {
            return core::import_kelivo_backup(pool, master_key, folder / "documents",
                                              {inputs.kelivo_zip(), true});
          });
          if (!summary || summary->imported_message_count != 4 * kConversations ||
              summary->imported_file_count != kFiles) {
            std::fprintf(stderr, "%s\n",
                         summary
                             ? base::json::compact(core::import_summary_to_json(*summary)).c_str()
                             : summary.error().display().c_str());
            state.SkipWithError("the Kelivo import failed");
            return;
          }
        }
        kelivo.keep(std::move(dir), folder / "tarsk.db", folder / "documents");
      }
      if (!kelivo.floor_first(round)) kelivo.time_floor();
      kelivo.end_round();
      if (chatgpt.floor_first(round)) chatgpt.time_floor();
      {
        auto dir = std::make_unique<testing::TempDir>();
        const fs::path folder = dir->path();
        {
          const core::DbPool pool = fresh_database(*dir);
          const auto summary = chatgpt.time_ours([&] {
            return core::import_chatgpt_export_work(pool, folder / "documents",
                                                    inputs.chatgpt_file());
          });
          if (!summary || summary->imported_message_count != 4 * kConversations) {
            state.SkipWithError("the ChatGPT import failed");
            return;
          }
        }
        chatgpt.keep(std::move(dir), folder / "tarsk.db", folder / "documents");
      }
      if (!chatgpt.floor_first(round)) chatgpt.time_floor();
      chatgpt.end_round();
    }
  }
  kelivo.print("Kelivo zip, 10,000 conversations, 40,000 messages, 500 files",
               "its rows and files written again");
  chatgpt.print("ChatGPT export, 10,000 conversations, 40,000 messages",
                "its rows and files written again");
  state.counters["kelivo_ms"] = kelivo.ours().median();
  state.counters["kelivo_floor_ms"] = kelivo.floor().median();
  state.counters["kelivo_ratio"] = kelivo.ours().median() / kelivo.floor().median();
  state.counters["kelivo_round_ratio"] = kelivo.ratio().median();
  state.counters["chatgpt_ms"] = chatgpt.ours().median();
  state.counters["chatgpt_floor_ms"] = chatgpt.floor().median();
  state.counters["chatgpt_ratio"] = chatgpt.ours().median() / chatgpt.floor().median();
  state.counters["chatgpt_round_ratio"] = chatgpt.ratio().median();
}
BENCHMARK(BM_ChatImportsBesideBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
