/*
 * Runs GeminiAdapter over real local HTTP against a scripted fake server and checks both what the
 * adapter returns and what the server recorded. A typical test gives the server a handler, points
 * a context at its URL, calls the adapter and compares exact text, so a changed member order,
 * query order or error wording fails here. Streamed replies are read to their end by one shared
 * helper, which reports a stall as a failure. Because the key is part of the request address,
 * tests that provoke errors also search the message for it.
 */
#include "providers/gemini/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

#include "base/json/value.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_model_services.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Long and distinctive, so that finding it inside an error message can only mean that the key
// leaked there.
constexpr std::string_view kKey = "AIzaSy-test-key-0042";
const testing::Headers kEventStream = {{"Content-Type", "text/event-stream"}};
const testing::Headers kJson = {{"Content-Type", "application/json"}};

// The system message is there on purpose: requests must carry it apart from the turns, as the
// expected body in StreamsAReply shows.
core::ChatRequest simple_request(std::string model = "gemini-2.5-flash") {
  core::ChatRequest request;
  request.model = std::move(model);
  request.messages = {core::text_message("system", "Be brief."), core::text_message("user", "Hi")};
  return request;
}

// The default path has no trailing slash. Tests that pass "/v1beta/" do so because chat and model
// list addresses treat that slash differently.
ProviderRequestContext context_for(const FakeHttpServer& server,
                                   std::string base_path = "/v1beta") {
  ProviderRequestContext ctx;
  ctx.api_key = std::string(kKey);
  ctx.provider_id = "p1";
  ctx.base_url = server.url(base_path);
  return ctx;
}

// Collects chunks and a closing error alike until the stream ends. The deadline is computed anew
// for each item, so 10 seconds bounds the wait for one item and not the whole stream. On a timeout
// the items read so far are returned, so the caller's own checks still run and show how far the
// stream got.
std::vector<ChunkItem> drain(ChunkStream& stream) {
  std::vector<ChunkItem> items;
  for (;;) {
    auto next = stream.next(StreamClock::now() + 10s);
    if (next.kind == ChunkStream::Next::Kind::End) return items;
    if (next.kind == ChunkStream::Next::Kind::TimedOut) {
      ADD_FAILURE() << "stream stalled";
      return items;
    }
    items.push_back(std::move(*next.item));
  }
}

// An item converts to false when it holds an error, and only the last one is looked at, since an
// error ends the stream. The placeholder text makes this usable in the failure message of a stream
// that should succeed.
std::string error_of(const std::vector<ChunkItem>& items) {
  if (items.empty() || items.back()) return "<no error>";
  return items.back().error().message();
}

TEST(GeminiAdapterTest, StreamsAReply) {
  FakeHttpServer server([](FakeConnection& c) {
    if (c.read_request()) testing::write_gemini_stream(c);
  });
  GeminiAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  core::ChatRequest request = simple_request();
  request.temperature = 0.5;
  ChunkStream stream = adapter.chat_stream(ctx, request);
  auto items = drain(stream);

  // Stops the test on a wrong count, because the checks below index up to items[4].
  ASSERT_EQ(items.size(), 5u) << error_of(items);
  EXPECT_EQ(items[0]->thinking, "Planning.");
  // The three numbers are the prompt, candidates and total counts.
  EXPECT_EQ(items[0]->usage, (core::TokenUsage{4, 0, 4}));
  EXPECT_EQ(items[1]->content, "Hel");
  EXPECT_EQ(items[2]->content, "lo");
  EXPECT_FALSE(items[2]->usage);
  ASSERT_TRUE(items[3]->tool_calls);
  ASSERT_EQ(items[3]->tool_calls->size(), 1u);
  EXPECT_EQ(items[3]->tool_calls->at(0).function,
            (core::ToolCallFunction{"get_weather", R"({"city":"Oslo"})"}));
  // A Gemini function call is read without an id, so the adapter makes one up; only its prefix can
  // be predicted.
  EXPECT_THAT(items[3]->tool_calls->at(0).id, ::testing::StartsWith("gemini_"));
  // The total is passed on as reported: 4 + 6 would be 10, yet 12 is expected.
  EXPECT_EQ(items[3]->usage, (core::TokenUsage{4, 6, 12}));
  EXPECT_FALSE(items[3]->done);
  // The end is a chunk of its own after the tool call. It repeats the last usage and has no
  // content, so a consumer that appends content gains nothing from it.
  EXPECT_TRUE(items[4]->done);
  EXPECT_EQ(items[4]->finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(items[4]->usage, (core::TokenUsage{4, 6, 12}));
  EXPECT_FALSE(items[4]->content);

  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=" +
                                 std::string(kKey));
  // The body is compared as text, which pins the member order too. The system message has left
  // "contents", and the temperature sits under "generationConfig".
  EXPECT_EQ(
      recorded.body,
      R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],)"
      R"("systemInstruction":{"parts":[{"text":"Be brief."}]},"generationConfig":{"temperature":0.5}})");
  // Only the last five headers are compared, in order, so the HTTP layer may put others in front.
  // The custom header has to come between the content type and the user agent.
  const std::vector<std::pair<std::string, std::string>> expected_tail = {
      {"Content-Type", "application/json"},
      {"X-Team", "blue"},
      {"User-Agent", std::string(default_user_agent())},
      {"Accept-Encoding", "identity"},
      {"Content-Length", std::to_string(recorded.body.size())}};
  // Keeps the iterator arithmetic below in range: subtracting five from the end of a shorter list
  // would be undefined.
  ASSERT_GE(recorded.headers.size(), expected_tail.size());
  EXPECT_EQ(std::vector(recorded.headers.end() - expected_tail.size(), recorded.headers.end()),
            expected_tail);
  EXPECT_FALSE(recorded.header("Authorization"));
  EXPECT_FALSE(recorded.header("x-goog-api-key"));
}

