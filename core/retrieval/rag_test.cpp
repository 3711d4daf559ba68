#include "core/retrieval/rag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "base/json/value.hpp"
#include "base/sqlite/vec0.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Vectors = std::vector<std::vector<float>>;

// Collections of 2-dimensional vectors [d, 0]: a query embedded as [0, 0]
// finds each chunk at distance d.
class RetrievalTest : public ::testing::Test {
 protected:
  // Registering comes first, because a connection opened earlier would not get the vec0 extension.
  void SetUp() override {
    ASSERT_TRUE(base::sqlite::register_vec0_auto_extension());
    ASSERT_NO_FATAL_FAILURE(db_.open());
  }

  // Both extra texts are pasted into the statement, so each must begin with a comma and list its
  // entries in the same order as the other.
  void base(const std::string& id, const std::string& columns = "",
            const std::string& values = "") {
    db_.exec("INSERT INTO knowledge_bases (id, name, enabled, sort_order" + columns +
             ") VALUES ('" + id + "', 'n', 1, 0" + values + ")");
  }
  void name_space(const std::string& id, const std::string& provider) {
    db_.exec(
        "INSERT INTO memory_namespaces (id, name, scope, embedding_provider, sort_order, "
        "activation_mode, migration_review_required) VALUES ('" +
        id + "', 'n', 'global', '" + provider + "', 0, 'auto', 0)");
  }
  void document(const std::string& base_id, const std::string& id, const std::string& title,
                const std::string& status = "ready") {
    db_.exec(
        "INSERT INTO knowledge_documents (id, knowledge_base_id, title, source_path, "
        "mime_type, size_bytes, doc_type, indexing_status) VALUES ('" +
        id + "', '" + base_id + "', '" + title + "', 'p', 'text/plain', 1, 'file', '" + status +
        "')");
  }
  // One chunk per distance, ids "{document}_{i}", contents "{document}:{i}".
  void chunks(const std::string& prefix, const std::string& owner, const std::string& document,
              const std::vector<float>& distances) {
    // The position in `distances` becomes the chunk's number, so the ids show insertion order even
    // when the search returns another order.
    std::vector<TextChunk> list;
    Vectors vectors;
    for (std::size_t i = 0; i < distances.size(); ++i) {
      list.push_back({document + "_" + std::to_string(i), document + ":" + std::to_string(i),
                      static_cast<std::int32_t>(i)});
      vectors.push_back({distances[i], 0.0f});
    }
    ASSERT_TRUE(insert_chunk_embeddings(db_.conn(), prefix, owner, document, list, vectors));
  }

  RetrievalContext retrieve(RetrievalRequest request) {
    return retrieve_context(db_.pool(), request, embedder_, reranker_);
  }

  // Puts all four lists into one object, so a single string comparison also notices a source that
  // landed in the wrong list or in two.
  static Json json(const RetrievalContext& ctx) {
    Json out = Json::object();
    out["blocks"] = ctx.context_blocks;
    Json sources = Json::array();
    for (const auto& s : ctx.sources) sources.push_back(retrieval_source_result_to_json(s));
    Json errors = Json::array();
    for (const auto& e : ctx.errors) errors.push_back(retrieval_source_error_to_json(e));
    Json empty = Json::array();
    for (const auto& e : ctx.empty_results) empty.push_back(retrieval_empty_result_to_json(e));
    out["sources"] = sources;
    out["errors"] = errors;
    out["empty"] = empty;
    return out;
  }

