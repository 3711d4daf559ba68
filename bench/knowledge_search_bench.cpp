// `search_knowledge_base` through the real program's bridge on a knowledge
// base of many 384-dimensional chunks (1,000,000 by default; the variable
// TARSK_BENCH_KB_CHUNKS sets another count), the query embedded by a loopback
// OpenAI-style service, beside the same k-nearest-neighbour query run by the
// published sqlite-vec 0.1.9 extension on the same database file:
//   p50_ms, p95_ms            the command as the interface sees it
//   peer_p50_ms, peer_p95_ms  sqlite-vec's bare query
//   ratio_p50                 ours / sqlite-vec's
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
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/sqlite/connection.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/db.hpp"
#include "core/retrieval/rag.hpp"
#include "core/retrieval/vector_store.hpp"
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

void serve_query_embedding(testing::FakeConnection& conn) {
  Json answer = {
      {"object", "list"},
      {"data",
       Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", query_vector()}}})}};
  const std::string body = base::json::compact(answer);
  while (conn.read_request()) conn.respond(200, body, {{"Content-Type", "application/json"}});
}

void BM_SearchKnowledgeBaseThroughTheBridge(benchmark::State& state) {
  const std::size_t count = chunk_count();
  const fs::path home = fs::path(testing::bin_dir()).parent_path() / "bench-data" /
                        ("knowledge_search_" + std::to_string(count));
  testing::FakeHttpServer embedder(serve_query_embedding);
  const fs::path db_file = home / ".tarsk" / "tarsk.db";
  const bool built = fs::exists(home / "built");
  std::string kb;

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
      return;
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

  std::vector<double> ours;
  {
    testing::TarskRun run(home);
    platform::BridgeInfo info;
    testing::connect_bridge(run, info);
    const std::string args = base::json::compact(Json{{"baseId", kb}, {"query", "q"}, {"topK", 5}});
    for (auto _ : state) {
      ours.clear();
      for (int i = 0; i < kQueries; ++i) {
        const auto start = Clock::now();
        auto reply =
            testing::post_command(info, "search_knowledge_base", args, std::chrono::seconds(120));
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
