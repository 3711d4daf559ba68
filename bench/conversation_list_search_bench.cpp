// The sidebar's list and the conversation search on a long history
// (1,000,000 messages in 10,000 conversations, bench/million_home.hpp),
// each beside python3's sqlite3 running the same SQL on the same file in one
// long-lived process (bench/sqlite_peer.py, which times its own queries, so
// that no process start is counted), its connection set up as the pool's
// are (the same page cache, busy wait and foreign keys). Rounds interleave
// ours and the peer's.
// Ours is what the command does: the list, or the search with its
// conversion and preview checks, and the JSON answer written out.
//
// Searches: a phrase in 2,500 messages and 20 titles, and a word in 50
// messages.
//
// The search is also timed as a person meets it: through the real program's
// bridge, with calls 20 ms apart as someone typing sends them. Ours is then
// the round trip of `search_conversations` over a kept-alive loopback
// connection to the program started on a copy of the history (its answer
// read whole); the peer's is its SQL alone, timed inside its process, on
// the same file. Each round is our call, 20 ms, the peer's, 20 ms; the
// median and the 95th percentile of both are printed, beside the goal: ours
// at most 1.2 x the peer's at both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_program.hpp"
#include "bench/million_home.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "core/entity/conversations.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/conversation_search.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace entity = tarsk::core::entity;
using tarsk::core::ConversationRow;

// The statements the search runs, as the peer is to run them.
constexpr const char* kMessageSql =
    "SELECT m.id as message_id, m.conversation_id, snippet(messages_fts, 0, '', '', '...', 32) "
    "as preview FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid JOIN "
    "conversations c ON c.id = m.conversation_id WHERE messages_fts MATCH ? AND c.is_archived = 0 "
    "ORDER BY rank LIMIT ?";

std::string list_sql() {
  return entity::find<ConversationRow>()
      .where(entity::col(&ConversationRow::is_archived) + " = 0")
      .order_by(entity::col(&ConversationRow::is_pinned) + " DESC")
      .order_by(entity::col(&ConversationRow::updated_at) + " DESC")
      .sql();
}
std::string title_sql() {
  return entity::find<ConversationRow>()
      .where("is_archived = 0")
      .where("LOWER(title) LIKE ?")
      .order_by("updated_at DESC")
      .limit(50)
      .sql();
}
std::string conversation_sql() {
  return entity::find<ConversationRow>()
      .where(entity::table_name<ConversationRow>() + ".\"id\" = ?")
      .limit(1)
      .sql();
}

class Fixture {
 public:
  Fixture() {
    auto home = tarsk::bench::million_home();
    if (!home) return;
    database_ = *home / ".tarsk" / "tarsk.db";
    auto pool = tarsk::core::open_database(database_.string());
    if (!pool) return;
    pool_.emplace(std::move(*pool));
    // python3 with the database open, answering one line per command.
    peer_.emplace(tarsk::bench::sqlite_peer_argv(database_));
  }
  bool ready() const { return pool_ && peer_ && peer_->started(); }
  tarsk::core::DbPool& pool() { return *pool_; }
  tarsk::bench::LinePeer& peer() { return *peer_; }

