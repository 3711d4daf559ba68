/*
 * Checks how a chat-completions event stream turns into chunk items, first from body text alone
 * and then over HTTP against a loopback server. Items are flattened by describe to one line of
 * text, so a list of strings pins down their order, their number and their set fields at once. The
 * parse tests need no network: they give a whole body to parse_openai_compat_sse_body, or pieces
 * of it to parse_in_blocks, and both must agree. The server tests script a FakeHttpServer handler
 * and read the client's ChunkStream through drain, or by hand where timing matters.
 */
#include "providers/openai_compat/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http/sse.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// The empty line after the data is what completes an SSE event. The data must be a single line, as
// a second one would lack the "data:" field name.
std::string frame(std::string_view data) { return fmt::format("data: {}\n\n", data); }

std::string finish_name(core::FinishReason reason) {
  switch (reason) {
    case core::FinishReason::Stop:
      return "stop";
    case core::FinishReason::ToolCalls:
      return "tool_calls";
    case core::FinishReason::OutputLimit:
      return "output_limit";
    case core::FinishReason::ContentFilter:
      return "content_filter";
    case core::FinishReason::Other:
      return "other";
  }
  // Reached only for a value with no case above. As the switch has no default label, compilers
  // that warn about unhandled enumerators can point here when a reason is added.
  return "?";
}

