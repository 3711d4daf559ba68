/*
 * Drives model listing, embeddings and the key check against a fake HTTP server inside the test
 * process and compares whole outcomes, error texts included. Each test builds a ScriptedService
 * from a map of scenario names to canned answers, then asks it for a request context whose base
 * URL carries a scenario name. The client's request brings that name back in its path, and the
 * service picks the answer by it. The server also records what it received, so the tests can check
 * targets, headers, bodies and the number of requests. Body parsing is tested on its own first,
 * without a server.
 */
#include "providers/openai_compat/models.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using testing::FakeConnection;
using testing::FakeHttpServer;

// Folds both outcomes into one string, so a single table can hold successes and failures. Ids are
// joined as they are, which keeps their spaces, order and repeats visible: "[ spaced ,a,a]".
std::string list_outcome(std::string_view body) {
  auto ids = parse_model_list_body(body);
  if (!ids) return ids.error().display();
  return fmt::format("[{}]", fmt::join(*ids, ","));
}

// Besides the shapes, the table fixes the strictness of the reading: one entry without a text id,
// an id key written twice, or text after the closing brace refuses the whole body, and no partial
// list comes back. An empty list is a success, not an unsupported format.
TEST(OpenAiModelList, AcceptsThreeShapes) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The x's fill offsets 0 to 198 and the two-byte character takes 199 and 200. A plain cut after
  // 200 bytes would split it, so the expected quote ends after 199 bytes. In the last case the
  // character takes offsets 198 and 199, fits exactly, and only "zz" is dropped.
  const std::string long_text = std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y');
  const Case cases[] = {
      {R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"b","owned_by":"me"}]})",
       "[a,b]"},
      {R"({"data":{"data":[{"id":"a"}]}})", "[a]"},
      {R"([{"id":"a"}])", "[a]"},
      {R"([])", "[]"},
      {R"({"data":[]})", "[]"},
      {R"( {"data":[{"id":" spaced "},{"id":"a"},{"id":"a"}]} )", "[ spaced ,a,a]"},
      {R"({"data":[["positional"]]})", "[positional]"},
      {R"({"object":"list"})",
       R"(Provider error: Unsupported models response format (body: {"object":"list"}))"},
      {R"({"data":[{"id":"a"},{"name":"b"}]})",
       R"(Provider error: Unsupported models response format (body: {"data":[{"id":"a"},{"name":"b"}]}))"},
      {R"({"data":[{"id":5}]})",
       R"(Provider error: Unsupported models response format (body: {"data":[{"id":5}]}))"},
      {R"({"data":[{"id":"a","id":"b"}]})",
       R"(Provider error: Unsupported models response format (body: {"data":[{"id":"a","id":"b"}]}))"},
      {R"({"data":[]} {})",
       R"(Provider error: Unsupported models response format (body: {"data":[]} {}))"},
      // 300 bytes, a two-byte character across offset 200: quoted up to the
      // last whole character within the first 200 bytes.
      {long_text,
       "Provider error: Unsupported models response format (body: " + std::string(199, 'x') + ")"},
      {std::string(198, 'x') + "\xC3\xA9" + "zz",
       "Provider error: Unsupported models response format (body: " + std::string(198, 'x') +
           "\xC3\xA9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_outcome(c.body), c.expected) << c.body;
}

// The defaults describe a successful JSON answer, so a scenario names a content type only when it
// differs.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Answers every request by its path: "/s/{scenario}/…".
class ScriptedService {
 public:
  // The handler captures this, so the service has to stay at one address for as long as the server
  // may call it.
  explicit ScriptedService(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        server_([this](FakeConnection& connection) { serve(connection); }) {}

  FakeHttpServer& server() { return server_; }

  // The scenario travels in the base URL, so the code under test needs no knowledge of it. The
  // suffix lets a test give the base a trailing slash. The key and custom header are fixed because
  // the tests look for exactly these values in the recorded requests.
  ProviderRequestContext context(std::string_view scenario, std::string_view suffix = "/v1") {
    ProviderRequestContext ctx;
    ctx.api_key = "sk-test";
    ctx.provider_id = "prov-1";
    ctx.base_url = server_.url(fmt::format("/s/{}{}", scenario, suffix));
    ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
    return ctx;
  }

  // The slash after the scenario belongs to the prefix; without it, a scenario whose name begins
  // with another's name would be counted for both.
  std::size_t requests_for(std::string_view scenario) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with(fmt::format("/s/{}/", scenario))) ++count;
    }
    return count;
  }

 private:
  // Answers requests on one connection until no more can be read, so a client may reuse the
  // connection for its next request.
  void serve(FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      const std::string& target = request->target;
      // The search starts at 3, just past "/s/". For "/s/ok/v1/models" the next slash is at 5, so
      // two characters are taken and the scenario is "ok". With no further slash the rest of the
      // target is the name.
      const auto end = target.find('/', 3);
      const std::string scenario = target.substr(3, end == std::string::npos ? end : end - 3);
      const auto found = answers_.find(scenario);
      // A scenario missing from the map gets a status that no scripted answer uses and a body with
      // its name, so a misspelt name shows up in the compared text.
      if (found == answers_.end()) {
        connection.respond(599, "no scenario " + scenario);
        continue;
      }
      connection.respond(found->second.status, found->second.body,
                         {{"Content-Type", found->second.content_type}});
    }
  }

  // Declared before server_, so the map is built before the server that reads it and destroyed
  // after it. Swapping the two members would let the handler reach a map that does not exist.
  std::map<std::string, Answer> answers_;
  FakeHttpServer server_;
};