  db_testing::TestDatabase db_;
  std::vector<std::string> embedded;  // references, in call order
  std::vector<std::size_t> reranked;  // hit counts handed to the reranker
  // Maps a provider reference to the error the embedder returns for it.
  std::map<std::string, CoreError> embed_failures;
  // The query must arrive as a single text for every source. The call is recorded before a failure
  // is looked up, so failed embeddings appear in `embedded` too.
  QueryEmbedder embedder_ = [this](std::string_view reference, std::vector<std::string> texts,
                                   std::optional<std::uint32_t>) -> Result<Vectors> {
    embedded.emplace_back(reference);
    EXPECT_EQ(texts, std::vector<std::string>{"the query"});
    if (auto f = embed_failures.find(std::string(reference)); f != embed_failures.end())
      return std::unexpected(f->second);
    // Success without vectors is a case of its own, reported as "No query embedding returned".
    if (reference == "none::m") return Vectors{};
    // Only the first vector may be used: from [9, 9] the distances would not be the ones the tests
    // expect.
    return Vectors{{0.0f, 0.0f}, {9.0f, 9.0f}};
  };
  // The default empty answer tells retrieve_context to keep the vector order.
  std::function<Result<std::vector<VectorSearchHit>>(const std::vector<VectorSearchHit>&)>
      rerank_answer = [](const std::vector<VectorSearchHit>&) {
        return Result<std::vector<VectorSearchHit>>(std::vector<VectorSearchHit>{});
      };
  // rerank_answer is read at call time, so a test can replace it between two retrievals without
  // touching reranker_.
  ResultReranker reranker_ = [this](std::string_view, std::string_view query,
                                    const std::vector<VectorSearchHit>& hits, std::uint64_t) {
    EXPECT_EQ(query, "the query");
    reranked.push_back(hits.size());
    return rerank_answer(hits);
  };
};

