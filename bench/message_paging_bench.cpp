// Paging back through a conversation of 100,000 messages: the keyset page
// read (count, anchor, range, record conversion and preparation for the
// interface, as list_messages_page does it) at the newest end and 90,000
// messages deep, beside the same page read with LIMIT/OFFSET. The deep over
// shallow ratio of the keyset read should stay near 1; the offset read's
// grows with the depth. Most of either read's time is the count of the
// conversation's active messages that every page carries, which walks the
// conversation's index entries whatever the depth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/transaction.hpp"
#include "core/db.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/entity/messages.hpp"
#include "core/repo/conversation/message_paging.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr int kDeep = 90'000;  // messages newer than the deep page's anchor
constexpr int kLimit = 10;

std::string message_id(int i) { return "m" + std::to_string(i); }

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
    if (!conn.run("INSERT INTO conversations (id, title, model_id, provider_id, created_at, "
                  "updated_at) VALUES ('c', 'long', 'm', 'p', 1, 1)"))
      std::abort();
    // Three messages a second, so that ties on created_at are common; every
    // reply is the second version of the message before it, with the
    // inactive first version beside it.
    const std::string content(400, 'x');
    for (int i = 0; i < kMessages; ++i) {
      const bool reply = i % 2 == 1;
      const std::optional<std::string> parent =
          reply ? std::optional<std::string>(message_id(i - 1)) : std::nullopt;
      if (!conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, is_active, status, parent_message_id, version_index) VALUES "
                    "(?1, 'c', ?2, ?3, '[]', ?4, 1, 'complete', ?5, ?6)",
                    message_id(i), reply ? "assistant" : "user", content,
                    std::int64_t{1'700'000'000} + i / 3, parent, std::int64_t{reply ? 1 : 0}))
        std::abort();
      if (reply &&
          !conn.run("INSERT INTO messages (id, conversation_id, role, content, attachments, "
                    "created_at, is_active, status, parent_message_id, version_index) VALUES "
                    "(?1, 'c', 'assistant', ?2, '[]', ?3, 0, 'complete', ?4, 0)",
                    message_id(i) + "v", content, std::int64_t{1'700'000'000} + i / 3, parent))
        std::abort();
    }
    if (!tx->commit()) std::abort();
  }

  // The page before `anchor` (the newest page when none), as the command
  // reads and prepares it; gives its size.
  std::size_t keyset(const std::optional<std::string>& anchor) {
    auto& conn = **lease_;
    auto page = tarsk::core::read_message_page(
        conn, "c", kLimit, anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
    if (!page) std::abort();
    auto ready =
        tarsk::core::materialize_messages_for_ipc(conn, dir_.path(), std::move(page->messages));
    if (!ready || ready->size() != kLimit) std::abort();
    return ready->size();
  }

  // The same page by counting rows off the newest end.
  std::size_t offset(int skipped) {
    using Row = tarsk::core::MessageRow;
    auto& conn = **lease_;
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
    auto ready = tarsk::core::materialize_messages_for_ipc(conn, dir_.path(), std::move(*messages));
    if (!ready) std::abort();
    return ready->size();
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

}  // namespace