// One line per item: "error: …", or the chunk's set fields in order.
std::string describe(const ChunkItem& item) {
  // An item holds either a chunk or an error, so the error has to be taken before the dereference
  // below.
  if (!item) return "error: " + item.error().display();
  const core::ChatStreamChunk& chunk = *item;
  std::vector<std::string> parts;
  // Tests whether the field is set, not whether it has text: a content set to "" would print as
  // "content=", which keeps it apart from an absent one.
  if (chunk.content) parts.push_back("content=" + *chunk.content);
  if (chunk.thinking) parts.push_back("thinking=" + *chunk.thinking);
  if (chunk.usage) {
    // Prompt, completion and total tokens in that order, so 5, 2 and 7 print as "usage=5/2/7".
    parts.push_back(fmt::format("usage={}/{}/{}", chunk.usage->prompt_tokens,
                                chunk.usage->completion_tokens, chunk.usage->total_tokens));
  }
  if (chunk.done) parts.push_back("done");
  if (chunk.is_final) parts.push_back("is_final");
  if (chunk.tool_calls) {
    std::vector<std::string> calls;
    for (const auto& call : *chunk.tool_calls) {
      // Id, type, name and arguments; a call without arguments ends in a bare bar, as in
      // "c0|function|a|".
      calls.push_back(fmt::format("{}|{}|{}|{}", call.id, call.type, call.function.name,
                                  call.function.arguments));
    }
    parts.push_back(fmt::format("tools=[{}]", fmt::join(calls, ";")));
  }
  if (chunk.finish_reason) parts.push_back("finish=" + finish_name(*chunk.finish_reason));
  // A chunk with no field set joins to an empty string. That is what the "" entries in the
  // expected lists mean: a chunk was delivered, with nothing in it.
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<std::string> describe_all(const std::vector<ChunkItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// The item expected when a body runs out with neither [DONE] nor a finish reason seen before.
constexpr const char* kEnded =
    "error: Provider error: Stream ended without a protocol terminal event";

TEST(OpenAiCompatStreamParse, TurnsEventsIntoChunksAndOneTerminalItem) {
  struct Case {
    const char* name;
    // The raw SSE text, framing included, so a case can also hold comments, blank data lines or a
    // last event that is not closed.
    std::string body;
    // The complete list of items: one too many fails the case just as a missing one does.
    std::vector<std::string> expected;
  };
  // Sent twice in the image case, once as an object with a url and once as a plain string. Both
  // name the same image, so the second event yields no item.
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  // Tool call pieces are gathered by index and shown only in the terminal item. In the split call,
  // the argument pieces "", {"city": and "Oslo"} join under index 0, while the finish event gives
  // the empty chunk before "done". In the case with two calls, the one at index 1 has no id and
  // becomes call_tarsk_1; the one from the message has no index and lands in front of it, with its
  // id trimmed from " c0 " to "c0" and its blank type replaced by "function".
  const Case cases[] = {
      {"content, reasoning and a padded [DONE]",
       frame(R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})") +
           ": keep-alive\n\nevent: ignored\n" +
           frame(R"({"choices":[{"delta":{"content":"Hi"}}]})") + "data:   [DONE]  \n\n" +
           frame(R"({"choices":[{"delta":{"content":"after"}}]})"),
       {"thinking=hmm", "content=Hi", "done"}},
      {"reasoning, then reasoning_details when nothing else",
       frame(R"({"choices":[{"delta":{"reasoning":"r1","reasoning_details":[{"text":"x"}]}}]})") +
           frame(R"({"choices":[{"delta":{"reasoning_details":[{"type":"enc"},{"text":"y"}]}}]})") +
           frame(R"({"choices":[{"delta":{"reasoning_details":[{"text":"d"}]}}]})") +
           frame("[DONE]"),
       {"thinking=r1", "thinking=d", "done"}},
      {"finish reason without [DONE] ends normally; later events all give a chunk",
       frame(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") +
           frame(R"({"choices":[{"delta":{}}]})") +
           frame(R"({"choices":[{"delta":{"content":""}}]})"),
       {"content=a", "", "", "done finish=stop"}},
      {"no [DONE] and no finish reason",
       frame(R"({"choices":[{"delta":{"content":"a"}}]})") + frame(R"({"choices":[{"delta":{}}]})"),
       {"content=a", kEnded}},
      {"an empty delta text gives no chunk before a finish reason",
       frame(R"({"choices":[{"delta":{"content":""}}]})") + frame("[DONE]"),
       {"done"}},
      {"[DONE] without a finish reason", frame("[DONE]"), {"done"}},
      {"error payload stops the stream even with choices",
       frame(R"({"choices":[{"delta":{"content":"a"}}]})") +
           frame(
               R"({"error":{"message":"quota exceeded","type":"x"},"choices":[{"delta":{"content":"b"}}]})") +
           frame("[DONE]"),
       {"content=a", "error: Provider error: quota exceeded"}},
      {"error as a string",
       frame(R"({"error":"overloaded"})"),
       {"error: Provider error: overloaded"}},
      {"error without a message string",
       frame(R"({"error":{"code":500,"message":7}})"),
       {R"(error: Provider error: {"code":500,"message":7})"}},
      {"error null is a normal event",
       frame(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})") + frame("[DONE]"),
       {"content=ok", "done"}},
      {"usage-only final chunk, repeated in the terminal chunk",
       frame(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})") +
           frame(
               R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})") +
           frame("[DONE]"),
       {"content=a", "usage=5/2/7", "usage=5/2/7 done finish=output_limit"}},
      {"usage alongside a choice",
       frame(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"total_tokens":1}})") +
           frame("[DONE]"),
       {"content=a usage=0/0/1", "usage=0/0/1 done"}},
      {"tool call split across three events",
       frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
             R"("function":{"name":"get_weather","arguments":""}}]}}]})") +
           frame(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})") +
           frame(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]}}]})") +
           frame(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + frame("[DONE]"),
       {"", "done tools=[call_1|function|get_weather|{\"city\":\"Oslo\"}] finish=tool_calls"}},
      {"two tool calls, one without id, one given as a whole message",
       frame(
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"b","arguments":"{}"}}]}}]})") +
           frame(
               R"({"choices":[{"message":{"tool_calls":[{"id":" c0 ","type":" ","function":{"name":"a"}}]}}]})") +
           frame("[DONE]"),
       {"done tools=[c0|function|a|;call_tarsk_1|function|b|{}]"}},
      {"tool pieces starting at index 1 leave a nameless call",
       frame(
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","function":{"name":"f"}}]}}]})") +
           frame("[DONE]"),
       {"error: Provider error: Tool call stream missing function.name"}},
      {"tool index out of reach",
       frame(
           R"({"choices":[{"delta":{"tool_calls":[{"index":99999999999,"function":{"name":"f"}}]}}]})"),
       {"error: Provider error: Tool call index 99999999999 is out of range (at most 4096 tool "
        "calls per reply)"}},
      {"only the first choice counts",
       frame(
           R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"},"finish_reason":"stop"}]})") +
           frame("[DONE]"),
       {"content=one", "done"}},
      {"message used when the delta gives no text",
       frame(
           R"({"choices":[{"delta":{"content":""},"message":{"content":"whole","reasoning":"r"}}]})") +
           frame("[DONE]"),
       {"content=whole thinking=r", "done"}},
      {"generated image shown once per stream",
       frame(R"({"choices":[{"delta":{"content":"look","images":[{"image_url":{"url":")" + png +
             R"("}}]}}]})") +
           frame(R"({"choices":[{"delta":{"images":[{"image_url":")" + png + R"("}]}}]})") +
           frame("[DONE]"),
       {"content=look\n\n![image](" + png + ")", "done"}},
      {"Gemini-shaped events, finish reason kept for the end of the body",
       frame(
           R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"Hi"}]}}]})") +
           frame(
               R"({"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}],)"
               R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})"),
       {"content=Hi thinking=plan", "content=! usage=3/2/5", "usage=3/2/5 done finish=stop"}},
      {"usage-only OpenAI event that is also Gemini-shaped",
       frame(
           R"({"choices":[],"usage":{"total_tokens":9},"candidates":[{"finishReason":"MAX_TOKENS"}]})"),
       {"usage=0/0/9", "", "usage=0/0/9 done finish=output_limit"}},
      {"Gemini chunk with nothing in it is skipped silently after an empty choices list",
       frame(R"({"choices":[],"candidates":[]})") + frame("[DONE]"),
       {"done"}},
      {"malformed event",
       frame(R"({"choices":[{"delta":{"content":"a"}}]})") + frame("{oops"),
       {"content=a", "error: Provider error: Malformed stream event"}},
      {"a chunk that fails the reply records is malformed",
       frame(R"({"choices":null})"),
       {"error: Provider error: Malformed stream event"}},
      {"blank data lines are skipped", "data:\n\ndata:   \n\n" + frame("[DONE]"), {"done"}},
      {"final event without a blank line",
       frame(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: [DONE]",
       {"content=a", "done"}},
      {"invalid UTF-8 in the body",
       frame(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: \xff\xfe\n\n",
       {"content=a", "error: Provider error: Invalid UTF-8 in stream event"}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so a failing case does not hide those after it; the name tells
    // which one failed.
    EXPECT_EQ(describe_all(parse_openai_compat_sse_body(c.body)), c.expected) << c.name;
  }
}

// The special advice hangs on the text of the error, not on the status or the vendor: it appears
// for a 400 with JSON and for a 422 with plain text.
TEST(OpenAiCompatStreamParse, HttpErrorTexts) {
  // The body is passed on as it came, its trailing newline included.
  EXPECT_EQ(format_provider_http_error("OpenAI API", 401, "bad key\n"),
            "OpenAI API error 401 Unauthorized: bad key\n");
  // A JSON body without the token-limit message stays whole; its inner message is not pulled out.
  EXPECT_EQ(format_provider_http_error("GLM API", 400, R"({"error":{"message":"oops"}})"),
            R"(GLM API error 400 Bad Request: {"error":{"message":"oops"}})");
  // Here the inner message is pulled out of the JSON and put after "Upstream:", without the braces
  // and the type field.
  EXPECT_EQ(
      format_provider_http_error(
          "DeepSeek API", 400,
          R"({"error":{"message":"max_completion_tokens is too large: 300000 > 65536","type":"x"}})"),
      "DeepSeek API error 400 Bad Request: The requested max_completion_tokens is too large. Lower "
      "the model Max Tokens parameter to the provider-supported value shown by upstream, or "
      "disable "
      "Use max_completion_tokens. Do not use the context window size as the output token limit. "
      "Upstream: max_completion_tokens is too large: 300000 > 65536");
  EXPECT_EQ(format_provider_http_error("xAI API", 422, "max_completion_tokens is too large"),
            "xAI API error 422 Unprocessable Entity: The requested max_completion_tokens is too "
            "large. Lower the model Max Tokens parameter to the provider-supported value shown by "
            "upstream, or disable Use max_completion_tokens. Do not use the context window size as "
            "the output token limit. Upstream: max_completion_tokens is too large");
  // A status without a known reason phrase still gives a full line, and an empty body leaves the
  // colon and space at its end.
  EXPECT_EQ(format_provider_http_error("SiliconFlow API", 599, ""),
            "SiliconFlow API error 599 <unknown status code>: ");
}

// ---- Against a loopback server ----

ProviderRequestContext context_for(const FakeHttpServer& server) {
  ProviderRequestContext ctx;
  ctx.api_key = "sk-test";
  ctx.provider_id = "p1";
  // The client appends /chat/completions to this, so the handlers see /v1/chat/completions as the
  // target.
  ctx.base_url = server.url("/v1");
  // Looked for again in the recorded request, to show that custom headers reach the wire.
  ctx.custom_headers = CustomHeaders{{"X-Team", "blue"}};
  return ctx;
}

core::ChatRequest hello_request() {
  core::ChatRequest request;
  request.model = "glm-4.6";
  core::ChatMessage message;
  message.role = "user";
  message.content = std::string("hello");
  request.messages = {message};
  // An inactive level still leaves a trace for GLM: the body must carry a thinking object of type
  // "disabled". It also leaves the temperature in place, which an active level would mark for
  // omission.
  request.thinking_level = "off";
  request.temperature = 0.2;
  return request;
}

// Reads to the end of the stream. A stall is turned into a "timed out" entry, so a stream that
// hangs shows up as a failed comparison instead of blocking the test run.
std::vector<std::string> drain(ChunkStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    // The deadline is a point in time, so it is worked out anew for each item; the ten seconds
    // bound one wait, not the whole stream.
    auto next = stream.next(StreamClock::now() + 10s);
    if (next.kind == ChunkStream::Next::Kind::End) return out;
    if (next.kind == ChunkStream::Next::Kind::TimedOut) {
      out.push_back("timed out");
      return out;
    }
    // An item is present only for the Item kind, which is why End and TimedOut return before this
    // line.
    out.push_back(describe(*next.item));
  }
}

