/*
 * Runs the Responses adapter against a loopback HTTP server whose handler scripts each reply, then
 * checks the chunks or values that come back and the requests that the server recorded.
 * context_for points a request context at the server, simple_request supplies a minimal chat, and
 * drain collects a stream for error_of or direct checks. Where the order between server and test
 * matters, a Signal makes one side wait for the other. Waits are limited to 10 seconds, so a stall
 * shows up as a failure instead of a hang.
 */
#include "providers/openai_responses/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;
using testing::Signal;
using testing::sse_frame;

const testing::Headers kEventStream = {{"Content-Type", "text/event-stream"}};

// The tests compare the serialized body character by character, so a change here also changes
// their expected JSON.
core::ChatRequest simple_request() {
  core::ChatRequest request;
  request.model = "gpt-5";
  core::ChatMessage message;
  message.role = "user";
  message.content = std::string("Hi");
  request.messages.push_back(std::move(message));
  return request;
}

ProviderRequestContext context_for(const FakeHttpServer& server, std::string base_path = "/v1") {
  ProviderRequestContext ctx;
  ctx.api_key = "sk-test";
  ctx.provider_id = "p1";
  ctx.base_url = server.url(base_path);
  // Drops a "/" that the caller did not ask for, while a base path written with one, such as
  // "/v1/", keeps it.
  if (ctx.base_url->ends_with('/') && !base_path.ends_with('/')) ctx.base_url->pop_back();
  return ctx;
}

// Every item of a stream until its end.
std::vector<ChunkItem> drain(ChunkStream& stream) {
  std::vector<ChunkItem> items;
  for (;;) {
    // The deadline is renewed for each item, so it limits the gap between items and not the whole
    // stream.
    auto next = stream.next(StreamClock::now() + 10s);
    if (next.kind == ChunkStream::Next::Kind::End) return items;
    if (next.kind == ChunkStream::Next::Kind::TimedOut) {
      // Records a failure without leaving the test, since a function that returns a value cannot
      // use the fatal ASSERT macros. The items so far are still returned.
      ADD_FAILURE() << "stream stalled";
      return items;
    }
    items.push_back(std::move(*next.item));
  }
}

std::string error_of(const std::vector<ChunkItem>& items) {
  // An item that tests true is a chunk, so only a stream whose last item is an error has a text to
  // give.
  if (items.empty() || items.back()) return "<no error>";
  return items.back().error().message();
}

TEST(OpenAiResponsesAdapterTest, StreamsTypedEvents) {
  FakeHttpServer server([](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200, kEventStream);
    // This event produces no chunk, which is why the five events and one comment sent here end up
    // as three items.
    c.write_sse(R"({"type":"response.created","response":{}})", "response.created");
    // The type comes from the SSE event name alone here. The "lo" event below does the reverse,
    // with its type only inside the data. Both must be understood.
    c.write_sse(R"({"delta":"Hel"})", "response.output_text.delta");
    // A line that starts with ":" is a comment in the SSE format and must be skipped.
    c.write_chunk(": keep-alive\n\n");
    c.write_sse(R"({"type":"response.output_text.delta","delta":"lo"})");
    c.write_sse(R"({"response":{"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})",
                "response.completed");
    c.end_chunks();
  });
  OpenAiResponsesAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  ChunkStream stream = adapter.chat_stream(ctx, simple_request());
  auto items = drain(stream);

  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->content, "Hel");
  EXPECT_EQ(items[1]->content, "lo");
  EXPECT_TRUE(items[2]->done);
  // The closing chunk carries the finish reason and usage but no text.
  EXPECT_FALSE(items[2]->content);
  EXPECT_EQ(items[2]->finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(items[2]->usage, (core::TokenUsage{3, 2, 5}));

  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/responses");
  // Fixes the exact JSON, including the order of keys and the absence of unset options.
  EXPECT_EQ(recorded.body,
            R"({"model":"gpt-5","input":[{"role":"user","content":"Hi"}],"stream":true})");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  EXPECT_EQ(recorded.header("X-Team"), "blue");
  EXPECT_EQ(recorded.header("User-Agent"), "Tarsk-linux_x86_64/0.0.1");
  EXPECT_EQ(recorded.header("Accept-Encoding"), "identity");
}

TEST(OpenAiResponsesAdapterTest, DeliversEachEventBeforeTheNextIsSent) {
  Signal first_seen;
  FakeHttpServer server([&](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200, kEventStream);
    c.write_sse(R"({"delta":"one"})", "response.output_text.delta");
    // The server holds back the end of the reply until the test has seen "one". A client that
    // buffered the whole body would never deliver it, and both sides would time out.
    if (!first_seen.wait(10s)) return;
    c.write_sse(R"({"response":{}})", "response.completed");
    c.end_chunks();
  });
  OpenAiResponsesAdapter adapter;
  ChunkStream stream = adapter.chat_stream(context_for(server), simple_request());
  auto first = stream.next(StreamClock::now() + 10s);
  ASSERT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  EXPECT_EQ((*first.item)->content, "one");
  // Lets the server send the rest, so it must come after the checks on the first chunk.
  first_seen.notify();
  auto items = drain(stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0]->done);
}

