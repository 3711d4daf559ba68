// `search_knowledge_base` through the real program's bridge on a knowledge
// base of many 384-dimensional chunks (1,000,000 by default; the variable
// TARSK_BENCH_KB_CHUNKS sets another count), the query embedded by a loopback
// OpenAI-style service, beside the same k-nearest-neighbour query run by the
// published sqlite-vec 0.1.9 extension on the same database file:
//   p50_ms, p95_ms            the command as the interface sees it (every
//                             command of a start posted on one kept
//                             connection, as the web interface's fetches
//                             keep theirs alive)
//   peer_p50_ms, peer_p95_ms  sqlite-vec's bare query
//   ratio_p50                 ours / sqlite-vec's
// BM_SearchFromTheStartAndAfterADocument starts the program on the same
// home, in rounds of their own, posts each start's commands on one kept
// connection as above, and from the first command on times each
// query after the first beside a pass over as much memory as the vectors
// hold, shared among as many threads as the program's search shares its
// scan among, helpers parked between passes as the program's are (the
// floor of an exact scan, goal at most 1.1 x; the floor and the query
// take turns going first), with the program's peak resident
// memory once its copy is built (goal at most 1.2 x the vectors' size),
// then queries right before and right after a document is added, and right
// before and after each is deleted (goal: after at most 1.2 x before).
// BM_RetrievalOverFiveSources times one retrieval of the engine over five
// knowledge bases of 20,000 chunks each, with the query vector given.
//
// The big database is built once under the build folder
// (bench-data/knowledge_search_<count>/) and reused by later runs. Without
// the peer installed (tests/vec_peer/install.sh) only our side is measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/sqlite/vec0.hpp"
#include "bench/side_by_side.hpp"
#include "core/db.hpp"
#include "core/retrieval/rag.hpp"
#include "core/retrieval/vector_store.hpp"
#include "platform/bridge.hpp"
#include "platform/loopback_http.hpp"
#include "tests/e2e_support/bridge_client.hpp"
#include "tests/e2e_support/program_run.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Connection;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::size_t kDims = 384;
constexpr int kQueries = 40;

std::size_t chunk_count() {
  const char* text = std::getenv("TARSK_BENCH_KB_CHUNKS");
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 1'000'000;
}

fs::path peer_library() {
  return fs::path(testing::source_dir()) /
         ".cache/vec-peer/node_modules/sqlite-vec-linux-x64/vec0.so";
}

std::vector<float> random_vector(std::mt19937& gen) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDims);
  for (auto& f : v) f = dist(gen);
  return v;
}

// Appends `count` random chunks to one collection, in one transaction.
void fill_collection(Connection& conn, const std::string& collection, std::size_t count,
                     unsigned seed) {
  (void)core::ensure_vector_collection(conn, collection, kDims);
  const std::string table = core::vector_table_name(collection);
  auto tx = base::sqlite::Transaction::begin_immediate(conn);
  auto vec = conn.prepare("INSERT INTO \"" + table + "\" (rowid, embedding) VALUES (?1, ?2)");
  auto meta = conn.prepare("INSERT INTO \"" + table +
                           "_meta\" (rowid, id, document_id, chunk_index, content) VALUES "
                           "(?1, ?2, ?3, ?4, ?5)");
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const auto rowid = static_cast<std::int64_t>(i + 1);
    const std::string doc = "doc" + std::to_string(i / 100);
    vec->reset();
    (void)vec->bind_all(rowid, core::embedding_to_vector_text(random_vector(gen)));
    (void)vec->run();
    meta->reset();
    (void)meta->bind_all(rowid, doc + "_" + std::to_string(i % 100), doc,
                         static_cast<std::int64_t>(i % 100), "chunk text " + std::to_string(i));
    (void)meta->run();
  }
  (void)tx->commit();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The query every search embeds to.
const std::vector<float>& query_vector() {
  static const std::vector<float> v = [] {
    std::mt19937 gen(7);
    return random_vector(gen);
  }();
  return v;
}

// The query's vector for every input of a request (a document's chunks
// are embedded many to a request).
void serve_query_embedding(testing::FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    std::size_t inputs = 1;
    if (auto body = base::json::parse(request->body);
        body && body->contains("input") && (*body)["input"].is_array())
      inputs = std::max<std::size_t>((*body)["input"].size(), 1);
    Json data = Json::array();
    for (std::size_t i = 0; i < inputs; ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", query_vector()}});
    conn.respond(200, base::json::compact(Json{{"object", "list"}, {"data", data}}),
                 {{"Content-Type", "application/json"}});
  }
}