// Each case scripts one way for a stream to break and expects exactly one error as the last item,
// after the chunks that were already delivered.
TEST(GeminiAdapterTest, StreamFailuresNeverShowTheKey) {
  const struct {
    // Receives the recorded request as well, so that a case can quote the address back at the
    // adapter.
    std::function<void(FakeConnection&, const testing::RecordedRequest&)> reply;
    std::size_t chunks_before;
    std::string error;  // empty: a transport failure, "Stream error: …"
  } cases[] = {
      {[](FakeConnection& c, const testing::RecordedRequest&) {
         c.respond(429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})", kJson);
       },
       0,
       R"(Gemini API error 429 Too Many Requests: {"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})"},
      // A wrong host's page that quotes the address asked for.
      {[](FakeConnection& c, const testing::RecordedRequest& request) {
         // The page repeats the full target, key included. The expected text shows that the rest
         // of the body survives and only the key is replaced.
         c.respond(404, "<html>No route for " + request.target + "</html>",
                   {{"Content-Type", "text/html"}});
       },
       0,
       "Gemini API error 404 Not Found: <html>No route for "
       "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=[REDACTED]</html>"},
      {[](FakeConnection& c, const testing::RecordedRequest&) {
         // The body ends properly, but no event had a finish reason. The text "Half" is still
         // delivered, and then the missing end is reported, so a cut-off answer is not taken for a
         // whole one.
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"candidates":[{"content":{"parts":[{"text":"Half"}]}}]})");
         c.end_chunks();
       },
       1, "Stream ended without a protocol terminal event"},
      {[](FakeConnection& c, const testing::RecordedRequest&) {
         // The reply is a plain JSON array and not a series of events. Although it holds text and
         // a finish reason, no chunk comes out of it.
         c.write_chunked_head(200, kJson);
         c.write_chunk(
             R"([{"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]}])");
         c.end_chunks();
       },
       0, "Stream ended without a protocol terminal event"},
      {[](FakeConnection& c, const testing::RecordedRequest&) {
         // The HTTP status is 200, so the failure shows only inside the event. Its "message"
         // becomes the whole error text, without a status prefix.
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"error":{"code":500,"message":"Internal error encountered."}})");
         c.end_chunks();
       },
       0, "Internal error encountered."},
      {[](FakeConnection& c, const testing::RecordedRequest&) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
         // Announces a chunk of 5 bytes, sends 2 of them and resets the connection. The event
         // before it was complete, hence one chunk ahead of the error. The rest of the error
         // wording is left open, so the case gives no exact text.
         c.write("5\r\nda");
         c.reset();
       },
       1, ""},
  };
  for (const auto& c : cases) {
    // A new server for each case. It is declared before the adapter and the stream, so it is
    // destroyed after them and outlives their use of it.
    FakeHttpServer server([&](FakeConnection& connection) {
      if (auto request = connection.read_request()) c.reply(connection, *request);
    });
    GeminiAdapter adapter;
    ChunkStream stream = adapter.chat_stream(context_for(server), simple_request());
    auto items = drain(stream);
    // A wrong count ends the whole test, so the remaining cases are not run.
    ASSERT_EQ(items.size(), c.chunks_before + 1) << c.error;
    const std::string error = error_of(items);
    if (c.error.empty()) {
      EXPECT_THAT(error, ::testing::StartsWith("Stream error: "));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_THAT(error, Not(HasSubstr(kKey)));
  }
}

