// Paging back through a conversation of 100,000 messages: the keyset page
// read (count, anchor, range, record conversion and preparation for the
// interface, as list_messages_page does it) at the newest end and 90,000
// messages deep, beside the same page read with LIMIT/OFFSET. The deep over
// shallow ratio of the keyset read should stay near 1; the offset read's
// grows with the depth. Most of either read's time is the count of the
// conversation's active messages that every page carries, which walks the
// conversation's index entries whatever the depth.
//
// Reading a conversation of 200,000 messages whole in conversation order
// (its rows, and the records of list_active_messages) beside the same read
// ordered by created_at and rowid alone, which is the floor for that order:
// its fixture gives the plain order an index of its own, so that the floor
// is read in index order too. The two reads alternate; the ratio should
// stay within 1.2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/repo/conversation/message_paging.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr int kDeep = 90'000;  // messages newer than the deep page's anchor
constexpr int kLimit = 10;

std::string message_id(int i) { return "m" + std::to_string(i); }

// A database holding conversation "c" of `messages` messages: three a
// second, so that ties on created_at are common; every reply is the second
// version of the message before it, with the inactive first version beside
// it.
class OneConversation {
 public:
  OneConversation(int messages, std::size_t content_bytes) {
    auto pool = tarsk::core::open_database((dir_ / "tarsk.db").string());
    if (!pool) std::abort();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->acquire();
    if (!lease) std::abort();
    lease_.emplace(std::move(*lease));
    auto& conn = **lease_;
    auto tx = tarsk::base::sqlite::Transaction::begin_immediate(conn);
    if (!tx) std::abort();
    if (!conn.run("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                  "updated_at) VALUES ('c', 'long', 'm', 'p', 1, 1)"))
      std::abort();
    const std::string content(content_bytes, 'x');
    for (int i = 0; i < messages; ++i) {
      const bool reply = i % 2 == 1;
      const std::optional<std::string> parent =
          reply ? std::optional<std::string>(message_id(i - 1)) : std::nullopt;
      const std::int64_t at = std::int64_t{1'700'000'000} + i / 3;
      if (!conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, is_active, status, parent_message_id, version_index) VALUES "
                    "(?1, 'c', ?2, ?3, '[]', ?4, 1, 'complete', ?5, ?6)",
                    message_id(i), reply ? "assistant" : "user", content, at, parent,
                    std::int64_t{reply ? 1 : 0}))
        std::abort();
      if (reply &&
          !conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, is_active, status, parent_message_id, version_index) VALUES "
                    "(?1, 'c', 'assistant', ?2, '[]', ?3, 0, 'complete', ?4, 0)",
                    message_id(i) + "v", content, at, parent))
        std::abort();
    }
    if (!tx->commit()) std::abort();
  }

 protected:
  tarsk::base::sqlite::Connection& conn() { return **lease_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  tarsk::testing::TempDir dir_;
  std::optional<tarsk::core::DbPool> pool_;
  std::optional<tarsk::core::DbPool::Lease> lease_;
};

class Fixture : public OneConversation {
 public:
  Fixture() : OneConversation(kMessages, 400) {}

  // The page before `anchor` (the newest page when none), as the command
  // reads and prepares it; gives its size.
  std::size_t keyset(const std::optional<std::string>& anchor) {
    auto& conn = this->conn();
    auto page = tarsk::core::read_message_page(
        conn, "c", kLimit, anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
    if (!page) std::abort();
    auto ready = tarsk::core::materialize_messages_for_ipc(conn, dir(), std::move(page->messages));
    if (!ready || ready->size() != kLimit) std::abort();
    return ready->size();
  }

  // The same page by counting rows off the newest end.
  std::size_t offset(int skipped) {
    using Row = tarsk::core::MessageRow;
    auto& conn = this->conn();
    auto count = conn.prepare(
        "SELECT COUNT(*) AS total FROM messages WHERE conversation_id = 'c' AND is_active = 1");
    if (!count || !count->step()) std::abort();
    auto stmt = conn.prepare(
        "SELECT * FROM messages WHERE conversation_id = ?1 AND is_active = 1 ORDER BY "
        "created_at DESC, rowid DESC LIMIT ?2 OFFSET ?3");
    if (!stmt ||
        !stmt->bind_all(std::string_view("c"), std::int64_t{kLimit + 1}, std::int64_t{skipped}))
      std::abort();
    std::vector<Row> read;
    while (true) {
      auto more = stmt->step();
      if (!more) std::abort();
      if (!*more) break;
      auto row = tarsk::core::entity::from_row<Row>(*stmt);
      if (!row) std::abort();
      read.push_back(std::move(*row));
    }
    read.resize(kLimit);
    std::reverse(read.begin(), read.end());
    auto messages = tarsk::core::messages_from_models(std::move(read));
    if (!messages) std::abort();
    auto ready = tarsk::core::materialize_messages_for_ipc(conn, dir(), std::move(*messages));
    if (!ready) std::abort();
    return ready->size();
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The deep page's anchor: the oldest message of the page that ends
// kDeep messages before the newest one.
const std::string& deep_anchor() {
  static const std::string id = message_id(kMessages - kDeep);
  return id;
}

void BM_KeysetPageNewest(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().keyset(std::nullopt));
}
BENCHMARK(BM_KeysetPageNewest)->Unit(benchmark::kMicrosecond);

void BM_KeysetPage90kDeep(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().keyset(deep_anchor()));
}
BENCHMARK(BM_KeysetPage90kDeep)->Unit(benchmark::kMicrosecond);

void BM_OffsetPageNewest(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().offset(0));
}
BENCHMARK(BM_OffsetPageNewest)->Unit(benchmark::kMicrosecond);