// The stream task's loop: blocks as they arrive, events as they complete.
std::vector<ChunkItem> parse_in_blocks(const std::vector<std::string_view>& blocks) {
  std::vector<ChunkItem> items;
  base::http::SseReader reader;
  // One parser for the whole body: the pieces of a tool call and the finish reason must survive
  // from one event to the next.
  OpenAiCompatStreamParser parser;
  std::vector<base::http::SseEvent> events;
  // Passes the completed events to the parser and returns true once one of them ends the stream;
  // the events after that one are dropped.
  auto hand_on = [&] {
    for (const auto& event : events) {
      if (parser.on_event(event.data, items)) return true;
    }
    // Emptied so that an event already handed on cannot be parsed a second time with the next
    // block.
    events.clear();
    return false;
  };
  for (std::string_view block : blocks) {
    // The reader goes first, as it fills the list that hand_on empties. If it fails, the items so
    // far are returned without a terminal one.
    if (!reader.feed(block, events) || hand_on()) return items;
  }
  // The end of input may still complete an event, so the parser gets one more round before the end
  // is declared.
  if (!reader.finish(events) || hand_on()) return items;
  // Reached only when no event has ended the stream, so a terminal item is not added twice.
  items.push_back(parser.on_end());
  return items;
}

// Escapes, \u sequences and characters of two to four bytes in every kind
// of delta, the body cut in two at every offset and into pieces of one to
// nine bytes: the same items as the body read whole.
TEST(OpenAiCompatStreamParse, TheSameItemsWhereverTheBodyIsCut) {
  const std::string body =
      frame(
          R"({"choices":[{"delta":{"content":"line\nbreak \"q\" \\ caf\u00e9 \ud83d\ude00"}}]})") +
      frame(R"({"choices":[{"delta":{"reasoning_content":"é 中 😀 \t\/"}}]})") +
      frame(R"({"choices":[{"delta":{"content":[{"type":"text","text":"part \u4e2d"}]}}]})") +
      frame(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"q\": \"\u00e9\\n\"}"}}]}}]})") +
      frame(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + frame("[DONE]");
  const auto whole = describe_all(parse_openai_compat_sse_body(body));
  // Two contents, one thinking, the empty chunk of the finish event and the terminal item with the
  // tool call. Fixing the number keeps the comparisons below from passing on two equally short
  // lists.
  ASSERT_EQ(whole.size(), 5u);
  // The blocks are views into body, which has to stay alive and unchanged while they are parsed.
  const std::string_view text = body;
  // Both ends are included, so an empty first block and an empty last block are tried as well.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // ASSERT stops at the first bad offset, as one fault would otherwise be reported for a great
    // many cuts.
    ASSERT_EQ(describe_all(parse_in_blocks({text.substr(0, cut), text.substr(cut)})), whole)
        << "cut at " << cut;
  }
  // Small pieces put several boundaries into one escape or character, which a single cut cannot
  // do; at size 1 every byte arrives alone.
  for (std::size_t size = 1; size <= 9; ++size) {
    std::vector<std::string_view> pieces;
    // The last piece may be shorter, since substr stops at the end of the text.
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    ASSERT_EQ(describe_all(parse_in_blocks(pieces)), whole) << "pieces of " << size;
  }
}