TEST_F(RetrievalTest, EverySourceEndsInOneListInRequestOrder) {
  base("kb-none");
  base("kb-ok", ", embedding_provider", ", 'p::m'");
  document("kb-ok", "d1", "Guide");
  // The nearer chunk is stored second, so d1_1 must come out before d1_0, with gone_0 at 0.3
  // between them.
  chunks("kb", "kb-ok", "d1", {0.5f, 0.2f});
  chunks("kb", "kb-ok", "gone", {0.3f});  // its document row was deleted
  // Nearer than all, but their documents are not ready (an indexing under
  // way, one a kill cut off, one that failed): never served.
  for (const char* status : {"indexing", "pending", "failed"}) {
    // These add 18 chunks nearer than any ready one, far more than the top_k of 5. Taking the
    // nearest five first and dropping unready documents afterwards would leave kb-ok with nothing.
    document("kb-ok", std::string("half-") + status, "Half", status);
    chunks("kb", "kb-ok", std::string("half-") + status,
           {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f});
  }
  // It has a provider but no chunks, and so ends as "no_candidates".
  base("kb-empty", ", embedding_provider", ", 'p::m'");
  base("kb-coded", ", embedding_provider", ", 'coded::m'");
  base("kb-novec", ", embedding_provider", ", 'none::m'");
  // At threshold 0.5 the distances 1.2 and 3.0 give 0.45 and 0.25, so chunks are found but none is
  // kept: "threshold_filtered", not "no_candidates".
  base("kb-far", ", embedding_provider, retrieval_threshold", ", 'p::m', 0.5");
  chunks("kb", "kb-far", "f", {1.2f, 3.0f});
  name_space("ns", "p::m");
  chunks("mem", "ns", "item", {0.1f});
  // The text of a coded error is itself JSON, hence the escaped quotes in the expected message.
  embed_failures.emplace(
      "coded::m", CoreError::coded("EMBEDDING_ARTIFACT_MISSING", Json{{"status", "missing"}}));

  tarsk::testing::LogCapture logs;
  const auto ctx =
      retrieve({{"kb-missing", "kb-none", "kb-ok", "kb-empty", "kb-coded", "kb-novec", "kb-far"},
                {"ns", "ns-missing"},
                "the query",
                5});
  // Comparing the compact text also fixes the key order, the short form of the scores and the
  // absence of unset keys, such as the name of "gone".
  EXPECT_EQ(
      base::json::compact(json(ctx)),
      R"({"blocks":["[Knowledge Base Reference]\nd1:1\n---\ngone:0\n---\nd1:0",)"
      R"("[Memory Reference]\nitem:0"],)"
      R"("sources":[{"source_type":"knowledge","container_id":"kb-ok","items":[)"
      R"({"content":"d1:1","score":0.2,"document_id":"d1","id":"d1_1","document_name":"Guide"},)"
      R"({"content":"gone:0","score":0.3,"document_id":"gone","id":"gone_0"},)"
      R"({"content":"d1:0","score":0.5,"document_id":"d1","id":"d1_0","document_name":"Guide"}]},)"
      R"({"source_type":"memory","container_id":"ns","items":[)"
      R"({"content":"item:0","score":0.1,"document_id":"item","id":"item_0"}]}],)"
      R"("errors":[{"source_type":"knowledge","container_id":"kb-missing",)"
      R"("message":"检索失败：Not found: KnowledgeBase kb-missing"},)"
      R"({"source_type":"knowledge","container_id":"kb-none","message":"检索失败：向量检索失败：)"
      R"(Provider error: Knowledge base has no embedding provider configured"},)"
      R"({"source_type":"knowledge","container_id":"kb-coded","message":"检索失败：向量检索失败：)"
      R"({\"code\":\"EMBEDDING_ARTIFACT_MISSING\",\"args\":{\"status\":\"missing\"}}"},)"
      R"({"source_type":"knowledge","container_id":"kb-novec","message":"检索失败：向量检索失败：)"
      R"(Provider error: No query embedding returned"},)"
      R"({"source_type":"memory","container_id":"ns-missing",)"
      R"("message":"检索失败：Not found: MemoryNamespace ns-missing"}],)"
      R"("empty":[{"source_type":"knowledge","container_id":"kb-empty","reason":"no_candidates"},)"
      R"({"source_type":"knowledge","container_id":"kb-far","reason":"threshold_filtered"}]})");
  // The calls belong to kb-ok, kb-empty, kb-coded, kb-novec, kb-far and ns, in that order. The two
  // missing sources and kb-none fail before anything is embedded.
  EXPECT_EQ(embedded,
            (std::vector<std::string>{"p::m", "p::m", "coded::m", "none::m", "p::m", "p::m"}));
  // None of these sources has a rerank provider.
  EXPECT_TRUE(reranked.empty());
  EXPECT_EQ(logs.starting_with("RAG search failed for kb kb-none: ").size(), 1u);
  EXPECT_EQ(logs.starting_with("RAG search returned no usable results for kb kb-far: "),
            std::vector<std::string>{
                "RAG search returned no usable results for kb kb-far: threshold_filtered"});
  // A missing record shows up in the errors but writes no such line.
  EXPECT_TRUE(logs.starting_with("RAG search failed for kb kb-missing").empty());

  EXPECT_EQ(base::json::compact(json(retrieve({{}, {}, "the query", 5}))),
            R"({"blocks":[],"sources":[],"errors":[],"empty":[]})");
  // The stop source is destroyed without a request, so its token can never ask for a stop and the
  // search runs in full.
  EXPECT_TRUE(retrieve_context(db_.pool(), {{"kb-ok"}, {}, "the query", 5}, embedder_, reranker_,
                               std::stop_token(std::stop_source().get_token()))
                  .sources.size() == 1);
  // With the stop requested beforehand, the call returns ahead of its first source.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(retrieve_context(db_.pool(), {{"kb-ok"}, {}, "the query", 5}, embedder_, reranker_,
                               stopped.get_token())
                  .sources.empty());
}

TEST_F(RetrievalTest, RerankTakesTheCandidatesAndItsFailureDropsTheSource) {
  // The 30 chunks lie at 0.00, 0.01 up to 0.29, more than the default 20 candidates, so that limit
  // becomes visible.
  std::vector<float> distances;
  for (int i = 0; i < 30; ++i) distances.push_back(0.01f * static_cast<float>(i));
  base("kb-r", ", embedding_provider, rerank_provider", ", 'p::m', 'r::m'");
  chunks("kb", "kb-r", "d", distances);
  // The provider consists of a space and U+3000, an ideographic space, and must count as none. The
  // base's own top-k of 2 takes the place of the requested 5.
  base("kb-blank", ", embedding_provider, rerank_provider, retrieval_top_k",
       ", 'p::m', ' \u3000', 2");
  chunks("kb", "kb-blank", "b", distances);

  // An empty answer keeps the vector order, cut to top-k; 20 candidates went in.
  auto ctx = retrieve({{"kb-r", "kb-blank"}, {}, "the query", 5});
  // The single entry also shows that kb-blank never reached the reranker.
  EXPECT_EQ(reranked, (std::vector<std::size_t>{20}));
  ASSERT_EQ(ctx.sources.size(), 2u);
  EXPECT_EQ(ctx.sources[0].items.size(), 5u);
  EXPECT_EQ(ctx.sources[0].items[0].id, "d_0");
  EXPECT_EQ(ctx.sources[1].items.size(), 2u);

  // Only hit 3 gets a score, so it moves to the front and the other places go to unscored hits in
  // vector order.
  rerank_answer = [](const std::vector<VectorSearchHit>& hits) {
    return Result<std::vector<VectorSearchHit>>(order_reranked_hits(hits, {{3, 0.9f}}, 5));
  };
  ctx = retrieve({{"kb-r"}, {}, "the query", 5});
  ASSERT_EQ(ctx.sources.size(), 1u);
  // The score is still the raw distance, and the rerank score stands beside it. No document row
  // exists for "d", so there is no name.
  EXPECT_EQ(base::json::compact(retrieval_item_to_json(ctx.sources[0].items[0])),
            R"({"content":"d:3","score":0.03,"rerankScore":0.9,"document_id":"d","id":"d_3"})");

  rerank_answer = [](const std::vector<VectorSearchHit>&) {
    return Result<std::vector<VectorSearchHit>>(
        std::unexpected(CoreError::provider("Rerank is not supported by this provider")));
  };
  tarsk::testing::LogCapture logs;
  ctx = retrieve({{"kb-r"}, {}, "the query", 5});
  // The search did find hits, yet neither a source nor a block may remain once the rerank has
  // failed.
  EXPECT_TRUE(ctx.sources.empty());
  EXPECT_TRUE(ctx.context_blocks.empty());
  ASSERT_EQ(ctx.errors.size(), 1u);
  EXPECT_EQ(ctx.errors[0].message,
            "检索失败：重排序失败：Provider error: Rerank is not supported by this provider");
  EXPECT_EQ(logs.starting_with("RAG rerank failed for kb kb-r: "),
            std::vector<std::string>{
                "RAG rerank failed for kb kb-r: Provider error: Rerank is not supported by this "
                "provider"});
}

TEST(RetrievalRules, RerankOrderSkipsOutOfRangeAndRepeatedIndexes) {
  std::vector<VectorSearchHit> hits(3);
  for (int i = 0; i < 3; ++i) hits[i].id = "h" + std::to_string(i);
  // Writes each hit as its id, plus "=score" when it was reranked, so one string shows both the
  // order and which hits were scored.
  auto text = [](const std::vector<VectorSearchHit>& out) {
    std::string s;
    for (const auto& h : out)
      s += h.id + (h.rerank_score ? "=" + base::json::f32_text(*h.rerank_score) : "") + " ";
    return s;
  };
  // Index 7 has the best score but names no hit, and must not use up one of the three places. The
  // second score for hit 2 is ignored.
  EXPECT_EQ(text(order_reranked_hits(hits, {{2, 0.9f}, {0, 0.5f}, {2, 0.8f}, {7, 0.99f}}, 3)),
            "h2=0.9 h0=0.5 h1 ");
  // Equal scores keep the order the service gave them, so h1 wins, and top_k 0 still yields one
  // hit.
  EXPECT_EQ(text(order_reranked_hits(hits, {{1, 0.5f}, {0, 0.5f}}, 0)), "h1=0.5 ");
  // Without scores the first two hits come back unscored.
  EXPECT_EQ(text(order_reranked_hits(hits, {}, 2)), "h0 h1 ");
  EXPECT_TRUE(order_reranked_hits({}, {{0, 1.0f}}, 3).empty());
}

