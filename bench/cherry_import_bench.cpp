// The Cherry Studio import on large inputs:
// - a data.json zip of 10,000 topics of four messages, each message with
//   one text block (40,000 messages and blocks), imported with
//   `import_cherry_studio_backup`, beside the peer: the same conversation
//   and message rows written by prepared INSERT statements in one
//   transaction (the floor any import sits on); rounds interleaved, each on
//   a fresh database;
// - the full-backup search (`read_cherry_backup` of a full backup folder):
//   a 64 MB LevelDB log holding 2,000 copies of the persisted state amid
//   record headers, and a 4 MB hostile log of nothing but repeated
//   "assistants" keys whose values never read, each timed on its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>

#include "bench/import_bench_support.hpp"
#include "bench/side_by_side.hpp"
#include "core/crypto.hpp"
#include "core/repo/import/cherry_backup.hpp"
#include "core/repo/import/cherry_import.hpp"
#include "core/testing/import_archives.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarsk;
using Json = nlohmann::ordered_json;

constexpr int kTopics = 10'000;

std::string cherry_data_json() {
  std::string topics, blocks;
  for (int t = 0; t < kTopics; ++t) {
    std::string messages;
    for (int m = 0; m < 4; ++m) {
      const std::string id = fmt::format("c{:05}-{}", t, m);
      messages += fmt::format(
          R"({}{{"id":"{}","role":"{}","createdAt":"{}","blocks":["{}b"],"modelId":"gpt-4o","model":{{"id":"gpt-4o","provider":"p1"}},"usage":{{"prompt_tokens":12,"completion_tokens":40}}}})",
          m == 0 ? "" : ",", id, m % 2 == 0 ? "user" : "assistant", 1700000000 + m, id);
      blocks += fmt::format(
          R"({}{{"id":"{}b","messageId":"{}","type":"main_text","content":"text {} of topic {} about harbour lights","createdAt":"{}"}})",
          t == 0 && m == 0 ? "" : ",", id, id, m, t, 1700000000 + m);
    }
    topics += fmt::format(R"({}{{"id":"c{:05}","messages":[{}]}})", t == 0 ? "" : ",", t, messages);
  }
  Json assistants = {{"assistants", Json::array()}};
  for (int a = 0; a < 50; ++a) {
    assistants["assistants"].push_back(
        {{"id", fmt::format("a{}", a)},
         {"name", fmt::format("Assistant {}", a)},
         {"prompt", "Be helpful."},
         {"topics", {{{"id", fmt::format("c{:05}", a)}, {"name", "Topic"}}}}});
  }
  const Json llm = {{"providers",
                     {{{"id", "p1"},
                       {"name", "Bench"},
                       {"type", "openai"},
                       {"apiHost", "https://api.example.com/v1"},
                       {"apiKey", "sk-bench-0123456789"},
                       {"models", {{{"id", "gpt-4o"}}}}}}}};
  const Json state = {{"llm", llm.dump()}, {"assistants", assistants.dump()}};
  const Json storage = {{"persist:cherry-studio", state.dump()}};
  return R"({"localStorage":)" + storage.dump() + R"(,"indexedDB":{"topics":[)" + topics +
         R"(],"message_blocks":[)" + blocks + "]}}";
}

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
  tarsk::testing::write_file(inputs / "cherry" / "data.json", cherry_data_json());
  const auto zipped = tarsk::testing::run_command(
      "cd " + tarsk::testing::shell_quote((inputs / "cherry").string()) +
      " && zip -q ../cherry.zip data.json");
  if (zipped.exit_code != 0) std::abort();
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(5);
  const core::MasterKey master_key(key_bytes);
  bench::Samples ours, peer;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      {
        tarsk::testing::TempDir dir;
        const core::DbPool pool = bench::fresh_import_database(dir);
        const auto summary = ours.time_ms([&] {
          return core::import_cherry_studio_backup(pool, master_key, dir / "documents",
                                                   {inputs / "cherry.zip", true});
        });
        if (!summary || summary->imported_message_count != 4 * kTopics) {
          std::fprintf(stderr, "%s\n",
                       summary ? "wrong counts" : summary.error().display().c_str());
          state.SkipWithError("the Cherry Studio import failed");
          return;
        }
      }
      {
        tarsk::testing::TempDir dir;
        const core::DbPool pool = bench::fresh_import_database(dir);
        peer.time_ms([&] {
          bench::bulk_insert_conversations(pool, kTopics, 4);
          return 0;
        });
      }
    }
  }
  bench::print_side_by_side("Cherry Studio data.json zip, 10,000 topics, 40,000 messages", ours,
                            "bulk insert of 10,000 + 40,000 rows", peer, "ms");
  state.counters["cherry_ms"] = ours.median();
  state.counters["bulk_insert_ms"] = peer.median();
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