TEST(OpenAiCompatListModels, ListsIdsAsModelRecords) {
  ScriptedService service({
      {"ok", {200, R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3-small"}]})"}},
      {"denied", {401, R"({"error":{"message":"bad key"}})"}},
      {"odd", {200, R"({"models":["a"]})"}},
  });
  HttpClient client;

  // The base ends in a slash here so that the recorded target below can show how the path is
  // joined.
  auto models = openai_compat_list_models(client, service.context("ok", "/v1/"), OpenAiVendor::Xai);
  ASSERT_TRUE(models.has_value()) << models.error().display();
  ASSERT_EQ(models->size(), 2u);
  const core::Model& chat = (*models)[0];
  EXPECT_EQ(chat.provider_id, "prov-1");
  EXPECT_EQ(chat.model_id, "gpt-4o");
  EXPECT_EQ(chat.name, "gpt-4o");
  EXPECT_TRUE(chat.enabled);
  // The kind comes from the id alone, as the reply carries nothing else: "gpt-4o" is taken for a
  // chat model and "text-embedding-3-small" for an embedding model.
  EXPECT_EQ(chat.model_type, core::ModelType::Chat);
  EXPECT_FALSE(chat.context_window.has_value());
  EXPECT_FALSE(chat.metadata_state.has_value());
  EXPECT_TRUE(chat.aliases.empty());
  EXPECT_EQ((*models)[1].model_type, core::ModelType::Embedding);

  const auto recorded = service.server().requests().at(0);
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.target, "/s/ok/v1/models");  // no double slash
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(recorded.header("X-Team"), "blue");
  EXPECT_EQ(recorded.header("User-Agent"), "Tarsk-linux_x86_64/0.0.1");

  // The label in the error follows the vendor argument, not the context, whose provider id is
  // "prov-1" in every call.
  auto denied = openai_compat_list_models(client, service.context("denied"), OpenAiVendor::Glm);
  EXPECT_EQ(denied.error().display(),
            R"(Provider error: GLM API error 401 Unauthorized: {"error":{"message":"bad key"}})");
  auto odd = openai_compat_list_models(client, service.context("odd"), OpenAiVendor::OpenAi);
  EXPECT_EQ(odd.error().display(),
            R"(Provider error: Unsupported models response format (body: {"models":["a"]}))");

  // Only the base changes, to a port where nothing listens, so the request gets no response at
  // all. The rest of the message depends on the transport's own error text, so just the beginning
  // is compared; rfind with position 0 matches only at the start.
  ProviderRequestContext unreachable = service.context("ok");
  unreachable.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
  auto failed = openai_compat_list_models(client, unreachable, OpenAiVendor::OpenAi);
  EXPECT_EQ(failed.error().display().rfind("Provider error: Request failed: ", 0), 0u);
}

// The reply lists index 1 before index 0, and the vectors are expected in the order written, not
// sorted by index.
TEST(OpenAiCompatEmbed, PostsInputsAndReadsVectorsInOrder) {
  ScriptedService service({
      {"ok",
       {200,
        R"({"object":"list","data":[{"index":1,"embedding":[0.5,1]},{"index":0,"embedding":[2,-1.25]}],)"
        R"("usage":{"prompt_tokens":2}})"}},
      {"empty", {200, R"({"data":[]})"}},
      {"limited", {429, "slow down"}},
      {"garbled", {200, R"({"data":[{"vector":[1]}]})"}},
  });
  HttpClient client;

  auto embedded = openai_compat_embed(client, service.context("ok", "/v1/"),
                                      {"emb-1", {"a", "b"}, 2}, OpenAiVendor::OpenAi);
  ASSERT_TRUE(embedded.has_value()) << embedded.error().display();
  // These numbers have exact binary forms, so comparing floats for equality is sound here.
  EXPECT_EQ(embedded->embeddings, (std::vector<std::vector<float>>{{0.5f, 1.0f}, {2.0f, -1.25f}}));
  EXPECT_EQ(embedded->dimensions, 2u);
  const auto recorded = service.server().requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/s/ok/v1//embeddings");  // the base as it is
  EXPECT_EQ(recorded.body, R"({"model":"emb-1","input":["a","b"],"dimensions":2})");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(recorded.header("X-Team"), "blue");

  auto empty = openai_compat_embed(client, service.context("empty"), {"emb-1", {"a"}, {}},
                                   OpenAiVendor::OpenAi);
  ASSERT_TRUE(empty.has_value());
  // A reply with no vectors is a success with dimension 0, not a parse error.
  EXPECT_EQ(*empty, (EmbedResponse{{}, 0}));
  // With no dimensions asked for, the key is left out of the body instead of being sent as null.
  EXPECT_EQ(service.server().requests().back().body, R"({"model":"emb-1","input":["a"]})");

  auto limited = openai_compat_embed(client, service.context("limited"), {"m", {"a"}, {}},
                                     OpenAiVendor::SiliconFlow);
  EXPECT_EQ(limited.error().display(),
            "Provider error: SiliconFlow API embed error 429 Too Many Requests: slow down");
  // The entry has a vector under another key. One such entry fails the whole reply.
  auto garbled = openai_compat_embed(client, service.context("garbled"), {"m", {"a"}, {}},
                                     OpenAiVendor::OpenAi);
  EXPECT_EQ(garbled.error().display(),
            "Provider error: Embed parse error: missing field `embedding`");

  ProviderRequestContext unreachable = service.context("ok");
  unreachable.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
  auto failed = openai_compat_embed(client, unreachable, {"m", {"a"}, {}}, OpenAiVendor::OpenAi);
  EXPECT_EQ(failed.error().display().rfind("Provider error: Embed request failed: ", 0), 0u);
}