// Covers failures that occur before any reply exists, through each public call: streamed chat,
// whole chat, embedding and key check.
TEST(GeminiAdapterTest, SendFailuresAndBadProxies) {
  GeminiAdapter adapter;
  ProviderRequestContext ctx;
  ctx.api_key = std::string(kKey);
  // No server is started in this test, so the connection itself fails.
  ctx.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1beta";
  ChunkStream stream = adapter.chat_stream(ctx, simple_request());
  auto items = drain(stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(error_of(items), ::testing::StartsWith("Request failed: "));
  EXPECT_THAT(error_of(items), Not(HasSubstr(kKey)));
  const auto chat = adapter.chat(ctx, simple_request());
  EXPECT_THAT(chat.error().message(), ::testing::StartsWith("Request failed: "));
  // Embedding has its own prefix, while the key check below shares the one used by chats.
  const auto embed = adapter.embed(ctx, EmbedRequest{"text-embedding-004", {"a"}, std::nullopt});
  EXPECT_THAT(embed.error().message(), ::testing::StartsWith("Gemini embed request failed: "));
  EXPECT_THAT(adapter.validate_key(ctx).error().message(),
              ::testing::StartsWith("Request failed: "));

  // A host with a space cannot form a URL. The base URL still points at the dead port, so getting
  // the proxy error instead of "Request failed" shows that the proxy is checked before anything is
  // sent. The error arrives as the stream's single item, like other stream errors.
  ctx.proxy_config = core::ProviderProxyConfig{"http", "bad host", 8080};
  ChunkStream refused = adapter.chat_stream(ctx, simple_request());
  items = drain(refused);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(error_of(items), ::testing::StartsWith("Invalid proxy URL: "));
}

TEST(GeminiAdapterTest, WholeReplies) {
  FakeHttpServer server([](FakeConnection& c) {
    // Loops because one connection may carry several requests. The model name in the path selects
    // the reply, so "only-error" matches "/only-error:generateContent".
    while (auto request = c.read_request()) {
      if (request->target.find("/only-error:") != std::string::npos) {
        c.respond(200, R"({"error":{"message":"quota"}})", kJson);
      } else if (request->target.find("/echo:") != std::string::npos) {
        // Invalid JSON that contains the key, so a parse error quoting its input would reveal it.
        c.respond(200, "not json " + request->target, kJson);
      } else {
        // Text stands on both sides of the function call, and the second text is marked as
        // thought, to show how the parts are merged.
        c.respond(200,
                  R"({"candidates":[{"content":{"parts":[{"text":"It is "},)"
                  R"({"functionCall":{"name":"get_weather","args":{"city":"Oslo"}}},)"
                  R"({"text":"sunny","thought":true}]},"finishReason":"STOP"}],)"
                  R"("usageMetadata":{"promptTokenCount":7}})",
                  kJson);
      }
    }
  });
  GeminiAdapter adapter;
  ProviderRequestContext ctx = context_for(server, "/v1beta/");
  // Set to show that it has no effect: the target checked below does not contain it.
  ctx.api_path = "/ignored";
  auto reply = adapter.chat(ctx, simple_request());
  ASSERT_TRUE(reply) << reply.error().display();
  // The reply has no id, so the adapter generates one with hexadecimal digits after the prefix.
  EXPECT_THAT(reply->id, ::testing::MatchesRegex("gemini-[0-9a-f]+"));
  EXPECT_EQ(reply->model, "gemini-2.5-flash");
  // "It is " and "sunny" are joined across the function call. The thought mark does not split them
  // in a whole reply, so thinking stays unset.
  EXPECT_EQ(reply->content, "It is sunny");
  EXPECT_FALSE(reply->thinking);
  ASSERT_TRUE(reply->tool_calls);
  ASSERT_EQ(reply->tool_calls->size(), 1u);
  EXPECT_EQ(reply->tool_calls->at(0).function,
            (core::ToolCallFunction{"get_weather", R"({"city":"Oslo"})"}));
  // Only the prompt count was sent. The other two are 0, and the total is not filled in from the
  // 7.
  EXPECT_EQ(reply->usage, (core::TokenUsage{7, 0, 0}));
  const auto recorded = server.requests().at(0);
  // The base's trailing "/" is kept in chat addresses.
  EXPECT_EQ(recorded.target,
            "/v1beta//models/gemini-2.5-flash:generateContent?key=" + std::string(kKey));
  EXPECT_FALSE(recorded.header("Accept-Encoding"));

  // A 200 reply with only an "error" member still counts as a success here, with empty content and
  // zero usage. In a stream the same member ends in an error.
  reply = adapter.chat(ctx, simple_request("only-error"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "");
  EXPECT_FALSE(reply->tool_calls);
  EXPECT_EQ(reply->usage, (core::TokenUsage{0, 0, 0}));

  auto echoed = adapter.chat(ctx, simple_request("echo"));
  ASSERT_FALSE(echoed);
  EXPECT_THAT(echoed.error().message(), ::testing::StartsWith("Parse error: "));
  EXPECT_THAT(echoed.error().message(), Not(HasSubstr(kKey)));
}

TEST(GeminiAdapterTest, ModelList) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      // The first path segment selects the reply, so the test switches between them by changing
      // only the context's base URL.
      if (request->target.starts_with("/empty/")) {
        c.respond(200, "{}", kJson);
      } else if (request->target.starts_with("/denied/")) {
        c.respond(400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
                  kJson);
      } else {
        // Eight entries, each for a different rule on ids, names, types or image modes. The page
        // token at the end offers a further page.
        c.respond(
            200,
            R"({"models":[{"name":"models/gemini-2.5-pro","version":"2.5","inputTokenLimit":1048576,)"
            R"("supportedGenerationMethods":["generateContent","countTokens"]},)"
            R"({"name":"tunedModels/x","displayName":"Tuned"},)"
            R"({"name":"models/imagen-4.0-generate-001","supportedGenerationMethods":["predict"]},)"
            R"({"name":"models/my-image-model","supportedGenerationMethods":["PREDICT"]},)"
            R"({"name":"models/gemini-3-pro-image-preview"},)"
            R"({"name":"models/gemini-2.5-flash-image"},)"
            R"({"name":"models/","displayName":null},)"
            R"({"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]}],)"
            R"("nextPageToken":"abc"})",
            kJson);
      }
    }
  });
  GeminiAdapter adapter;
  ProviderRequestContext ctx = context_for(server, "/v1beta/");
  auto models = adapter.list_models(ctx);
  ASSERT_TRUE(models) << models.error().display();
  // One request although a page token was sent: the list holds the first page only.
  EXPECT_EQ(server.requests().size(), 1u);
  // The base was "/v1beta/", yet the address has a single slash, unlike the chat address.
  EXPECT_EQ(server.requests().at(0).target, "/v1beta/models?key=" + std::string(kKey));
  EXPECT_FALSE(server.requests().at(0).header("Authorization"));

  // In the order served. "models/" is cut from the front of a name unless nothing would remain,
  // and "tunedModels/" stays. An absent or null display name falls back to the id.
  const struct {
    std::string_view id;
    std::string_view name;
    core::ModelType type;
    std::string_view image_config;  // empty: none
  } expected[] = {
      {"gemini-2.5-pro", "gemini-2.5-pro", core::ModelType::Chat, ""},
      {"tunedModels/x", "Tuned", core::ModelType::Chat, ""},
      {"imagen-4.0-generate-001", "imagen-4.0-generate-001", core::ModelType::Image,
       R"({"gemini_api_mode":"predict"})"},
      {"my-image-model", "my-image-model", core::ModelType::Image,
       R"({"gemini_api_mode":"predict"})"},
      {"gemini-3-pro-image-preview", "gemini-3-pro-image-preview", core::ModelType::Image,
       R"({"gemini_api_mode":"interactions"})"},
      {"gemini-2.5-flash-image", "gemini-2.5-flash-image", core::ModelType::Image,
       R"({"gemini_api_mode":"generate_content"})"},
      {"models/", "models/", core::ModelType::Chat, ""},
      {"text-embedding-004", "text-embedding-004", core::ModelType::Embedding, ""},
  };
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(models->size(), std::size(expected));
  for (std::size_t i = 0; i < models->size(); ++i) {
    const core::Model& model = (*models)[i];
    EXPECT_EQ(model.model_id, expected[i].id);
    EXPECT_EQ(model.name, expected[i].name);
    EXPECT_EQ(model.model_type, expected[i].type) << model.model_id;
    // A model without an image configuration is compared as empty text, matching the empty entries
    // of the table.
    EXPECT_EQ(model.image_config ? base::json::compact(model.image_config->get()) : "",
              expected[i].image_config)
        << model.model_id;
    EXPECT_EQ(model.provider_id, "p1");
    EXPECT_TRUE(model.enabled);
  }

  // A reply without "models" is an empty list and not an error.
  ctx.base_url = server.url("/empty");
  EXPECT_EQ(adapter.list_models(ctx).value(), std::vector<core::Model>{});
  ctx.base_url = server.url("/denied");
  // The key check has no request of its own; a refused model list is what makes it fail.
  auto valid = adapter.validate_key(ctx);
  ASSERT_FALSE(valid);
  EXPECT_EQ(
      valid.error().message(),
      R"(Gemini API error 400 Bad Request: {"error":{"message":"API key not valid. Please pass a valid API key."}})");
}

