// The agent workspace's two long lists through the bridge of the real
// program: the messages of a 20,000-message thread with attachments
// (acp_list_messages) and 10,000 threads (acp_list_all_threads), each beside
// python3's sqlite3 reading the same rows from the same file in one
// long-lived process (bench/sqlite_peer.py times its own query). Rounds
// interleave ours and the peer's.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "bench/bench_program.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarsk::bench::BenchProgram;

// All of these messages go into thread t00000. The five digits of `%05d` are enough for both
// counts, the last ids being m19999 and t09999.
constexpr int kMessages = 20000;
constexpr int kThreads = 10000;

// The rows, written with one statement each of recursive counting.
bool fill(tarsk::base::sqlite::Connection& conn) {
  // The text passes through fmt, so `{{` and `}}` stand for the single braces of the stored JSON,
  // while {0} is kThreads and {1} kMessages. Each recursion yields 0 to N-1. Every 50th thread is
  // pinned (200 of them), every 10th message has an attachment (2,000), and messages with odd
  // numbers have meta_json; the others leave those columns NULL.
  return conn
      .execute(fmt::format(
          "INSERT INTO acp_projects (id, name, root_path, kind, sort_order, created_at, "
          "updated_at) VALUES ('p', 'p', '/', 'project', 0, '2026-01-01 00:00:00', "
          "'2026-01-01 00:00:00');"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
          "INSERT INTO acp_threads (id, project_id, agent_id, title, runtime_status, is_pinned, "
          "sort_order, created_at, updated_at) SELECT printf('t%05d', i), 'p', 'agent', "
          "printf('Thread %d', i), 'idle', i % 50 = 0, -i, '2026-01-01 00:00:00', "
          "printf('2026-01-01 %02d:%02d:00', (i / 60) % 24, i % 60) FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1}) "
          "INSERT INTO acp_messages (id, thread_id, role, content, status, attachments_json, "
          "meta_json, created_at) SELECT printf('m%05d', i), 't00000', CASE i % 2 WHEN 0 THEN "
          "'user' ELSE 'assistant' END, printf('message %d with a line of text that is about as "
          "long as a short reply', i), 'done', CASE i % 10 WHEN 0 THEN "
          "'[{{\"id\":\"f' || i || '\",\"file_type\":\"image/png\",\"file_name\":\"a.png\","
          "\"file_path\":\"images/f' || i || '.png\",\"file_size\":100}}]' END, "
          "CASE i % 2 WHEN 1 THEN '{{\"duration_ms\":12}}' END, "
          "printf('2026-01-01 %02d:%02d:%02d', (i / 3600) % 24, (i / 60) % 60, i % 60) FROM n;",
          kThreads, kMessages))
      .has_value();
}

// Holds the running program, its filled database and the peer process. Members are destroyed in
// reverse order, so the peer and the program go before the temporary home they work in; keep
// `home_` declared first.
class Fixture {
 public:
  Fixture() {
    program_.emplace(home_.path());
    // The program has answered a command before its database is opened here. Any early return
    // leaves `ready_` false.
    if (!program_->wait_first_answer("acp_list_projects", "{}")) return;
    const auto database = home_.path() / ".tarsk" / "tarsk.db";
    auto pool = tarsk::core::open_database(database.string());
    if (!pool) return;
    auto lease = pool->acquire();
    if (!lease || !fill(**lease)) return;
    // Started after the rows are in, so the peer's first query already sees the full tables.
    peer_.emplace(tarsk::bench::sqlite_peer_argv(database));
    ready_ = peer_->started();
  }
  bool ready() const { return ready_; }
  // Call this and `peer()` after `ready()` has returned true: a failed constructor can leave the
  // optionals empty, and dereferencing an empty one is undefined.
  BenchProgram& program() { return *program_; }
  tarsk::bench::LinePeer& peer() { return *peer_; }

 private:
  tarsk::testing::TempDir home_;
  std::optional<BenchProgram> program_;
  std::optional<tarsk::bench::LinePeer> peer_;
  bool ready_ = false;
};

// Built on the first call and shared by both benchmarks, so the 30,000 rows are inserted once. A
// failed setup is kept too, and then both benchmarks skip.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void side_by_side(benchmark::State& state, const char* name, const char* command,
                  const std::string& body, const std::string& sql) {
  if (!fixture().ready()) {
    state.SkipWithError("the program or its peer did not start");
    return;
  }
  // One untimed round of each warms the caches.
  std::size_t bytes = fixture().program().call(command, body).body.size();
  if (!fixture().peer().ask_number("list " + sql)) {
    state.SkipWithError("the python3 peer failed");
    return;
  }
  tarsk::bench::Samples mine, peer;
  for (auto _ : state) {
    const auto reply = mine.time_ms([&] { return fixture().program().call(command, body); });
    if (reply.status != 200) {
      state.SkipWithError("the command failed");
      return;
    }
    // The size of the latest reply ends up in the printed title.
    bytes = reply.body.size();
    auto theirs = fixture().peer().ask_number("list " + sql);
    if (!theirs) {
      state.SkipWithError("the python3 peer failed");
      return;
    }
    // The peer answers in seconds and the samples are in milliseconds: 0.045 becomes 45.
    peer.add(*theirs * 1e3);
  }
  tarsk::bench::print_side_by_side(
      std::string(name) + " (" + std::to_string(bytes) + " bytes of JSON)", mine, "python3 sqlite3",
      peer, "ms");
  state.counters["ours_ms"] = mine.median();
  state.counters["peer_ms"] = peer.median();
  // Ours over the peer's, so a value below 1 means ours is faster: 30 ms against 60 ms gives 0.5.
  state.counters["ratio"] = mine.median() / peer.median();
}

void BM_AcpListMessagesSideBySide(benchmark::State& state) {
  // Message times rise by one second per row, from 00:00:00 to 05:33:19, with no repeats, so
  // `rowid` has no ties to settle in this data.
  side_by_side(state, "acp_list_messages (20,000 messages)", "acp_list_messages",
               R"({"threadId":"t00000"})",
               "SELECT * FROM acp_messages WHERE thread_id = 't00000' ORDER BY created_at, rowid");
}
BENCHMARK(BM_AcpListMessagesSideBySide)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AcpListAllThreadsSideBySide(benchmark::State& state) {
  // `sort_order` is -i, so higher numbers come first within each group: the filled rows start with
  // the pinned t09950, and after the 200 pinned ones comes t09999.
  side_by_side(
      state, "acp_list_all_threads (10,000 threads)", "acp_list_all_threads", "{}",
      "SELECT * FROM acp_threads ORDER BY is_pinned DESC, sort_order ASC, updated_at DESC");
}
BENCHMARK(BM_AcpListAllThreadsSideBySide)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