TEST(OpenAiCompatValidateKey, AnswersOnlyWhatTheServiceProves) {
  // The scenarios cover both sides of each decision. "html-untyped" is a page sent as text/plain
  // with leading spaces, so only its body can reveal it as HTML. "text-200" is a success that
  // still proves nothing, because "OK" is not JSON.
  ScriptedService service({
      {"listed", {200, R"({"data":[{"id":"m"}]})"}},
      {"json-other-shape", {200, R"({"object":"list","models":[]})"}},
      {"unauthorized", {401, R"({"error":"invalid key"})"}},
      {"forbidden", {403, "forbidden"}},
      {"not-found", {404, R"({"error":"no such route"})"}},
      {
          "bad-request",
          {400, "unsupported"},
      },
      {"html-200", {200, "<!DOCTYPE html><html><body>Welcome</body></html>", "text/html"}},
      {"html-404", {404, "<html>Not Found</html>", "text/html; charset=utf-8"}},
      {"html-untyped", {404, "  <html>Not Found</html>", "text/plain"}},
      {"text-200", {200, "OK", "text/plain"}},
      {"rate-limited", {429, "slow down"}},
      {"timeout", {408, "request timeout"}},
      {"server-error", {500, "boom"}},
      {"unavailable", {503, "maintenance"}},
      {"redirect", {301, ""}},
  });
  HttpClient client;
  // The request count tells which path was taken: 1 when the listing settled the question, 2 when
  // the direct probe followed it.
  struct Case {
    const char* scenario;
    std::string expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {"listed", "true", 1},
      {"json-other-shape", "true", 2},
      {"unauthorized", "false", 2},
      {"forbidden", "false", 2},
      {"not-found", "true", 2},
      {"bad-request", "true", 2},
      {"html-200",
       "Provider error: Unsupported models response format (body: <!DOCTYPE "
       "html><html><body>Welcome</body></html>)",
       2},
      {"html-404", "Provider error: DeepSeek API error 404 Not Found: <html>Not Found</html>", 2},
      {"html-untyped", "Provider error: DeepSeek API error 404 Not Found:   <html>Not Found</html>",
       2},
      {"text-200", "Provider error: Unsupported models response format (body: OK)", 2},
      {"rate-limited", "Provider error: DeepSeek API error 429 Too Many Requests: slow down", 2},
      {"timeout", "Provider error: DeepSeek API error 408 Request Timeout: request timeout", 2},
      {"server-error", "Provider error: DeepSeek API error 500 Internal Server Error: boom", 2},
      {"unavailable", "Provider error: DeepSeek API error 503 Service Unavailable: maintenance", 2},
      {"redirect", "Provider error: DeepSeek API error 301 Moved Permanently: ", 2},
  };
  for (const auto& c : cases) {
    auto answer =
        openai_compat_validate_key(client, service.context(c.scenario), OpenAiVendor::DeepSeek);
    // A refused key is a value, "false", while an undecided check is an error; the string keeps
    // the two apart.
    const std::string got = answer ? (*answer ? "true" : "false") : answer.error().display();
    EXPECT_EQ(got, c.expected) << c.scenario;
    EXPECT_EQ(service.requests_for(c.scenario), c.requests) << c.scenario;
  }

  ProviderRequestContext unreachable = service.context("listed");
  unreachable.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
  auto failed = openai_compat_validate_key(client, unreachable, OpenAiVendor::OpenAi);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display().rfind("Provider error: Request failed: ", 0), 0u);

  // Custom has no built-in base to fall back on, so without a base_url the check ends in a
  // validation error instead of a verdict on the key.
  ProviderRequestContext no_base = service.context("listed");
  no_base.base_url.reset();
  auto refused = openai_compat_validate_key(client, no_base, OpenAiVendor::Custom);
  EXPECT_EQ(refused.error().display(), "Validation error: Base URL is required");
}

}  // namespace
}  // namespace tarsk::providers