TEST(OpenAiResponsesAdapterTest, DroppingTheStreamClosesTheConnection) {
  Signal disconnected;
  FakeHttpServer server([&](FakeConnection& c) {
    if (!c.read_request()) return;
    c.write_chunked_head(200, kEventStream);
    c.write_sse(R"({"delta":"x"})", "response.output_text.delta");
    // Signals only if the client really hangs up within the limit. The reply is left unfinished,
    // so nothing else ends the connection.
    if (c.wait_for_disconnect(10s)) disconnected.notify();
  });
  OpenAiResponsesAdapter adapter;
  {
    ChunkStream stream = adapter.chat_stream(context_for(server), simple_request());
    auto first = stream.next(StreamClock::now() + 10s);
    ASSERT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  }
  // The stream went out of scope just above. The adapter is still alive, so it is the stream's end
  // that closes the connection.
  EXPECT_TRUE(disconnected.wait(10s));
}

TEST(OpenAiResponsesAdapterTest, StreamFailures) {
  // `chunks_before` counts the chunks due before the error item. An empty `error` marks the
  // transport failure, whose exact text is not fixed.
  const struct {
    std::function<void(FakeConnection&)> reply;
    std::size_t chunks_before;
    std::string_view error;
  } cases[] = {
      {[](FakeConnection& c) { c.respond(401, R"({"error":"bad key"})"); }, 0,
       R"(OpenAI Responses API error 401 Unauthorized: {"error":"bad key"})"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"delta":"partial"})", "response.output_text.delta");
         c.end_chunks();
       },
       1, "Stream ended without a protocol terminal event"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         // "[DONE]" ends a chat-completions stream but is no terminal event here, so the stream
         // still counts as cut short.
         c.write_sse("[DONE]");
         c.end_chunks();
       },
       0, "Stream ended without a protocol terminal event"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"error":{"message":"rate limited"}})", "error");
         // Sent after the error to show that nothing following it is delivered.
         c.write_sse(R"({"response":{}})", "response.completed");
         c.end_chunks();
       },
       0, "rate limited"},
      {[](FakeConnection& c) {
         c.write_chunked_head(200, kEventStream);
         c.write_sse(R"({"delta":"a"})", "response.output_text.delta");
         // Announces a chunk of 5 bytes, sends 2 and resets, so the failure falls in the middle of
         // the body.
         c.write("5\r\nda");
         c.reset();
       },
       1, ""},  // a transport failure: "Stream error: …"
  };
  for (const auto& c : cases) {
    // Each case gets a new server and adapter, so no connection carries over from the case before.
    FakeHttpServer server([&](FakeConnection& connection) {
      if (connection.read_request()) c.reply(connection);
    });
    OpenAiResponsesAdapter adapter;
    ChunkStream stream = adapter.chat_stream(context_for(server), simple_request());
    auto items = drain(stream);
    if (c.error.empty()) {
      // A reset may discard what the client had not read yet: the chunks
      // before it arrive, or fewer of them.
      ASSERT_GE(items.size(), 1u);
      // At most the one chunk and the error, so two items in the reset case.
      ASSERT_LE(items.size(), c.chunks_before + 1);
      EXPECT_THAT(error_of(items), ::testing::StartsWith("Stream error: "));
    } else {
      // The extra item is the error itself: the 401 case yields 0 + 1 items, the cut-off stream 1
      // + 1.
      ASSERT_EQ(items.size(), c.chunks_before + 1) << c.error;
      EXPECT_EQ(error_of(items), c.error);
    }
  }
}