// The home of the program with one knowledge base of `count` chunks, made
// once under the build folder and pointed at `embedder` each run; its base's
// id in `kb`. False, with the benchmark skipped, when its database cannot be
// opened.
bool prepare_home(benchmark::State& state, std::size_t count, testing::FakeHttpServer& embedder,
                  fs::path& home, std::string& kb) {
  home = fs::path(testing::bin_dir()).parent_path() / "bench-data" /
         ("knowledge_search_" + std::to_string(count));
  const fs::path db_file = home / ".tarsk" / "tarsk.db";
  const bool built = fs::exists(home / "built");

  {
    fs::create_directories(home);
    testing::TarskRun run(home);
    platform::BridgeInfo info;
    testing::connect_bridge(run, info);
    auto call = [&](const std::string& command, const Json& args) {
      auto reply =
          testing::post_command(info, command, base::json::compact(args), std::chrono::seconds(60));
      return base::json::parse(reply.body).value_or(Json());
    };
    if (!built) {
      const std::string provider = call("create_provider", {{"input",
                                                             {{"name", "Embedder"},
                                                              {"provider_type", "openai"},
                                                              {"api_host", embedder.url("/v1")},
                                                              {"enabled", true}}}})["id"];
      call("add_provider_key", {{"providerId", provider}, {"rawKey", "sk-bench"}});
      kb = call("create_knowledge_base",
                {{"input", {{"name", "Bench"}, {"embeddingProvider", provider + "::e"}}}})["id"];
    }
    run.stop();
  }
  {
    auto conn = Connection::open(db_file);
    if (!conn) {
      state.SkipWithError("cannot open the program's database");
      return false;
    }
    base::sqlite::register_vec0(conn->handle());
    if (!built) {
      fill_collection(*conn, "kb_" + kb, count, 1);
      std::ofstream(home / "built") << kb;
    }
    // The loopback service has a new port every run.
    auto stmt = conn->prepare("SELECT id FROM knowledge_bases LIMIT 1");
    if (stmt && *stmt->step()) kb = *stmt->get_text("id");
    (void)conn->run("UPDATE providers SET api_host = ?1", embedder.url("/v1"));
  }
  return true;
}