 private:
  std::filesystem::path database_;
  std::optional<tarsk::core::DbPool> pool_;
  std::optional<tarsk::bench::LinePeer> peer_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

template <typename Ours>
void side_by_side(benchmark::State& state, const char* name, Ours&& ours,
                  const std::string& peer_command) {
  if (!fixture().ready()) {
    state.SkipWithError("the long history could not be opened");
    return;
  }
  auto lease = fixture().pool().acquire();
  if (!lease) {
    state.SkipWithError("no connection");
    return;
  }
  // One untimed round of each warms the page cache and both statement caches.
  std::size_t bytes = ours(**lease);
  if (!fixture().peer().ask_number(peer_command)) {
    state.SkipWithError("the python3 peer failed");
    return;
  }
  tarsk::bench::Samples mine, peer;
  for (auto _ : state) {
    bytes = mine.time_ms([&] { return ours(**lease); });
    auto theirs = fixture().peer().ask_number(peer_command);
    if (!theirs) {
      state.SkipWithError("the python3 peer failed");
      return;
    }
    peer.add(*theirs * 1e3);
  }
  tarsk::bench::print_side_by_side(
      std::string(name) + " (" + std::to_string(bytes) + " bytes of JSON)", mine, "python3 sqlite3",
      peer, "ms");
  state.counters["ours_ms"] = mine.median();
  state.counters["peer_ms"] = peer.median();
  state.counters["ratio"] = mine.median() / peer.median();
}

void BM_ListConversationsSideBySide(benchmark::State& state) {
  side_by_side(
      state, "list_conversations (10,000)",
      [](tarsk::base::sqlite::Connection& conn) -> std::size_t {
        auto count = tarsk::core::count_listed_conversations(conn);
        if (!count) std::abort();
        auto text = tarsk::core::conversation_list_json_text(
            [&](const auto& on) { return tarsk::core::each_listed_conversation(conn, on); },
            static_cast<std::size_t>(*count));
        if (!text) std::abort();
        return text->size();
      },
      "list " + list_sql());
}
BENCHMARK(BM_ListConversationsSideBySide)->Unit(benchmark::kMillisecond)->Iterations(30);

std::string peer_search(const std::string& query) {
  return "search " + title_sql() + "\t" + kMessageSql + "\t" + conversation_sql() + "\t%" + query +
         "%\t\"" + query + "\"";
}

void search_side_by_side(benchmark::State& state, const char* name, const std::string& query) {
  side_by_side(
      state, name,
      [&](tarsk::base::sqlite::Connection& conn) -> std::size_t {
        auto hits = tarsk::core::search_conversations(conn, query);
        if (!hits || hits->empty()) std::abort();
        return tarsk::core::conversation_search_hits_json_text(*hits).size();
      },
      peer_search(query));
}

void BM_SearchPhraseSideBySide(benchmark::State& state) {
  search_side_by_side(state, "search_conversations, a phrase in 2,500 messages",
                      tarsk::bench::kMillionPhrase);
}
BENCHMARK(BM_SearchPhraseSideBySide)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_SearchWordSideBySide(benchmark::State& state) {
  search_side_by_side(state, "search_conversations, a word in 50 messages",
                      tarsk::bench::kMillionRareWord);
}
BENCHMARK(BM_SearchWordSideBySide)->Unit(benchmark::kMillisecond)->Iterations(30);

// search_conversations through the program's bridge and the peer, both
// spaced as typing spaces them.
void search_through_the_bridge(benchmark::State& state, const char* name,
                               const std::string& query) {
  constexpr auto kSpacing = std::chrono::milliseconds(20);
  tarsk::testing::TempDir copy;
  if (!fixture().ready() || !tarsk::bench::copy_million_home(copy.path())) {
    state.SkipWithError("the long history could not be opened");
    return;
  }
  tarsk::bench::BenchProgram program(copy.path());
  if (!program.wait_first_answer("get_settings", "{}")) {
    state.SkipWithError("tarsk did not answer");
    return;
  }
  // Start-up's background work (the scan for inline images) is over.
  program.wait_until_idle();
  const std::string body = R"({"query":")" + query + R"("})";
  tarsk::bench::LinePeer peer(tarsk::bench::sqlite_peer_argv(copy.path() / ".tarsk" / "tarsk.db"));
  const std::string peer_command = peer_search(query);
  // One untimed call of each: the first opens what the later ones reuse.
  if (program.call("search_conversations", body).status != 200 || !peer.ask_number(peer_command)) {
    state.SkipWithError("a first search failed");
    return;
  }
  tarsk::bench::Samples mine, theirs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSpacing);
    const auto reply = mine.time_ms([&] { return program.call("search_conversations", body); });
    if (reply.status != 200) {
      state.SkipWithError("search_conversations failed");
      return;
    }
    bytes = reply.body.size();
    std::this_thread::sleep_for(kSpacing);
    auto seconds = peer.ask_number(peer_command);
    if (!seconds) {
      state.SkipWithError("the python3 peer failed");
      return;
    }
    theirs.add(*seconds * 1e3);
  }
  tarsk::bench::print_side_by_side_p95(
      std::string(name) + " through the bridge, calls 20 ms apart (" + std::to_string(bytes) +
          " bytes of JSON; goal: ours/peer at most 1.2 at p50 and p95)",
      mine, "python3 sqlite3", theirs, "ms");
  state.counters["ours_p50_ms"] = mine.median();
  state.counters["ours_p95_ms"] = mine.percentile(95);
  state.counters["peer_p50_ms"] = theirs.median();
  state.counters["peer_p95_ms"] = theirs.percentile(95);
  state.counters["ratio_p50"] = mine.median() / theirs.median();
  state.counters["ratio_p95"] = mine.percentile(95) / theirs.percentile(95);
}

void BM_SearchPhraseThroughTheBridgeSpaced(benchmark::State& state) {
  search_through_the_bridge(state, "search_conversations, a phrase in 2,500 messages,",
                            tarsk::bench::kMillionPhrase);
}
BENCHMARK(BM_SearchPhraseThroughTheBridgeSpaced)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_SearchWordThroughTheBridgeSpaced(benchmark::State& state) {
  search_through_the_bridge(state, "search_conversations, a word in 50 messages,",
                            tarsk::bench::kMillionRareWord);
}
BENCHMARK(BM_SearchWordThroughTheBridgeSpaced)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
