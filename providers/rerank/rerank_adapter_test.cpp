/*
 * Runs RerankOnlyAdapter against a local fake HTTP server and checks both sides of the exchange:
 * the request the server recorded, and the result or error text the caller gets. An exchange
 * starts a server with replying(), points a context at it with context_for() and makes one call;
 * requests() is read after that, since there is nothing to look at before the call. Where a failed
 * connection or no traffic is expected, the context names an unused port and no server is started.
 */
#include "providers/rerank/rerank_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;

// Answers every request with `status` and `body`.
FakeHttpServer replying(int status, std::string body) {
  // The lambda holds its own copies of status and body, since the server goes on answering after
  // this function's parameters are gone. The loop serves further requests on the same connection
  // until read_request() gives no more.
  return FakeHttpServer([status, body](FakeConnection& c) {
    while (c.read_request()) c.respond(status, body, {{"Content-Type", "application/json"}});
  });
}

// The context takes only the server's URL, so the server must stay alive until the call under test
// has returned.
ProviderRequestContext context_for(const FakeHttpServer& server, std::string_view path = "/v1") {
  ProviderRequestContext ctx;
  ctx.api_key = "rk-test";
  ctx.provider_id = "rp";
  ctx.base_url = server.url(path);
  return ctx;
}

const RerankRequest kRequest{.model = "m", .query = "q", .documents = {"a", "b"}, .top_n = 2};

// Bodies are compared as exact text, so the order of keys counts as well as their names and
// values. The limit travels as top_n for Jina and Cohere but as top_k for Voyage. The last case
// shows that an empty document list and a limit of 0 are sent as given, neither refused nor left
// out.
TEST(RerankAdapterTest, BodiesPerVendor) {
  const struct {
    const RerankVendor& vendor;
    RerankRequest request;
    std::string_view body;
  } cases[] = {
      {jina_vendor(), kRequest,
       R"({"model":"m","query":"q","documents":["a","b"],"top_n":2,"return_documents":false})"},
      {cohere_vendor(), kRequest, R"({"model":"m","query":"q","documents":["a","b"],"top_n":2})"},
      {voyage_vendor(), kRequest,
       R"({"model":"m","query":"q","documents":["a","b"],"top_k":2,"truncation":true})"},
      {cohere_vendor(), RerankRequest{.model = "m", .query = "q", .documents = {}, .top_n = 0},
       R"({"model":"m","query":"q","documents":[],"top_n":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor.word);
    // An empty result list is a valid reply, so the same answer serves every vendor and the cases
    // differ only in what is sent.
    FakeHttpServer server = replying(200, R"({"results":[]})");
    RerankOnlyAdapter adapter(c.vendor);
    ProviderRequestContext ctx = context_for(server, "/x/");
    ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
    auto result = adapter.rerank(ctx, c.request);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->results.empty());
    const auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, "/x//rerank");  // the base as given, then "/rerank"
    EXPECT_EQ(recorded.body, c.body);
    EXPECT_EQ(recorded.header("Authorization"), "Bearer rk-test");
    EXPECT_EQ(recorded.header("Content-Type"), "application/json");
    EXPECT_EQ(recorded.header("X-Team"), "blue");
  }
}

// An empty `error` marks a case that must succeed; otherwise it is how the error text must begin.
// kRequest has two documents, so index 5 in the first case points past them and still comes
// through, while the extra keys id, document and usage are skipped.
TEST(RerankAdapterTest, RepliesAndFailures) {
  const struct {
    std::string_view name;
    int status;
    std::string reply;
    std::vector<RerankResult> results;
    std::string_view error;
  } cases[] = {
      {"reply order kept, index not checked",
       200,
       R"({"id":"x","results":[{"index":1,"relevance_score":0.9,"document":{"text":"b"}},)"
       R"({"index":0,"relevance_score":0.2},{"index":5,"relevance_score":0.1}],"usage":{}})",
       {{1, 0.9}, {0, 0.2}, {5, 0.1}},
       ""},
      {"status", 404, "nope", {}, "Provider error: Voyage rerank API error 404 Not Found: nope"},
      {"no results",
       200,
       R"({"data":[]})",
       {},
       "Provider error: Voyage rerank parse error: missing field `results`"},
      {"repeated key",
       200,
       R"({"results":[{"index":0,"index":1,"relevance_score":1}]})",
       {},
       "Provider error: Voyage rerank parse error: duplicate field `index`"},
      {"wrong type",
       200,
       R"({"results":[7]})",
       {},
       "Provider error: Voyage rerank parse error: invalid type: integer `7`, expected struct "
       "NativeRerankResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server = replying(c.status, c.reply);
    auto result = RerankOnlyAdapter(voyage_vendor()).rerank(context_for(server), kRequest);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      // The sizes must agree before the loop, which indexes both lists with the same i.
      ASSERT_EQ(result->results.size(), c.results.size());
      for (std::size_t i = 0; i < c.results.size(); ++i) {
        EXPECT_EQ(result->results[i].index, c.results[i].index);
        EXPECT_FLOAT_EQ(result->results[i].relevance_score, c.results[i].relevance_score);
      }
    } else {
      ASSERT_FALSE(result);
      // Only the beginning is compared, so a parse error may carry further detail after the
      // expected words.
      EXPECT_THAT(result.error().display(), ::testing::StartsWith(std::string(c.error)));
    }
  }

  // Nothing listens on this port, so the call fails before there is a status or a body. The text
  // after the prefix is left open because it describes the transport's own error.
  ProviderRequestContext unreachable;
  unreachable.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  auto result = RerankOnlyAdapter(jina_vendor()).rerank(unreachable, kRequest);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().display(),
              ::testing::StartsWith("Provider error: Jina rerank request failed: "));
}

// The key check is a very small rerank call: a successful reply gives true, and a refused key
// comes back as that call's error, not as false.
TEST(RerankAdapterTest, KeyCheckSendsOneTestDocument) {
  FakeHttpServer server = replying(200, R"({"results":[{"index":0,"relevance_score":0.5}]})");
  auto valid = RerankOnlyAdapter(cohere_vendor()).validate_key(context_for(server, "/v2"));
  ASSERT_TRUE(valid) << valid.error().display();
  EXPECT_TRUE(*valid);
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.target, "/v2/rerank");
  EXPECT_EQ(recorded.body,
            R"({"model":"rerank-v4.0-fast","query":"test","documents":["test"],"top_n":1})");

  FakeHttpServer refusing = replying(401, R"({"message":"invalid api token"})");
  auto invalid = RerankOnlyAdapter(jina_vendor()).validate_key(context_for(refusing));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(
      invalid.error().display(),
      R"(Provider error: Jina rerank API error 401 Unauthorized: {"message":"invalid api token"})");
  EXPECT_THAT(refusing.requests().at(0).body,
              ::testing::HasSubstr(R"("model":"jina-reranker-v3")"));
}

// The base URL leads to an unused port, so a listing that needed the network would fail here.
TEST(RerankAdapterTest, FixedModelsAndRefusalsWithoutTraffic) {
  ProviderRequestContext ctx;
  ctx.provider_id = "voy";
  ctx.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port());
  RerankOnlyAdapter voyage(voyage_vendor());
  auto models = voyage.list_models(ctx);
  ASSERT_TRUE(models);
  std::vector<std::string> ids;
  for (const core::Model& model : *models) {
    ids.push_back(model.model_id);
    EXPECT_EQ(model.name, model.model_id);
    EXPECT_EQ(model.provider_id, "voy");
    EXPECT_EQ(model.model_type, core::ModelType::Rerank);
    EXPECT_TRUE(model.enabled);
    EXPECT_TRUE(model.capabilities.empty());
  }
  // The comparison covers the order of the models too, not just which ones are listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"rerank-2.5", "rerank-2.5-lite", "rerank-2",
                                           "rerank-2-lite"}));

  const std::string refusal = "Provider error: Cohere provider only supports rerank in Tarsk";
  RerankOnlyAdapter cohere(cohere_vendor());
  EXPECT_EQ(cohere.chat(ctx, {}).error().display(), refusal);
  EXPECT_EQ(cohere.embed(ctx, {}).error().display(), refusal);
  // chat_stream() returns a stream, not a result, so the refusal arrives as its first item and the
  // following next() reports the end.
  ChunkStream stream = cohere.chat_stream(ctx, {});
  auto first = stream.next();
  ASSERT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  EXPECT_EQ(first.item->error().display(), refusal);
  EXPECT_EQ(stream.next().kind, ChunkStream::Next::Kind::End);
}

}  // namespace
}  // namespace tarsk::providers