void BM_SearchKnowledgeBaseThroughTheBridge(benchmark::State& state) {
  const std::size_t count = chunk_count();
  testing::FakeHttpServer embedder(serve_query_embedding);
  fs::path home;
  std::string kb;
  if (!prepare_home(state, count, embedder, home, kb)) return;
  const fs::path db_file = home / ".tarsk" / "tarsk.db";

  std::vector<double> ours;
  {
    testing::TarskRun run(home);
    platform::BridgeInfo info;
    testing::connect_bridge(run, info);
    platform::LoopbackHttpClient client(info.port, std::chrono::seconds(120));
    const std::string args = base::json::compact(Json{{"baseId", kb}, {"query", "q"}, {"topK", 5}});
    for (auto _ : state) {
      ours.clear();
      for (int i = 0; i < kQueries; ++i) {
        const auto start = Clock::now();
        auto reply = testing::post_command(client, info, "search_knowledge_base", args);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (reply.status != 200) state.SkipWithError(reply.body.c_str());
      }
    }
    run.stop();
  }
  state.counters["chunks"] = static_cast<double>(count);
  state.counters["p50_ms"] = percentile(ours, 0.5);
  state.counters["p95_ms"] = percentile(ours, 0.95);

  if (!fs::exists(peer_library())) return;
  auto conn = Connection::open(db_file);
  sqlite3_enable_load_extension(conn->handle(), 1);
  if (sqlite3_load_extension(conn->handle(), peer_library().c_str(), "sqlite3_vec_init", nullptr) !=
      SQLITE_OK) {
    return;
  }
  std::string table = core::vector_table_name("kb_" + kb);
  auto stmt = conn->prepare("SELECT rowid, distance FROM \"" + table +
                            "\" WHERE embedding MATCH ?1 AND k = 5 ORDER BY distance");
  std::vector<double> peer;
  const std::string query = core::embedding_to_vector_text(query_vector());
  for (int i = 0; i < kQueries; ++i) {
    const auto start = Clock::now();
    stmt->reset();
    (void)stmt->bind_all(query);
    while (*stmt->step()) {
    }
    peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["peer_p50_ms"] = percentile(peer, 0.5);
  state.counters["peer_p95_ms"] = percentile(peer, 0.95);
  state.counters["ratio_p50"] = percentile(ours, 0.5) / percentile(peer, 0.5);
}
BENCHMARK(BM_SearchKnowledgeBaseThroughTheBridge)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SearchFromTheStartAndAfterADocument(benchmark::State& state) {
  constexpr int kRounds = 3;
  constexpr int kQueriesFromTheStart = 12;
  constexpr int kDocuments = 4;
  const std::size_t count = chunk_count();
  testing::FakeHttpServer embedder(serve_query_embedding);
  fs::path home;
  std::string kb;
  if (!prepare_home(state, count, embedder, home, kb)) return;
  // As many bytes as the vectors, in memory (written, so every page is
  // there), read by as many threads as the program's search of its copy
  // (base/sqlite/vec0_copy.cpp: one for each 8 MiB, up to four).
  const std::size_t vector_bytes = count * kDims * 4;
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>({std::thread::hardware_concurrency(), 4, vector_bytes / (8u << 20)}), 1,
      4);
  const std::vector<std::uint64_t> floor_data(vector_bytes / 8, 1);
  bench::seconds_of_read(floor_data, threads);
  const std::string search_args =
      base::json::compact(Json{{"baseId", kb}, {"query", "q"}, {"topK", 5}});
  const fs::path document = home / "added.md";
  std::ofstream(document) << "# Added\n\nA paragraph of the added document.\n\n"
                             "Another paragraph, long enough to be a chunk of its own.\n";

  bench::Samples first_ms, start_ms, start_floor_ms, start_ratio, peak_share;
  // The queries right before and after the documents added, and deleted.
  struct Pairs {
    bench::Samples before, after, ratio;
    double round_worst = 0;
  } added, deleted;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      testing::TarskRun run(home);
      platform::BridgeInfo info;
      testing::connect_bridge(run, info);
      auto events = platform::SseClient::open(info.port, info.token);
      if (!events) {
        state.SkipWithError("no event stream");
        return;
      }
      // Every command of the round on one kept connection, as the web
      // interface sends them.
      platform::LoopbackHttpClient client(info.port, std::chrono::seconds(120));
      auto search_ms = [&] {
        const auto began = Clock::now();
        auto reply = testing::post_command(client, info, "search_knowledge_base", search_args);
        if (reply.status != 200) state.SkipWithError(reply.body.c_str());
        return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      };
      // The start's first command: the copy is built for it.
      const double first = search_ms();
      first_ms.add(first);
      double round_worst = 0;
      // Every query from the second on, each beside the floor.
      for (int q = 0; q < kQueriesFromTheStart; ++q) {
        double floor = 0, ours = 0;
        if (q % 2 == 0) floor = bench::seconds_of_read(floor_data, threads) * 1e3;
        ours = search_ms();
        if (q % 2 != 0) floor = bench::seconds_of_read(floor_data, threads) * 1e3;
        start_floor_ms.add(floor);
        start_ms.add(ours);
        start_ratio.add(ours / floor);
        round_worst = std::max(round_worst, ours / floor);
      }
      const double peak = static_cast<double>(bench::status_bytes(run.pid(), "VmHWM:")) /
                          static_cast<double>(vector_bytes);
      peak_share.add(peak);
      // A query right before and right after each change (`change` true
      // when it took effect).
      const auto around = [&](Pairs& pairs, auto&& change) {
        const double before = search_ms();
        if (!change()) return false;
        const double after = search_ms();
        pairs.before.add(before);
        pairs.after.add(after);
        pairs.ratio.add(after / before);
        pairs.round_worst = std::max(pairs.round_worst, after / before);
        return true;
      };
      added.round_worst = deleted.round_worst = 0;
      std::vector<std::string> documents;
      for (int d = 0; d < kDocuments; ++d) {
        if (!around(added, [&] {
              auto reply =
                  testing::post_command(client, info, "add_knowledge_document",
                                        base::json::compact(Json{{"baseId", kb},
                                                                 {"title", "Added"},
                                                                 {"sourcePath", document.string()},
                                                                 {"mimeType", "text/markdown"}}));
              auto doc = base::json::parse(reply.body);
              if (reply.status != 200 || !doc || !doc->contains("id")) {
                state.SkipWithError(reply.body.c_str());
                return false;
              }
              documents.push_back((*doc)["id"].get<std::string>());
              auto indexed = testing::next_named(**events, "knowledge-document-indexed");
              auto outcome = base::json::parse(indexed ? indexed->data : std::string());
              if (!indexed || !outcome || !outcome->value("success", false)) {
                state.SkipWithError("the added document was not indexed");
                return false;
              }
              return true;
            }))
          return;
      }
      // The home stays as it was built for the next run.
      for (const std::string& id : documents) {
        if (!around(deleted, [&] {
              auto reply =
                  testing::post_command(client, info, "delete_knowledge_document",
                                        base::json::compact(Json{{"baseId", kb}, {"id", id}}));
              if (reply.status != 200) state.SkipWithError(reply.body.c_str());
              return reply.status == 200;
            }))
          return;
      }
      std::fprintf(stderr,
                   "  round %d: first query %.1f ms; from the second, ours / floor max %.2f; "
                   "peak %.2f x the vectors' size; after / before an added document max %.2f, a "
                   "deleted one max %.2f\n",
                   round + 1, first, round_worst, peak, added.round_worst, deleted.round_worst);
      run.stop();
    }
  }
  std::fprintf(
      stderr,
      "search of %zu chunks from the start (%d rounds): the first query min %.1f median %.1f "
      "max %.1f ms; from the second (%d a round) min %.1f median %.1f max %.1f ms beside a "
      "floor on %zu threads of median %.1f ms; ours / floor median %.2f max %.2f (goal at most "
      "1.1, each query against the floor's pass beside it); to judge the noise, ours p90 / the "
      "floor's p90 %.2f and ours max / the floor's max %.2f (floor min %.1f max %.1f); the "
      "program's peak %.2f-%.2f x the vectors' %.0f MB (goal at most 1.2); right "
      "before an added document median %.1f ms, right after median %.1f max %.1f ms, after / "
      "before min %.2f median %.2f max %.2f; right before a deleted one median %.1f ms, right "
      "after median %.1f max %.1f ms, after / before min %.2f median %.2f max %.2f (goal at "
      "most 1.2; the min says how far single pairs stray the other way); %s\n",
      count, kRounds, first_ms.min(), first_ms.median(), first_ms.max(), kQueriesFromTheStart,
      start_ms.min(), start_ms.median(), start_ms.max(), threads, start_floor_ms.median(),
      start_ratio.median(), start_ratio.max(),
      start_ms.percentile(90) / start_floor_ms.percentile(90),
      start_ms.max() / start_floor_ms.max(), start_floor_ms.min(), start_floor_ms.max(),
      peak_share.min(), peak_share.max(), static_cast<double>(vector_bytes) / 1e6,
      added.before.median(), added.after.median(), added.after.max(), added.ratio.min(),
      added.ratio.median(), added.ratio.max(), deleted.before.median(), deleted.after.median(),
      deleted.after.max(), deleted.ratio.min(), deleted.ratio.median(), deleted.ratio.max(),
      bench::load_average_text().c_str());
  state.counters["first_ms"] = first_ms.median();
  state.counters["from_start_ms"] = start_ms.median();
  state.counters["from_start_max_ms"] = start_ms.max();
  state.counters["floor_ms"] = start_floor_ms.median();
  state.counters["vs_floor_max"] = start_ratio.max();
  state.counters["p90_vs_floor_p90"] = start_ms.percentile(90) / start_floor_ms.percentile(90);
  state.counters["max_vs_floor_max"] = start_ms.max() / start_floor_ms.max();
  state.counters["peak_share_max"] = peak_share.max();
  state.counters["before_ms"] = added.before.median();
  state.counters["after_ms"] = added.after.median();
  state.counters["after_vs_before_max"] = added.ratio.max();
  state.counters["after_delete_vs_before_max"] = deleted.ratio.max();
}
BENCHMARK(BM_SearchFromTheStartAndAfterADocument)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RetrievalOverFiveSources(benchmark::State& state) {
  base::sqlite::register_vec0_auto_extension();
  testing::TempDir dir;
  auto pool = core::open_database("sqlite:" + (dir / "tarsk.db").string());
  if (!pool) {
    state.SkipWithError("cannot open the database");
    return;
  }
  core::RetrievalRequest request{{}, {}, "q", 5};
  {
    auto lease = pool->acquire();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "kb" + std::to_string(i);
      (void)(*lease)->run(
          "INSERT INTO knowledge_bases (id, name, embedding_provider, enabled, sort_order) VALUES "
          "(?1, 'b', 'p::m', 1, 0)",
          id);
      fill_collection(**lease, "kb_" + id, 20'000, static_cast<unsigned>(i + 2));
      request.knowledge_base_ids.push_back(id);
    }
  }
  const core::QueryEmbedder embedder = [](std::string_view, std::vector<std::string>,
                                          std::optional<std::uint32_t>) {
    return core::Result<std::vector<std::vector<float>>>(
        std::vector<std::vector<float>>{query_vector()});
  };
  const core::ResultReranker reranker =
      [](std::string_view, std::string_view, const std::vector<core::VectorSearchHit>& hits,
         std::uint64_t) { return core::Result<std::vector<core::VectorSearchHit>>(hits); };
  for (auto _ : state) {
    auto context = core::retrieve_context(*pool, request, embedder, reranker);
    benchmark::DoNotOptimize(context);
    if (context.sources.size() != 5) state.SkipWithError("a source found nothing");
  }
}
BENCHMARK(BM_RetrievalOverFiveSources)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarsk
