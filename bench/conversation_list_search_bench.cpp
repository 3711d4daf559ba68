// The sidebar's list and the conversation search on a large database: the
// list over 10,000 conversations and the search over 200,000 messages
// (spread over those conversations), each beside the sqlite3 shell running
// the same SQL on the same file to /dev/null. The ratios say what record
// conversion, JSON and the per-hit loads cost beyond the queries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/conversation_search.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace {

constexpr int kConversations = 10'000;
constexpr int kMessages = 200'000;
// Matches the title of every 100th conversation and a phrase in every 40th
// message.
constexpr const char* kQuery = "harbour lights";

constexpr const char* kWords[] = {"apple", "river", "stone", "cloud", "maple", "orbit",
                                  "lemon", "tiger", "piano", "ember", "delta", "quartz"};

constexpr const char* kListSql =
    "SELECT * FROM conversations WHERE is_archived = 0 ORDER BY is_pinned DESC, updated_at DESC";
constexpr const char* kTitleSql =
    "SELECT * FROM conversations WHERE is_archived = 0 AND LOWER(title) LIKE '%harbour lights%' "
    "ORDER BY updated_at DESC LIMIT 50";
constexpr const char* kMessageSql =
    "SELECT m.id as message_id, m.conversation_id, snippet(messages_fts, 0, '', '', '...', 32) "
    "as preview FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN "
    "conversations c ON c.id = m.conversation_id WHERE messages_fts MATCH '\"harbour lights\"' "
    "AND c.is_archived = 0 ORDER BY rank LIMIT 50";

class Fixture {
 public:
  Fixture() {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    if (!lease) std::abort();
    lease_.emplace(std::move(*lease));
    auto& conn = **lease_;
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    if (!tx) std::abort();
    for (int i = 0; i < kConversations; ++i) {
      const std::string title = i % 100 == 0 ? "Harbour Lights " + std::to_string(i)
                                             : "Conversation " + std::to_string(i);
      if (!conn.run("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                    "updated_at, is_pinned, is_archived, sort_order, temperature) "
                    "VALUES (?1, ?2, 'model', 'provider', ?3, ?3, ?4, ?5, ?6, 0.7)",
                    "c" + std::to_string(i), title, std::int64_t{1'700'000'000} + i,
                    std::int64_t{i % 50 == 0}, std::int64_t{i % 25 == 0}, std::int64_t{-i}))
        std::abort();
    }
    for (int i = 0; i < kMessages; ++i) {
      std::string content;
      for (int w = 0; w < 30; ++w) {
        content += kWords[(i * 7 + w * 13) % 12];
        content += ' ';
      }
      if (i % 40 == 0) content += "near the harbour lights at dusk";
      if (!conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, version_index, is_active, status) VALUES (?1, ?2, 'user', ?3, "
                    "'[]', ?4, 0, 1, 'complete')",
                    "m" + std::to_string(i), "c" + std::to_string(i % kConversations), content,
                    std::int64_t{i}))
        std::abort();
    }
    if (!tx->commit()) std::abort();
  }

  std::size_t list() {
    auto rows = tarsk::core::list_conversations(**lease_);
    if (!rows) std::abort();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& c : *rows) out.push_back(tarsk::core::conversation_to_json(c));
    return tarsk::base::json::compact(out).size();
  }
  std::size_t search() {
    auto hits = tarsk::core::search_conversations(**lease_, kQuery);
    if (!hits || hits->empty()) std::abort();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) out.push_back(tarsk::core::conversation_search_hit_json(hit));
    return tarsk::base::json::compact(out).size();
  }
  void shell(const std::string& sql) {
    auto done = tarsk::testing::run_command(
        tarsk::testing::shell_quote(tarsk::testing::sqlite3_cli()) + " " +
        tarsk::testing::shell_quote((dir_ / "tarsk.db").string()) + " " +
        tarsk::testing::shell_quote(sql) + " > /dev/null");
    if (done.exit_code != 0) std::abort();
  }

 private:
  tarsk::testing::TempDir dir_;
  std::optional<tarsk::core::DbPool> pool_;
  std::optional<tarsk::core::DbPool::Lease> lease_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ListConversations10k(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().list());
}
BENCHMARK(BM_ListConversations10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchConversations200kMessages(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().search());
}
BENCHMARK(BM_SearchConversations200kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times `ours` and the shell's run of the same SQL in turns; prints both
// and their ratio.
template <typename Ours>
void ratio(benchmark::State& state, const char* name, Ours&& ours, const std::string& sql) {
  using Clock = std::chrono::steady_clock;
  fixture();
  double ours_seconds = 0;
  double shell_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ours());
    const auto t1 = Clock::now();
    fixture().shell(sql);
    const auto t2 = Clock::now();
    ours_seconds += std::chrono::duration<double>(t1 - t0).count();
    shell_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_seconds / n * 1e3;
  state.counters["sqlite3_ms"] = shell_seconds / n * 1e3;
  state.counters["ratio"] = ours_seconds / shell_seconds;
  std::fprintf(stderr, "%s %.1f ms, sqlite3 shell %.1f ms, ratio %.2f\n", name,
               ours_seconds / n * 1e3, shell_seconds / n * 1e3, ours_seconds / shell_seconds);
}

void BM_ListOverSqlite3Ratio(benchmark::State& state) {
  ratio(
      state, "list_conversations", [] { return fixture().list(); }, kListSql);
}
BENCHMARK(BM_ListOverSqlite3Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SearchOverSqlite3Ratio(benchmark::State& state) {
  ratio(
      state, "search_conversations", [] { return fixture().search(); },
      std::string(kTitleSql) + "; " + kMessageSql);
}
BENCHMARK(BM_SearchOverSqlite3Ratio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