TEST(OpenAiResponsesAdapterTest, UnusableProxyGivesOneErrorWithoutTraffic) {
  FakeHttpServer server([](FakeConnection& c) { c.read_request(); });
  OpenAiResponsesAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  // The space makes the host invalid in a URL, so building the client fails before anything is
  // sent.
  ctx.proxy_config = core::ProviderProxyConfig{"http", "bad host", 8080};
  ChunkStream stream = adapter.chat_stream(ctx, simple_request());
  auto items = drain(stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(error_of(items), ::testing::StartsWith("Invalid proxy URL: "));
  // The whole-reply call must fail as well. The connection count below covers both calls.
  EXPECT_FALSE(adapter.chat(ctx, simple_request()));
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(OpenAiResponsesAdapterTest, WholeReply) {
  FakeHttpServer server([](FakeConnection& c) {
    // Answers several requests on one connection, with the model name in the body selecting the
    // reply.
    while (auto request = c.read_request()) {
      if (request->body.find("\"model\":\"bare\"") != std::string::npos) {
        c.respond(200, R"({"output":[]})");
      } else if (request->body.find("\"model\":\"broken\"") != std::string::npos) {
        c.respond(200, R"({"output":5})");
      } else {
        c.respond(
            200,
            R"({"id":"resp_1","model":"gpt-5-2025","output":[)"
            R"({"type":"reasoning","summary":[]},)"
            R"({"type":"message","content":[{"type":"output_text","text":"Sunny"}]},)"
            R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{}"}],)"
            R"("usage":{"input_tokens":4,"output_tokens":6,"total_tokens":10}})");
      }
    }
  });
  OpenAiResponsesAdapter adapter;
  ProviderRequestContext ctx = context_for(server);
  auto reply = adapter.chat(ctx, simple_request());
  ASSERT_TRUE(reply) << reply.error().display();
  // The reasoning item leaves no trace in the result, and the tool call takes its id from
  // "call_id" (call_1), not from "id" (fc_1).
  EXPECT_EQ(*reply, (ChatResponse{"resp_1", "gpt-5-2025", "Sunny", std::nullopt,
                                  std::vector<core::ToolCall>{{"call_1", "function", {"f", "{}"}}},
                                  core::TokenUsage{4, 6, 10}}));
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.body,
            R"({"model":"gpt-5","input":[{"role":"user","content":"Hi"}],"stream":false})");
  // In contrast to the stream, a whole reply sends no Accept-Encoding header.
  EXPECT_FALSE(recorded.header("Accept-Encoding"));

  core::ChatRequest bare = simple_request();
  bare.model = "bare";
  reply = adapter.chat(ctx, bare);
  ASSERT_TRUE(reply);
  // The reply has no id, model or usage: the id is empty, the model is the requested "bare", and
  // the last two fields stay unset.
  EXPECT_EQ(*reply, (ChatResponse{"", "bare", "", std::nullopt, std::nullopt, {}}));

  bare.model = "broken";
  // Valid JSON of the wrong shape also comes back as a parse error.
  EXPECT_EQ(adapter.chat(ctx, bare).error().message(),
            "Parse error: invalid type: integer `5`, expected a sequence");
}

TEST(OpenAiResponsesAdapterTest, ListingAndEmbeddings) {
  FakeHttpServer server([](FakeConnection& c) {
    while (auto request = c.read_request()) {
      if (request->target == "/v1/models") {
        c.respond(200,
                  R"({"object":"list","data":[{"id":"gpt-5"},{"id":"text-embedding-3-small"}]})");
      } else if (request->target == "/v1//embeddings") {
        c.respond(200, R"({"data":[{"embedding":[0.5,1]},{"embedding":[2,3]}]})");
      } else {
        c.respond(500, "boom");
      }
    }
  });
  OpenAiResponsesAdapter adapter;
  ProviderRequestContext ctx = context_for(server, "/v1/");
  // Neither the listing nor the embeddings may use this path. If one did, its target would match
  // no branch above and get the 500.
  ctx.api_path = "/ignored";

  auto models = adapter.list_models(ctx);
  ASSERT_TRUE(models) << models.error().display();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].model_id, "gpt-5");
  EXPECT_EQ((*models)[0].name, "gpt-5");
  EXPECT_EQ((*models)[0].provider_id, "p1");
  EXPECT_TRUE((*models)[0].enabled);
  EXPECT_EQ((*models)[1].model_type, core::ModelType::Embedding);
  // The inherited key check follows the listing: it is true while the listing works and gives the
  // same error text once it fails below.
  EXPECT_EQ(adapter.validate_key(ctx), true);

  // Embeddings append to the base as it is: the trailing "/" stays.
  auto embedded = adapter.embed(ctx, EmbedRequest{"text-embedding-3-small", {"a", "b"}, 2});
  ASSERT_TRUE(embedded) << embedded.error().display();
  // The final 2 is the length of the first returned vector.
  EXPECT_EQ(*embedded, (EmbedResponse{{{0.5f, 1.0f}, {2.0f, 3.0f}}, 2}));
  EXPECT_EQ(server.requests().back().body,
            R"({"model":"text-embedding-3-small","input":["a","b"],"dimensions":2})");

  // The handler knows no path under /v2, so each call below gets the 500 "boom". Listing and
  // embeddings use the label "OpenAI API", not the one for chats.
  ctx.base_url = server.url("/v2");
  EXPECT_EQ(adapter.list_models(ctx).error().message(),
            "OpenAI API error 500 Internal Server Error: boom");
  EXPECT_EQ(adapter.validate_key(ctx).error().message(),
            "OpenAI API error 500 Internal Server Error: boom");
  EXPECT_EQ(adapter.embed(ctx, EmbedRequest{"m", {"a"}, std::nullopt}).error().message(),
            "OpenAI API error 500 Internal Server Error: boom");

  // Compared again after the call, to show that the refusal is made locally and sends no request.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(adapter.rerank(ctx, RerankRequest{"m", "q", {"d"}, 1}).error().message(),
            "Rerank is not supported by this provider");
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace tarsk::providers