TEST(OpenAiCompatStream, PostsTheRequestAndDeliversChunksAsTheyArrive) {
  // Declared before the server, and so destroyed after it, because the handler refers to it. The
  // signal in DroppingTheStreamDisconnects follows the same order.
  testing::Signal first_seen;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    connection.write_sse(R"({"choices":[{"delta":{"content":"Hel"}}]})");
    // The rest is sent only once the client has handed out the first chunk.
    if (!first_seen.wait(10s)) return;
    connection.write_sse(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})");
    connection.write_sse("[DONE]");
    connection.end_chunks();
  });
  HttpClient client;
  ChunkStream stream =
      openai_compat_chat_stream(client, context_for(server), hello_request(), OpenAiVendor::Glm);
  // Must return while the response is still open: the server is holding back the second event, so
  // a client that gathered the whole body first would time out here.
  auto first = stream.next(StreamClock::now() + 10s);
  ASSERT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  EXPECT_EQ(describe(*first.item), "content=Hel");
  // The consumer reads the network itself: while the server holds the rest
  // back, a wait still ends at its deadline.
  EXPECT_EQ(stream.next(StreamClock::now() + 50ms).kind, ChunkStream::Next::Kind::TimedOut);
  // Has to come after the timeout check above; earlier, "lo" could arrive within the 50 ms and the
  // wait would yield an item.
  first_seen.notify();
  // The finish reason came with "lo" but is shown only in the terminal item, once [DONE] has been
  // read.
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"content=lo", "done finish=stop"}));

  // Exactly one request: the timed-out wait must not have made the client send it again.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/chat/completions");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  EXPECT_EQ(recorded.header("X-Team"), "blue");
  EXPECT_EQ(recorded.header("User-Agent"), "Tarsk-linux_x86_64/0.0.1");
  // Asks the server for a body without compression, so the events can be read as the bytes come
  // in.
  EXPECT_EQ(recorded.header("Accept-Encoding"), "identity");
  // Compared as text, so the order of the keys counts too, not only their values.
  EXPECT_EQ(
      recorded.body,
      R"({"model":"glm-4.6","messages":[{"role":"user","content":"hello"}],"temperature":0.2,)"
      R"("stream":true,"stream_options":{"include_usage":true},)"
      R"("thinking":{"type":"disabled","clear_thinking":true}})");
}