void BM_OffsetPage90kDeep(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().offset(kDeep));
}
BENCHMARK(BM_OffsetPage90kDeep)->Unit(benchmark::kMicrosecond);

// Times shallow and deep reads of one kind in turns; prints deep/shallow.
template <typename Read>
void depth_ratio(benchmark::State& state, const char* name, Read&& read) {
  using Clock = std::chrono::steady_clock;
  fixture();
  double shallow = 0;
  double deep = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(read(false));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(read(true));
    const auto t2 = Clock::now();
    shallow += std::chrono::duration<double>(t1 - t0).count();
    deep += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["shallow_us"] = shallow / n * 1e6;
  state.counters["deep_us"] = deep / n * 1e6;
  state.counters["deep_over_shallow"] = deep / shallow;
  std::fprintf(stderr, "%s: newest %.1f us, 90,000 deep %.1f us, deep/shallow %.2f\n", name,
               shallow / n * 1e6, deep / n * 1e6, deep / shallow);
}

void BM_KeysetDeepOverShallow(benchmark::State& state) {
  depth_ratio(state, "keyset", [](bool deep) {
    return fixture().keyset(deep ? std::optional<std::string>(deep_anchor()) : std::nullopt);
  });
}
BENCHMARK(BM_KeysetDeepOverShallow)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_OffsetDeepOverShallow(benchmark::State& state) {
  depth_ratio(state, "LIMIT/OFFSET", [](bool deep) { return fixture().offset(deep ? kDeep : 0); });
}
BENCHMARK(BM_OffsetDeepOverShallow)->Unit(benchmark::kMicrosecond)->Iterations(50);

// ---- reading a long conversation whole

constexpr int kLongMessages = 200'000;

class LongConversation : public OneConversation {
 public:
  // The plain order gets an index of its own for the floor.
  LongConversation() : OneConversation(kLongMessages, 200) {
    if (!conn().run("CREATE INDEX bench_plain_order ON messages (conversation_id, is_active, "
                    "created_at)"))
      std::abort();
  }

  // The conversation's rows in conversation order, or by stamp and rowid
  // alone.
  std::vector<tarsk::core::MessageRow> rows(bool in_order) {
    using Row = tarsk::core::MessageRow;
    auto rows = tarsk::core::entity::find<Row>()
                    .where("conversation_id = ?", std::string("c"))
                    .where("is_active = 1")
                    .order_by(in_order ? tarsk::core::message_order_terms()
                                       : "messages.created_at ASC, messages.rowid ASC")
                    .all(conn());
    if (!rows || rows->size() != kLongMessages) std::abort();
    return std::move(*rows);
  }

  // The records list_messages answers with (list_active_messages), or the
  // same records from the rows by stamp and rowid.
  std::size_t records(bool in_order) {
    auto messages = in_order ? tarsk::core::list_active_messages(conn(), "c")
                             : tarsk::core::messages_from_models(rows(false));
    if (!messages || messages->size() != kLongMessages) std::abort();
    return messages->size();
  }
};

LongConversation& long_conversation() {
  static LongConversation instance;
  return instance;
}

// Rounds of the read in conversation order and the read by stamp and rowid
// in turns (which one goes first alternates); prints the first over the
// second.
template <typename Read>
void in_order_over_plain(benchmark::State& state, const char* what, Read&& read) {
  using Clock = std::chrono::steady_clock;
  long_conversation();
  double ordered = 0;
  double plain = 0;
  std::size_t round = 0;
  const auto time = [&](bool in_order) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(read(in_order));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      ordered += time(true);
      plain += time(false);
    } else {
      plain += time(false);
      ordered += time(true);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["in_order_ms"] = ordered / n * 1e3;
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["ratio"] = ordered / plain;
  std::fprintf(stderr,
               "200,000 messages, %s: in conversation order %.1f ms, by created_at and rowid "
               "%.1f ms, ratio %.2f\n",
               what, ordered / n * 1e3, plain / n * 1e3, ordered / plain);
}

void BM_LongConversationRowsInOrderOverPlainOrder(benchmark::State& state) {
  in_order_over_plain(state, "rows",
                      [](bool in_order) { return long_conversation().rows(in_order).size(); });
}
BENCHMARK(BM_LongConversationRowsInOrderOverPlainOrder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_LongConversationRecordsInOrderOverPlainOrder(benchmark::State& state) {
  in_order_over_plain(state, "records",
                      [](bool in_order) { return long_conversation().records(in_order); });
}
BENCHMARK(BM_LongConversationRecordsInOrderOverPlainOrder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
