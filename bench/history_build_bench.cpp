// Building and fitting the history of a 5,000-message conversation (turns
// with reasoning, tool blocks and tool-call steps, clear and compressed
// markers, failed replies) beside reading the same rows alone. The counter
// "ratio" says what conversion, cleaning and fitting cost beyond the read.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/sqlite/transaction.hpp"
#include "core/context/context_manager.hpp"
#include "core/db.hpp"
#include "core/repo/conversation/history_builder.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace core = tarsk::core;

constexpr int kTurns = 1'000;  // five rows a turn

class Fixture {
 public:
  // Fills the database once; any failure aborts, since timings over a partial history would mean
  // nothing.
  Fixture() {
    auto pool = core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    if (!lease) std::abort();
    auto& conn = **lease;
    // One transaction for all the inserts, so SQLite commits once instead of once per row.
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    if (!tx) std::abort();
    if (!conn.run("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                  "updated_at) VALUES ('c', 'Bench', 'model', 'provider', 1, 1)"))
      std::abort();
    std::int64_t row = 0;
    // `row` supplies created_at, so times are distinct and follow insertion order: turn t has 5t +
    // 1 to 5t + 5. A null pointer is passed as nullopt, not as an empty string, for the parent and
    // the two tool columns.
    const auto add = [&](const std::string& id, const char* role, const std::string& content,
                         const char* parent, int version, int active, const char* status,
                         const char* tool_calls, const char* tool_call_id) {
      if (!conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, parent_message_id, version_index, is_active, status, "
                    "tool_calls_json, tool_call_id) VALUES (?1, 'c', ?2, ?3, '[]', ?4, ?5, ?6, "
                    "?7, ?8, ?9, ?10)",
                    id, role, content, ++row,
                    parent ? std::optional<std::string>(parent) : std::nullopt, version, active,
                    status, tool_calls ? std::optional<std::string>(tool_calls) : std::nullopt,
                    tool_call_id ? std::optional<std::string>(tool_call_id) : std::nullopt))
        std::abort();
    };
    const std::string words(600, 'w');
    for (int t = 0; t < kTurns; ++t) {
      const std::string n = std::to_string(t);
      const std::string user = "u" + n;
      add(user, "user", "<!-- search:q -->\nresults\n---\n\nQuestion " + n + " " + words, nullptr,
          0, 1, "complete", nullptr, nullptr);
      const std::string step = "s" + n;
      // The same call id appears in three places: the step's tool_calls_json, the tool row's
      // tool_call_id and the answer's :::mcp block. They have to match for the rows to describe
      // one call.
      const std::string call = "call" + n;
      const std::string calls =
          R"([{"id":")" + call +
          R"(","type":"function","function":{"name":"read","arguments":"{}"}}])";
      // The step hangs from the question and the tool row from the step. Both are stored inactive
      // with version -1, unlike the answer, which is active with version 0.
      add(step, "assistant", "calling", user.c_str(), -1, 0, "complete", calls.c_str(), nullptr);
      add("t" + n, "tool", "tool output " + words, step.c_str(), -1, 0, "complete", nullptr,
          call.c_str());
      // Turns 7, 57, 107 and so on up to 957 end in an error, 20 of the 1,000.
      add("a" + n, "assistant",
          "<think data-tarsk=\"1\">\nreasoning\n</think>\n\nAnswer " + n +
              "\n\n:::mcp {\"name\":\"fs\",\"tool\":\"read\",\"id\":\"" + call +
              "\",\"arguments\":{}}\noutput\n:::\n\n" + words,
          user.c_str(), 0, 1, t % 50 == 7 ? "error" : "complete", nullptr, nullptr);
      // Every hundredth turn, from 99 to 999, ends with an active compression marker; the other
      // turns store an inactive note.
      add("x" + n, "system", t % 100 == 99 ? "<!-- context-compressed -->" : "note", nullptr, 0,
          t % 100 == 99 ? 1 : 0, "complete", nullptr, nullptr);
    }
    if (!tx->commit()) std::abort();
  }
  const core::DbPool& pool() const { return *pool_; }

 private:
  tarsk::testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the pool is gone before the directory object
  // that holds its database.
  std::optional<core::DbPool> pool_;
};

// Built on the first call and shared by all three benchmarks, which only read from it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<core::Message> read_rows() {
  auto lease = fixture().pool().acquire();
  auto messages = core::list_context_messages(**lease, "c");
  if (!messages) std::abort();
  return std::move(*messages);
}

// Runs the whole path: read the rows, choose where the history starts, convert from there to the
// end, then fit the result behind a system prompt. It reads the rows itself, so its time includes
// everything read_rows costs. The returned size gives the caller a value to keep the work from
// being optimized away.
std::size_t build_and_fit() {
  const auto messages = read_rows();
  const auto start = core::select_history_start(messages, core::ContextStrategy::raw_truncate,
                                                std::nullopt, std::nullopt);
  auto history = core::build_history_messages(".", messages, start.index, messages.size(), {},
                                              std::nullopt, std::nullopt);
  if (!history) std::abort();
  const std::vector<core::ChatMessage> prefix = {core::text_message("system", "Be brief.")};
  auto plan = core::apply_context_strategy(prefix, history->messages, std::nullopt,
                                           core::ContextStrategy::raw_truncate, 128'000);
  if (!plan) std::abort();
  return plan->messages.size();
}

void BM_HistoryRowsOnly(benchmark::State& state) {
  fixture();  // built once, outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(read_rows().size());
}
BENCHMARK(BM_HistoryRowsOnly)->Unit(benchmark::kMillisecond);

void BM_HistoryBuildAndFit(benchmark::State& state) {
  // Called before the loop so that filling the database is not counted in the first iteration.
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(build_and_fit());
}
BENCHMARK(BM_HistoryBuildAndFit)->Unit(benchmark::kMillisecond);

// Both, alternating, with the ratio of the two times as a counter.
void BM_HistoryBuildRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration rows{};
  Clock::duration built{};
  fixture();
  // Both measurements are taken in each iteration, so slow drift in the machine's speed affects
  // them alike. The time reported for this benchmark is the sum of the two; the comparison is in
  // the counter.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(read_rows().size());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(build_and_fit());
    const auto t2 = Clock::now();
    rows += t1 - t0;
    built += t2 - t1;
  }
  // Total time over total time, not a mean of ratios. Rows at 10 ms and a build at 25 ms give 2.5,
  // of which 1.0 is the build's own read and 1.5 the conversion and fitting. The test avoids
  // dividing by zero if no read time was recorded.
  state.counters["ratio"] =
      rows.count() > 0 ? static_cast<double>(built.count()) / static_cast<double>(rows.count())
                       : 0.0;
}
BENCHMARK(BM_HistoryBuildRatio)->Unit(benchmark::kMillisecond);

}  // namespace