// Ids and method names match in any letter case, but a method must match as a whole:
// "predictLongRunning" does not count as "predict". Offering "generateContent" as well changes
// neither "predict" nor "interactions".
TEST(GeminiAdapterTest, GeminiApiModeRules) {
  const struct {
    std::string_view id;
    std::vector<std::string> methods;
    std::string_view mode;
  } cases[] = {
      {"Imagen-3.0", {}, "predict"},
      {"x-image", {"generateContent", "Predict"}, "predict"},
      {"gemini-3.1-flash-image-preview", {}, "interactions"},
      {"gemini-3.1-flash-lite-image", {}, "interactions"},
      {"GEMINI-3-PRO-IMAGE", {"generateContent"}, "interactions"},
      {"gemini-2.5-flash-image", {"predictLongRunning"}, "generate_content"},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_api_mode(c.id, c.methods), c.mode) << c.id;
}

TEST(GeminiAdapterTest, Embeddings) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->target.find("/broken:") != std::string::npos) {
        // Valid JSON with a string where a number belongs, so the failure comes from reading the
        // values and not from parsing.
        c.respond(200, R"({"embeddings":[{"values":["x"]}]})", kJson);
      } else if (request->target.find("/refused:") != std::string::npos) {
        c.respond(403, "denied", {});
      } else {
        // Three vectors for two inputs: the adapter returns what was sent and does not match the
        // count to the request.
        c.respond(
            200,
            R"({"embeddings":[{"values":[0.5,-1,2e-3]},{"values":[1,2,3]},{"values":[4,5,6]}]})",
            kJson);
      }
    }
  });
  GeminiAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  // The 256 is the size asked for. It goes into the request, while the reported dimension is the
  // length of the vectors received, here 3.
  auto result = adapter.embed(ctx, EmbedRequest{"text-embedding-004", {"one", "two"}, 256});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->dimensions, 3u);
  // Floats are compared exactly, so 2e-3 has to be read as the same float as 0.002f.
  EXPECT_EQ(result->embeddings,
            (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.002f}, {1, 2, 3}, {4, 5, 6}}));
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.target,
            "/v1beta/models/text-embedding-004:batchEmbedContents?key=" + std::string(kKey));
  // Each input becomes an entry of its own that repeats the model, with "models/" in front, and
  // the size.
  EXPECT_EQ(
      recorded.body,
      R"({"requests":[{"model":"models/text-embedding-004","content":{"parts":[{"text":"one"}]},)"
      R"("outputDimensionality":256},{"model":"models/text-embedding-004",)"
      R"("content":{"parts":[{"text":"two"}]},"outputDimensionality":256}]})");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");

  // An empty input is not answered locally: a request with an empty list is still sent.
  ASSERT_TRUE(adapter.embed(ctx, EmbedRequest{"text-embedding-004", {}, std::nullopt}));
  EXPECT_EQ(server.requests().back().body, R"({"requests":[]})");

  // Status errors of embeddings also have their own prefix, and the body follows unchanged.
  EXPECT_EQ(adapter.embed(ctx, EmbedRequest{"refused", {"a"}, std::nullopt}).error().message(),
            "Gemini embed API error 403 Forbidden: denied");
  EXPECT_THAT(adapter.embed(ctx, EmbedRequest{"broken", {"a"}, std::nullopt}).error().message(),
              ::testing::StartsWith("Gemini embed parse error: invalid type: string"));
}

}  // namespace
}  // namespace tarsk::providers
