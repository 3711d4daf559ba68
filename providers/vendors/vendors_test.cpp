/*
 * Runs the vendor adapters against an HTTP server inside the test process and compares what they
 * send, return and log with exact strings. A test gives RoutedServer a map from request target to
 * reply, takes a context pointing at that server, calls an adapter and then reads the recorded
 * requests back. Tests that care about warnings create a log capture before the call, since a
 * failed image discovery shows up only there and not in the result. Failures with no reply use an
 * unused local port or an unusable proxy instead of a route.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "providers/openai_responses/adapter.hpp"
#include "providers/registry.hpp"
#include "providers/vendors/deepseek.hpp"
#include "providers/vendors/glm.hpp"
#include "providers/vendors/openai.hpp"
#include "providers/vendors/siliconflow.hpp"
#include "providers/vendors/xai.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::StartsWith;

// Both fields can be given in braces, so a route reads as {status, body}.
struct Reply {
  int status = 200;
  std::string body;
};

// A server that answers by request target; unknown targets get 404.
class RoutedServer {
 public:
  // The handler captures this and looks into routes_ while serving, so the object has to stay
  // where it was built for as long as the server runs.
  explicit RoutedServer(std::map<std::string, Reply> routes)
      : routes_(std::move(routes)), server_([this](FakeConnection& c) {
          // One connection may carry several requests; the loop ends once read_request yields
          // nothing.
          while (auto request = c.read_request()) {
            // The lookup uses the whole target, query included, so "/v1/models" and
            // "/v1/models?type=image" are two separate routes.
            auto it = routes_.find(request->target);
            if (it == routes_.end()) {
              c.respond(404, "no route");
            } else {
              c.respond(it->second.status, it->second.body, {{"Content-Type", "application/json"}});
            }
          }
        }) {}

  // The base path is a parameter so that a test can add trailing slashes, as in "/v1//", and check
  // that the adapter copes with them.
  ProviderRequestContext context(std::string_view base_path = "/v1") const {
    ProviderRequestContext ctx;
    ctx.api_key = "sk-test";
    ctx.provider_id = "prov";
    std::string base = server_.url();
    // Drops the last character of the server's URL, because base_path brings its own leading
    // slash.
    base.pop_back();
    ctx.base_url = base + std::string(base_path);
    return ctx;
  }
  // Targets in the order the server recorded them, which lets a test check both which calls were
  // made and their sequence.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }
  const FakeHttpServer& server() const { return server_; }

 private:
  // Declared before server_, so it is built first and destroyed last; the handler never sees a
  // routes_ that is not alive.
  std::map<std::string, Reply> routes_;
  FakeHttpServer server_;
};

// The warnings of a capture, each as "<target> <message>".
std::vector<std::string> warnings(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.level == base::log::Level::Warn) out.push_back(line.target + " " + line.message);
  return out;
}

// Keeps order and duplicates, so a comparison with ElementsAre also checks where merged models
// land.
std::vector<std::string> ids_of(const std::vector<core::Model>& models) {
  std::vector<std::string> ids;
  for (const auto& model : models) ids.push_back(model.model_id);
  return ids;
}

// The single "Hi" message reappears word for word in the bodies expected by
// RequestVariantsAndPathOverride; change both together.
core::ChatRequest chat_request(std::string model) {
  core::ChatRequest request;
  request.model = std::move(model);
  core::ChatMessage message;
  message.role = "user";
  message.content = std::string("Hi");
  request.messages.push_back(std::move(message));
  return request;
}

// Both entries start out as plain listing results. "grok-2-image" is there so that a discovery
// reply can name a model that is already listed.
constexpr std::string_view kChatList = R"({"data":[{"id":"grok-4"},{"id":"grok-2-image"}]})";

// ---- xAI ----

TEST(XaiAdapterTest, DiscoveredImageModelsJoinTheListing) {
  // The reply yields five names: img-a, img-a-latest, grok-2-image, img-b and img-a again.
  // grok-2-image is already listed and the second img-a is a repeat, so three entries are appended
  // to the two listed ones. The unknown keys "extra" and "object" must not make the reply invalid.
  RoutedServer server({
      {"/v1/models", {200, std::string(kChatList)}},
      {"/v1/image-generation-models",
       {200, R"({"data":[{"id":"img-a","aliases":["img-a-latest","grok-2-image"]}],)"
             R"("models":[{"id":"img-b","extra":1},{"id":"img-a"}],"object":"list"})"}},
  });
  testing::LogCapture log;
  XaiAdapter adapter;
  // Two trailing slashes, to show that the listing and the discovery both strip them all; the
  // targets checked at the end have none.
  ProviderRequestContext ctx = server.context("/v1//");
  auto models = adapter.list_models(ctx);
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_THAT(ids_of(*models),
              ElementsAre("grok-4", "grok-2-image", "img-a", "img-a-latest", "img-b"));
  // The listed chat model named by an alias became an image model.
  EXPECT_EQ((*models)[1].model_type, core::ModelType::Image);
  EXPECT_TRUE((*models)[1].capabilities.empty());
  // A listed model that is turned into an image model has no group, unlike the appended ones,
  // which carry "grok-imagine".
  EXPECT_FALSE((*models)[1].group_name);
  EXPECT_EQ((*models)[0].model_type, core::ModelType::Chat);

  // The whole record is compared, so a field that the discovery sets beyond these six also fails
  // the test.
  core::Model expected;
  expected.provider_id = "prov";
  expected.model_id = "img-a-latest";
  expected.name = "img-a-latest";
  expected.group_name = "grok-imagine";
  expected.model_type = core::ModelType::Image;
  expected.enabled = true;
  EXPECT_EQ((*models)[3], expected);
  EXPECT_TRUE(warnings(log).empty());
  // The shared listing goes first and the discovery second, which is why the header check below
  // reads request 1.
  EXPECT_THAT(server.targets(), ElementsAre("/v1/models", "/v1/image-generation-models"));
  EXPECT_EQ(server.server().requests()[1].header("Authorization"), "Bearer sk-test");
}

TEST(XaiAdapterTest, ReplyForms) {
  // Replies that count as valid: a bare list, an object without either list, an empty list, and a
  // null "data" beside a filled "models". The last one also ends in a space, which the parser must
  // accept.
  const struct {
    std::string_view body;
    std::vector<std::string> added;
  } cases[] = {
      {R"([{"id":"img-a"}])", {"img-a"}},
      {R"({})", {}},
      {R"({"data":[]})", {}},
      {R"({"data":null,"models":[{"id":"m"}]} )", {"m"}},
  };
  for (const auto& c : cases) {
    RoutedServer server({{"/v1/models", {200, std::string(kChatList)}},
                         {"/v1/image-generation-models", {200, std::string(c.body)}}});
    testing::LogCapture log;
    auto models = XaiAdapter().list_models(server.context());
    ASSERT_TRUE(models) << c.body;
    // Discovered ids follow the two listed ones, and an empty "added" leaves the listing as it
    // was.
    std::vector<std::string> expected = {"grok-4", "grok-2-image"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(ids_of(*models), expected) << c.body;
    EXPECT_TRUE(warnings(log).empty()) << c.body;
  }
}

TEST(XaiAdapterTest, DiscoveryFailuresAreLoggedNotReturned) {
  // 199 ASCII bytes, then "é" (2 bytes) straddling the 200-byte limit.
  const std::string long_text = std::string(199, 'x') + "\xc3\xa9" + "tail";
  // The message names the failure twice because list_models puts its own prefix before the error's
  // display text, which itself begins with "Provider error: ". An invalid reply is quoted, cut to
  // whole characters: the two bytes of "é" would end at byte 201, so only the 199 x's remain. An
  // entry without an id and a repeated "data" key both make the reply invalid.
  const struct {
    Reply reply;
    std::string warning;
  } cases[] = {
      {{401, R"({"error":"no"})"},
       R"(xAI image model discovery failed: Provider error: xAI image model discovery failed (401 Unauthorized): {"error":"no"})"},
      {{200, long_text},
       "xAI image model discovery failed: Provider error: xAI image model discovery response was "
       "invalid: " +
           std::string(199, 'x')},
      {{200, R"({"data":[{"name":"no id"}]})"},
       R"(xAI image model discovery failed: Provider error: xAI image model discovery response was invalid: {"data":[{"name":"no id"}]})"},
      {{200, R"({"data":[],"data":[]})"},
       R"(xAI image model discovery failed: Provider error: xAI image model discovery response was invalid: {"data":[],"data":[]})"},
  };
  for (const auto& c : cases) {
    RoutedServer server(
        {{"/v1/models", {200, std::string(kChatList)}}, {"/v1/image-generation-models", c.reply}});
    testing::LogCapture log;
    auto models = XaiAdapter().list_models(server.context());
    ASSERT_TRUE(models);
    EXPECT_THAT(ids_of(*models), ElementsAre("grok-4", "grok-2-image"));
    // Exactly one warning per failure, under the xAI log target.
    EXPECT_THAT(warnings(log), ElementsAre("tarsk_providers::xai " + c.warning));
  }

  // A discovery host that cannot be reached.
  RoutedServer server({{"/v1/models", {200, std::string(kChatList)}}});
  testing::LogCapture log;
  ProviderRequestContext ctx = server.context();
  // The proxy points at a port where nothing listens, so the request fails before any HTTP status
  // exists. The discovery is called directly here because list_models would turn the error into a
  // log line.
  ctx.proxy_config = core::ProviderProxyConfig{"http", "127.0.0.1", testing::unused_port()};
  auto direct = discover_xai_image_models(ctx);
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().message(), StartsWith("xAI image model discovery failed: "));
}

// A failed shared listing is returned as the error, and the discovery is not attempted: its route
// would have answered, yet only "/v1/models" is recorded.
TEST(XaiAdapterTest, FailingChatListingFailsTheCall) {
  RoutedServer server({{"/v1/models", {500, "down"}},
                       {"/v1/image-generation-models", {200, R"([{"id":"img-a"}])"}}});
  auto models = XaiAdapter().list_models(server.context());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(), "xAI API error 500 Internal Server Error: down");
  EXPECT_THAT(server.targets(), ElementsAre("/v1/models"));
}

// ---- SiliconFlow ----

TEST(SiliconFlowAdapterTest, RerankSendsEveryDocumentAndKeepsTheReply) {
  // The results are unsorted and number three although top_n is 2, so any sorting or cutting in
  // the adapter would show. One entry has a null "document" and the others have none; both forms
  // must read.
  RoutedServer server(
      {{"/v1/rerank",
        {200, R"({"id":"r","results":[{"index":2,"relevance_score":0.2,"document":null},)"
              R"({"index":0,"relevance_score":0.9},{"index":1,"relevance_score":0.5}]})"}}});
  SiliconFlowAdapter adapter;
  auto reply = adapter.rerank(server.context(),
                              RerankRequest{"BAAI/bge-reranker-v2-m3", "q", {"a", "b", "c"}, 2});
  ASSERT_TRUE(reply) << reply.error().display();
  // Order 2, 0, 1 is the order of the reply, not of the scores.
  EXPECT_EQ(reply->results, (std::vector<RerankResult>{{2, 0.2}, {0, 0.9}, {1, 0.5}}));
  const auto recorded = server.server().requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  // Compared as text, so the order of the keys counts as well. All three documents are sent, with
  // top_n passed on as given.
  EXPECT_EQ(
      recorded.body,
      R"({"model":"BAAI/bge-reranker-v2-m3","query":"q","documents":["a","b","c"],"top_n":2,"return_documents":false})");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
}

TEST(SiliconFlowAdapterTest, RerankReplies) {
  // An empty "results" list is a valid answer, but a missing one is an error, even when a "data"
  // list stands in the reply. A status error quotes the body, while a parse error gives the
  // parser's own text.
  const struct {
    Reply reply;
    std::string result;  // "n results" or the error message
  } cases[] = {
      {{200, R"({"results":[]})"}, "0 results"},
      {{200, R"({"data":[]})"}, "SiliconFlow rerank parse error: missing field `results`"},
      {{200, "not json"},
       "SiliconFlow rerank parse error: parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {{400, R"({"message":"bad model"})"},
       R"(SiliconFlow rerank API error 400 Bad Request: {"message":"bad model"})"},
  };
  for (const auto& c : cases) {
    RoutedServer server({{"/v1/rerank", c.reply}});
    auto reply = SiliconFlowAdapter().rerank(server.context(), RerankRequest{"m", "q", {"a"}, 1});
    // Folds success and failure into one string so that a single comparison covers both kinds of
    // case.
    const std::string result =
        reply ? std::to_string(reply->results.size()) + " results" : reply.error().message();
    EXPECT_EQ(result, c.result);
  }

  // Nothing listens on this port, so the call fails without a reply and gets the "request failed"
  // wording rather than a status or parse message.
  ProviderRequestContext ctx;
  ctx.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  auto refused = SiliconFlowAdapter().rerank(ctx, RerankRequest{"m", "q", {"a"}, 1});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("SiliconFlow rerank request failed: "));
}

TEST(SiliconFlowAdapterTest, ImageModelsJoinTheListing) {
  // Kolors is in both replies and must be changed in place, keeping its position. FLUX.1-dev is
  // only in the image reply, twice, and must be appended once.
  RoutedServer server({
      {"/v1/models", {200, R"({"data":[{"id":"Qwen/Qwen3-8B"},{"id":"Kwai-Kolors/Kolors"}]})"}},
      {"/v1/models?type=image",
       {200,
        R"({"object":"list","data":[{"id":"Kwai-Kolors/Kolors"},{"id":"black-forest-labs/FLUX.1-dev"},)"
        R"({"id":"black-forest-labs/FLUX.1-dev"}]})"}},
  });
  testing::LogCapture log;
  // The trailing slash of "/v1/" must go, or the targets would hold "//" and match no route.
  auto models = SiliconFlowAdapter().list_models(server.context("/v1/"));
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_THAT(ids_of(*models),
              ElementsAre("Qwen/Qwen3-8B", "Kwai-Kolors/Kolors", "black-forest-labs/FLUX.1-dev"));
  EXPECT_EQ((*models)[1].model_type, core::ModelType::Image);
  EXPECT_TRUE((*models)[1].capabilities.empty());
  // An appended SiliconFlow image model gets the group "image".
  EXPECT_EQ((*models)[2].group_name, "image");
  EXPECT_EQ((*models)[2].model_type, core::ModelType::Image);
  EXPECT_TRUE(warnings(log).empty());
}

TEST(SiliconFlowAdapterTest, DiscoveryFailuresAreLoggedNotReturned) {
  // An empty warning marks a reply that is valid but brings no models, which must stay silent. For
  // an invalid reply the warning carries the reader's message, here the missing field, and not a
  // quote of the body as with xAI.
  const struct {
    Reply reply;
    std::string warning;
  } cases[] = {
      {{200, R"({"data":[]})"}, ""},
      {{200, R"({})"}, ""},
      {{403, "forbidden"},
       "tarsk_providers::siliconflow SiliconFlow image model discovery failed: Provider error: "
       "SiliconFlow image model discovery failed (403 Forbidden): forbidden"},
      {{200, R"({"data":[{"name":"x"}]})"},
       "tarsk_providers::siliconflow SiliconFlow image model discovery failed: Provider error: "
       "SiliconFlow image model discovery response was invalid: missing field `id`"},
  };
  for (const auto& c : cases) {
    RoutedServer server({{"/v1/models", {200, R"({"data":[{"id":"Qwen/Qwen3-8B"}]})"}},
                         {"/v1/models?type=image", c.reply}});
    testing::LogCapture log;
    auto models = SiliconFlowAdapter().list_models(server.context());
    ASSERT_TRUE(models);
    EXPECT_THAT(ids_of(*models), ElementsAre("Qwen/Qwen3-8B"));
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings(log).empty());
    } else {
      // The listing above still succeeds, so this one line is the sole trace of the failed
      // discovery.
      EXPECT_THAT(warnings(log), ElementsAre(c.warning));
    }
  }
}

// ---- The profiles: GLM, DeepSeek, OpenAI and custom ----

TEST(OpenAiStyleVendorsTest, ErrorRepliesCarryTheVendorLabel) {
  // One 401 route serves all six adapters; only the label in front of the error text may differ.
  // OpenAI and custom share the same label.
  RoutedServer server({{"/v1/chat/completions", {401, R"({"error":"bad key"})"}}});
  const struct {
    std::unique_ptr<ProviderAdapter> adapter;
    std::string_view label;
  } cases[] = {
      {std::make_unique<GlmAdapter>(), "GLM API"},
      {std::make_unique<DeepSeekAdapter>(), "DeepSeek API"},
      {std::make_unique<OpenAiAdapter>(), "OpenAI API"},
      {std::make_unique<CustomOpenAiAdapter>(), "OpenAI API"},
      {std::make_unique<XaiAdapter>(), "xAI API"},
      {std::make_unique<SiliconFlowAdapter>(), "SiliconFlow API"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        std::string(c.label) + R"( error 401 Unauthorized: {"error":"bad key"})";
    EXPECT_EQ(c.adapter->chat(server.context(), chat_request("m")).error().message(), expected);
    // chat_stream reports the failure through the stream: its first item holds an error with the
    // same text that chat returns.
    ChunkStream stream = c.adapter->chat_stream(server.context(), chat_request("m"));
    auto item = stream.next(StreamClock::now() + 10s);
    ASSERT_EQ(item.kind, ChunkStream::Next::Kind::Item);
    // Makes sure the item is an error before the next line reads it.
    ASSERT_FALSE(*item.item);
    EXPECT_EQ(item.item->error().message(), expected);
  }
}

TEST(OpenAiStyleVendorsTest, RequestVariantsAndPathOverride) {
  // The 400 reply makes each call fail, which is fine here because only the recorded request is
  // examined.
  RoutedServer server({{"/v1/chat", {400, "x"}}});
  core::ChatRequest request = chat_request("model-x");
  // The same level comes out differently per vendor: GLM only switches thinking on, DeepSeek sends
  // "max", custom passes "xhigh" through and xAI leaves it out for "model-x". The temperature of
  // 0.5 appears only in the xAI body, the one without reasoning fields.
  request.thinking_level = "xhigh";
  request.temperature = 0.5;
  const struct {
    std::unique_ptr<ProviderAdapter> adapter;
    std::string_view body;
  } cases[] = {
      {std::make_unique<GlmAdapter>(),
       R"({"model":"model-x","messages":[{"role":"user","content":"Hi"}],"stream":false,)"
       R"("thinking":{"type":"enabled","clear_thinking":true}})"},
      {std::make_unique<DeepSeekAdapter>(),
       R"({"model":"model-x","messages":[{"role":"user","content":"Hi"}],"stream":false,)"
       R"("reasoning_effort":"max","thinking":{"type":"enabled"}})"},
      {std::make_unique<CustomOpenAiAdapter>(),
       R"({"model":"model-x","messages":[{"role":"user","content":"Hi"}],"stream":false,)"
       R"("reasoning_effort":"xhigh"})"},
      {std::make_unique<XaiAdapter>(),
       R"({"model":"model-x","messages":[{"role":"user","content":"Hi"}],"temperature":0.5,"stream":false})"},
  };
  for (const auto& c : cases) {
    ProviderRequestContext ctx = server.context();
    // The override replaces the path after the host rather than extending the base: appended to
    // the "/v1" base it would give "/v1/v1/chat". It also works without a leading slash.
    ctx.api_path = "v1/chat";
    // The server is shared by all cases, so the count is taken before the call. Exactly one more
    // request must follow, which also shows that a 400 is not retried.
    const std::size_t before = server.server().requests().size();
    EXPECT_FALSE(c.adapter->chat(ctx, request));
    ASSERT_EQ(server.server().requests().size(), before + 1);
    const auto recorded = server.server().requests().back();
    EXPECT_EQ(recorded.target, "/v1/chat");
    EXPECT_EQ(recorded.body, c.body);

    // The stream goes to the same URL.
    ChunkStream stream = c.adapter->chat_stream(ctx, request);
    (void)stream.next(StreamClock::now() + 10s);
    // Waiting for the stream's item first ensures that its request has been recorded by now.
    EXPECT_EQ(server.server().requests().back().target, "/v1/chat");
  }
}

TEST(OpenAiStyleVendorsTest, NothingIsSentWhenItCannotBe) {
  // Has no routes on purpose. The connection count at the end of the test must be zero.
  RoutedServer server({});
  // A custom provider without a base URL would otherwise send its key to
  // OpenAI.
  CustomOpenAiAdapter custom;
  // base_url stays unset while a key is present, the combination that must be refused in all four
  // calls below.
  ProviderRequestContext no_base;
  no_base.api_key = "sk-secret";
  EXPECT_EQ(custom.chat(no_base, chat_request("m")).error().display(),
            "Validation error: Base URL is required");
  EXPECT_FALSE(custom.list_models(no_base));
  EXPECT_FALSE(custom.validate_key(no_base));
  // A refused stream is still returned as a stream, with the validation error as its item.
  ChunkStream refused = custom.chat_stream(no_base, chat_request("m"));
  auto item = refused.next(StreamClock::now() + 10s);
  ASSERT_EQ(item.kind, ChunkStream::Next::Kind::Item);
  EXPECT_EQ(item.item->error().display(), "Validation error: Base URL is required");

  // An unusable proxy: the stream's one item is the error.
  ProviderRequestContext bad_proxy = server.context();
  // The space in the host makes the proxy URL invalid, so the failure comes before any connection.
  bad_proxy.proxy_config = core::ProviderProxyConfig{"http", "bad host", 8080};
  ChunkStream stream = GlmAdapter().chat_stream(bad_proxy, chat_request("m"));
  item = stream.next(StreamClock::now() + 10s);
  ASSERT_EQ(item.kind, ChunkStream::Next::Kind::Item);
  EXPECT_THAT(item.item->error().message(), StartsWith("Invalid proxy URL: "));
  // After the error the stream reports its end, so a reader that loops until End terminates.
  EXPECT_EQ(stream.next(StreamClock::now() + 10s).kind, ChunkStream::Next::Kind::End);

  // Rerank is SiliconFlow's alone.
  std::vector<std::unique_ptr<ProviderAdapter>> others;
  others.push_back(std::make_unique<GlmAdapter>());
  others.push_back(std::make_unique<DeepSeekAdapter>());
  others.push_back(std::make_unique<XaiAdapter>());
  others.push_back(std::make_unique<OpenAiAdapter>());
  others.push_back(std::make_unique<CustomOpenAiAdapter>());
  // The context is a working one, so the refusal comes from the adapter and not from a bad
  // address.
  for (const auto& adapter : others) {
    EXPECT_EQ(
        adapter->rerank(server.context(), RerankRequest{"m", "q", {"d"}, 1}).error().message(),
        "Rerank is not supported by this provider");
  }
  // Counts connections rather than requests, so even one opened without sending anything would
  // fail the test.
  EXPECT_EQ(server.server().connection_count(), 0u);
}

// The casts check the concrete type behind each key. A key that gives a null pointer fails too,
// since casting null yields null.
TEST(OpenAiStyleVendorsTest, RegistryServesEachVendorUnderItsKey) {
  ProviderRegistry registry;
  EXPECT_NE(dynamic_cast<const GlmAdapter*>(registry.get("glm")), nullptr);
  EXPECT_NE(dynamic_cast<const DeepSeekAdapter*>(registry.get("deepseek")), nullptr);
  EXPECT_NE(dynamic_cast<const XaiAdapter*>(registry.get("xai")), nullptr);
  EXPECT_NE(dynamic_cast<const SiliconFlowAdapter*>(registry.get("siliconflow")), nullptr);
  EXPECT_NE(dynamic_cast<const OpenAiAdapter*>(registry.get("openai")), nullptr);
  EXPECT_NE(dynamic_cast<const CustomOpenAiAdapter*>(registry.get("custom")), nullptr);
  EXPECT_NE(dynamic_cast<const OpenAiResponsesAdapter*>(registry.get("openai_responses")), nullptr);
}

}  // namespace
}  // namespace tarsk::providers