TEST(RetrievalRules, ThresholdSettingsAndErrorTexts) {
  // Each row has a threshold, a distance and whether the hit is kept. At threshold 1.0 only
  // distance 0 passes, as 0.001 already gives 0.999. Distance -3 is raised to 0, while thresholds
  // of 0 and below keep even 99.
  const struct {
    float threshold;
    float distance;
    bool kept;
  } thresholds[] = {
      {0.5f, 0.8f, true},   {0.5f, 1.2f, false},  {0.5f, 1.0f, true}, {1.0f, 0.0f, true},
      {1.0f, 1e-3f, false}, {0.5f, -3.0f, true},  {1.5f, 1.5f, true}, {1.5f, 1.6f, false},
      {0.0f, 99.0f, true},  {-1.0f, 99.0f, true},
  };
  for (const auto& c : thresholds)
    EXPECT_EQ(passes_threshold(c.threshold, c.distance), c.kept)
        << c.threshold << " " << c.distance;

  // With rerank, the candidate setting 500 is cut to 100, while 0 and -4 are raised to the top_k
  // of 5. A top_k of 300 searches 100 candidates with rerank and 300 without, and a provider of
  // only white space counts as without. In the last two rows an own top-k of 0 or -2 gives way to
  // the requested count, where 0 becomes 1.
  const struct {
    std::optional<std::int32_t> top_k;
    std::optional<std::string> rerank;
    std::optional<std::int32_t> candidates;
    std::uint64_t requested;
    std::uint64_t want_top_k;
    std::uint64_t want_candidates;
    bool reranks;
  } settings[] = {
      {std::nullopt, "r::m", std::nullopt, 5, 5, 20, true},
      {std::nullopt, "r::m", 500, 5, 5, 100, true},
      {std::nullopt, "r::m", 0, 5, 5, 5, true},
      {std::nullopt, "r::m", -4, 5, 5, 5, true},
      {300, "r::m", std::nullopt, 5, 300, 100, true},
      {300, std::nullopt, std::nullopt, 5, 300, 300, false},
      {300, "\t ", std::nullopt, 5, 300, 300, false},
      {0, std::nullopt, std::nullopt, 0, 1, 1, false},
      {-2, std::nullopt, std::nullopt, 7, 7, 7, false},
  };
  for (const auto& c : settings) {
    KnowledgeBase kb;
    kb.retrieval_top_k = c.top_k;
    kb.rerank_provider = c.rerank;
    kb.rerank_candidate_k = c.candidates;
    // For a knowledge base 0 means unset, so no row may yield dimensions; the namespace below
    // keeps its 0.
    kb.embedding_dimensions = 0;
    const auto s = knowledge_source_settings(kb, c.requested);
    EXPECT_EQ(s.top_k, c.want_top_k);
    EXPECT_EQ(s.candidate_k, c.want_candidates);
    EXPECT_EQ(s.rerank_provider, c.reranks ? c.rerank : std::nullopt);
    EXPECT_FALSE(s.dimensions);
  }
  MemoryNamespace ns;
  ns.embedding_dimensions = 0;
  EXPECT_EQ(memory_source_settings(ns, 3).dimensions, 0u);

  // U+3000 and U+00A0 are white space only by Unicode rules, so a trim limited to ASCII would
  // leave them in. The third text already has the prefix and only loses its trailing space.
  const struct {
    const char* message;
    const char* text;
  } errors[] = {
      {"", "检索失败"},
      {" \u3000\n", "检索失败"},
      {"检索失败：x ", "检索失败：x"},
      {"\u00a0Not found: KnowledgeBase k", "检索失败：Not found: KnowledgeBase k"},
  };
  for (const auto& c : errors) EXPECT_EQ(retrieval_error_text(c.message), c.text);
}

}  // namespace
}  // namespace tarsk::core