TEST(OpenAiCompatStream, FailuresEndTheStreamWithOneError) {
  FakeHttpServer server([&](FakeConnection& connection) {
    // Loops because one connection may carry several requests; the same client is used for all the
    // blocks below.
    while (auto request = connection.read_request()) {
      if (request->target == "/v1/chat/completions") {
        connection.respond(400, R"({"error":{"message":"max_completion_tokens is too large"}})");
      } else if (request->target == "/v1/many/chat/completions") {
        // Forty events and a line that is not UTF-8 in one write: the items
        // of the events all come, in order, before the error.
        std::string body;
        for (int i = 0; i < 40; ++i) {
          // Doubled braces are fmt's escape for single ones; only the inner {} takes the number.
          body +=
              fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", i);
        }
        // The byte 0xFF cannot occur in UTF-8, so this line fails whatever stands around it.
        body += "data: \xFF\n\n";
        connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
        connection.write_chunk(body);
        connection.end_chunks();
        return;
      } else {
        connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
        connection.write_sse(R"({"choices":[{"delta":{"content":"partial"}}]})");
        // Closing without end_chunks leaves the chunked body without its final chunk, which the
        // client can tell from a normal end.
        connection.close();  // before the last chunk of the body
        return;
      }
    }
  });
  HttpClient client;
  {
    ChunkStream stream = openai_compat_chat_stream(client, context_for(server), hello_request(),
                                                   OpenAiVendor::DeepSeek);
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means the item begins
    // with this text. The rest of the message is left unchecked.
    EXPECT_EQ(
        items[0].rfind("error: Provider error: DeepSeek API error 400 Bad Request: The requested "
                       "max_completion_tokens is too large.",
                       0),
        0u)
        << items[0];
  }
  {
    // The body breaks off after one chunk.
    ProviderRequestContext ctx = context_for(server);
    // Leads to a target that neither of the first two branches matches, so the handler sends one
    // chunk and hangs up.
    ctx.api_path = "/v1/broken";
    ChunkStream stream =
        openai_compat_chat_stream(client, ctx, hello_request(), OpenAiVendor::OpenAi);
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 2u) << fmt::format("{}", fmt::join(items, " / "));
    EXPECT_EQ(items[0], "content=partial");
    // Only the prefix is compared, as the rest describes the transport failure.
    EXPECT_EQ(items[1].rfind("error: Provider error: Stream error: ", 0), 0u) << items[1];
  }
  {
    ProviderRequestContext ctx = context_for(server);
    ctx.base_url = server.url("/v1/many");
    ChunkStream stream =
        openai_compat_chat_stream(client, ctx, hello_request(), OpenAiVendor::OpenAi);
    const auto items = drain(stream);
    // Forty contents and one error. It must be an ASSERT, since the loop and the last check index
    // into the list.
    ASSERT_EQ(items.size(), 41u) << fmt::format("{}", fmt::join(items, " / "));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(items[i], fmt::format("content={}", i));
    EXPECT_EQ(items[40], "error: Provider error: Invalid UTF-8 in stream event");
  }
  {
    // Nothing listens.
    ProviderRequestContext ctx = context_for(server);
    ctx.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
    ChunkStream stream = openai_compat_chat_stream(client, ctx, hello_request(), OpenAiVendor::Xai);
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    // A failed connection is reported as an item of the stream, in the same way as an HTTP error
    // status.
    EXPECT_EQ(items[0].rfind("error: Provider error: Request failed: ", 0), 0u) << items[0];
  }
  {
    // A custom provider without a base URL never sends its key anywhere.
    ProviderRequestContext ctx = context_for(server);
    ctx.base_url.reset();
    // The earlier blocks have already left requests on the server, so the check is that the number
    // does not grow.
    const std::size_t before = server.requests().size();
    ChunkStream stream =
        openai_compat_chat_stream(client, ctx, hello_request(), OpenAiVendor::Custom);
    // The missing URL also comes out as a single item, so callers find it by reading the stream.
    EXPECT_EQ(drain(stream),
              std::vector<std::string>{"error: Validation error: Base URL is required"});
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST(OpenAiCompatStream, DroppingTheStreamDisconnects) {
  testing::Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    connection.write_sse(R"({"choices":[{"delta":{"content":"a"}}]})");
    // Notifies only if the client really goes away; if the wait runs out, the signal stays unset
    // and the test fails.
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  HttpClient client;
  {
    // The inner scope is the point of the test: leaving it destroys the stream while the response
    // is still open, and the client itself lives on.
    ChunkStream stream = openai_compat_chat_stream(client, context_for(server), hello_request(),
                                                   OpenAiVendor::OpenAi);
    auto first = stream.next(StreamClock::now() + 10s);
    // With one item in hand, the request is known to be under way, so the drop hits a live
    // response and not a connection still being set up.
    ASSERT_EQ(first.kind, ChunkStream::Next::Kind::Item);
  }
  // Checked after the scope has closed, because the destruction of the stream is what sets off the
  // signal.
  EXPECT_TRUE(disconnected.wait(10s));
}

}  // namespace
}  // namespace tarsk::providers
