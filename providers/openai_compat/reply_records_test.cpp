/*
 * Feeds literal JSON to the reply, model list, embedding and Gemini chunk parsers and compares the
 * outcome with exact values or exact error messages. The error wording is therefore part of what
 * is checked: rewording a message breaks these tests even when the refusal stays the same. Later
 * tests take records built by hand instead of text, and follow them through tool call merging,
 * tool call conversion, finish reason mapping and key redaction. The embedding part also runs two
 * readers on the same text and requires them to agree to the last bit. No state passes from one
 * test to another.
 */
#include "providers/openai_compat/reply_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "providers/openai_compat/embedding_records.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream_pieces.hpp"
#include "tests/support/json_print.hpp"

namespace tarsk::providers {
namespace {

using base::json::Json;

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
// After a failed read the caller gets a default reply, so nothing dereferences an empty result and
// the test goes on to report its own mismatches.
OpenAIResponse read_ok(std::string_view text) {
  auto reply = parse_openai_response(text);
  EXPECT_TRUE(reply.has_value()) << text << ": " << (reply ? "" : reply.error().message);
  return reply ? *reply : OpenAIResponse{};
}

// One wrongly typed field anywhere, however deep, fails the whole reply; there is no partial
// result to fall back on. Unknown keys are the exception, since their content is not checked.
TEST(OpenAiReplyRecords, RefusesWholeReplyOnAnyBadPart) {
  // An error of "*" means that the read must fail but its message is not compared, which suits
  // plain syntax errors.
  struct Case {
    const char* text;
    const char* error;  // "" when the read succeeds
  };
  // Neighbouring rows mark the edges. A null `usage` or `delta` counts as absent, while a null
  // `choices` is refused. 4294967296 is 2^32, one more than a u32 holds, and 12.0 is refused for
  // being written as a floating point number although its value is whole. Repeating `content`
  // fails, but repeating the unknown key `x` does not. White space may follow the reply; a second
  // JSON value may not.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"choices":[]})", ""},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"usage":null})", ""},
      {R"({"usage":{}})", ""},
      {R"({"usage":{"prompt_tokens":null}})", "invalid type: null, expected u32"},
      {R"({"usage":{"total_tokens":12.0}})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"usage":{"total_tokens":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"usage":{"total_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"choices":[{"delta":[]}]})", "invalid type: sequence, expected struct OpenAIDelta"},
      {R"({"choices":[{"delta":"x"}]})", "invalid type: string \"x\", expected struct OpenAIDelta"},
      {R"({"choices":[{"message":5}]})",
       "invalid type: integer `5`, expected struct OpenAIMessageResp"},
      {R"({"choices":[{"delta":null}]})", ""},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
      {R"({"choices":[{"delta":{"x":1,"x":2}}]})", ""},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
       "invalid type: null, expected u64"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":5}}]}}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a"} {"id":"b"})", "*"},
      {R"({"id":"a"}  )"
       "\r\n\t",
       ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      // The array form: fields in order, only defaulted ones may be left out.
      {R"(["x","m",[],null])", ""},
      {R"(["x","m"])", "invalid length 2, expected struct OpenAIResponse with 4 elements"},
      {R"(["x","m",[],null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"choices":[[null,null,"stop"]]})", ""},
      {R"({"choices":[[null,["a"],null]]})", "invalid type: sequence, expected struct OpenAIDelta"},
      {R"({"usage":[1,2]})", ""},
      {R"({"choices":[{"delta":{"tool_calls":[[0,"id","function"]]}}]})",
       "invalid length 3, expected struct OpenAIToolCallDelta with 4 elements"},
      {"not json", "*"},
  };
  for (const auto& c : cases) {
    auto reply = parse_openai_response(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(reply.has_value()) << c.text << ": " << (reply ? "" : reply.error().message);
    } else {
      // Has to be an ASSERT, because error() may not be read from a result that holds a value. A
      // failure here ends the test, so the rows after it are not tried.
      ASSERT_FALSE(reply.has_value()) << c.text;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(reply.error().message, c.error) << c.text;
      }
    }
  }
}

TEST(OpenAiReplyRecords, ReadsFieldsByTheirRules) {
  // One reply that mixes the cases: a first choice with a delta full of known, unknown and
  // repeated keys, and a second choice that has only a message.
  const auto reply = read_ok(
      R"({"id":"r1","object":"chat.completion.chunk","model":"m","usage":{"prompt_tokens":3,)"
      R"("completion_tokens":4,"total_tokens":99,"details":{"x":1}},"choices":[)"
      R"({"index":5,"finish_reason":"stop","delta":{"content":"","reasoning_content":"think",)"
      R"("reasoning":[{"text":"a"},{"text":"b"}],"reasoning_details":[{"text":"d1"},{"type":"x"}],)"
      R"("images":[{"image_url":{"url":"u"}}],"text":"alt","text":"later",)"
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f",)"
      R"("arguments":{"b":1,"a":[true,null]}}},{"index":2,"function":{"arguments":""}},)"
      R"({"index":3,"function":{"arguments":null}}]}},{"message":{"content":5}}]})");
  EXPECT_EQ(reply.id, "r1");
  EXPECT_EQ(reply.model, "m");
  // The total is kept as sent: 99 here, although 3 + 4 is 7.
  EXPECT_EQ(reply.usage, (OpenAIUsage{3, 4, 99}));
  ASSERT_EQ(reply.choices.size(), 2u);
  const OpenAIChoice& first = reply.choices[0];
  EXPECT_EQ(first.finish_reason, "stop");
  // Each choice fills only the side it was sent; a delta is not copied into `message`.
  EXPECT_FALSE(first.message.has_value());
  ASSERT_TRUE(first.delta.has_value());
  const OpenAIDelta& delta = *first.delta;
  EXPECT_EQ(delta.content, std::nullopt);  // an empty string is no text
  EXPECT_EQ(delta.reasoning_content, "think");
  // `reasoning` came as an array of objects, and their texts are joined with nothing in between.
  EXPECT_EQ(delta.reasoning, "ab");
  // The details keep one entry per element. The second element has no `text` and still holds its
  // place with an empty value, so positions match the reply.
  EXPECT_EQ(delta.reasoning_details,
            (std::vector<ReasoningDetail>{{std::string("d1")}, {std::nullopt}}));
  // Two entries although three unknown pairs were sent: `text` came twice, and the later value
  // replaced the earlier one. The same repetition of a known field would fail the read.
  ASSERT_EQ(delta.extra_fields.size(), 2u);
  EXPECT_EQ(delta.extra_fields.at("text").get(), Json("later"));
  EXPECT_EQ(base::json::compact(delta.extra_fields.at("images").get()),
            R"([{"image_url":{"url":"u"}}])");
  ASSERT_TRUE(delta.tool_calls.has_value());
  const auto& calls = *delta.tool_calls;
  ASSERT_EQ(calls.size(), 3u);
  // Arguments sent as an object become compact JSON text with the keys in their sent order, `b`
  // before `a`. Sorting them would change the text passed on. The missing `index` reads as 0.
  EXPECT_EQ(calls[0],
            (OpenAIToolCallDelta{0, "c", "function",
                                 OpenAIToolCallFunctionDelta{"f", R"({"b":1,"a":[true,null]})"}}));
  EXPECT_EQ(calls[1].index, 2u);
  // For arguments an empty string is a value and only null is absent, unlike `content`, where the
  // empty string also reads as absent.
  EXPECT_EQ(calls[1].function->arguments, "");
  EXPECT_EQ(calls[2].function->arguments, std::nullopt);
  // A number is no text, and does not fail the read.
  EXPECT_EQ(reply.choices[1].message->content, std::nullopt);
}

// Checks json_value_text by itself; the reply code uses it to find visible text under alternative
// keys.
TEST(OpenAiReplyRecords, TextValueRuleCollectsNestedText) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // A key whose value gives no text is passed over rather than ending the search: with `text`
  // empty, `content` supplies "x", and with `text` set to 5, `delta` supplies "d". When both
  // `text` and `content` hold text, `text` wins and they are not joined, whereas array elements
  // are joined. Strings under keys such as `type` or `url` are not picked up, so an image part
  // gives none.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(12)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
      {R"({"parts":[{"text":"x"}]})", "x"},
      {R"({"text":"","content":"x"})", "x"},
      {R"({"delta":{"text":"d"},"text":5})", "d"},
      {R"({"text":"first","content":"second"})", "first"},
      {R"({"type":"image_url","image_url":{"url":"u"}})", std::nullopt},
      {R"({"output_text":"o"})", "o"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_text(base::json::parse(c.json).value()), c.text) << c.json;
  }
}

// The two list readers differ on a missing `data`: read_model_entries reports an error, while
// read_siliconflow_model_items gives an empty list. The second one still refuses a null `data`, so
// absent and null must stay distinct.
TEST(OpenAiReplyRecords, ModelListEnvelopes) {
  EXPECT_EQ(
      read_model_entries(R"({"object":"list","data":[{"id":"a","owned_by":"x"},{"id":"b"}]})"),
      (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_model_entries(R"({"data":["a"]})").has_value());
  EXPECT_EQ(read_model_entries(R"({"object":"list"})").error().message, "missing field `data`");
  EXPECT_EQ(read_siliconflow_model_items(R"({"object":"list"})"), std::vector<std::string>{});
  EXPECT_FALSE(read_siliconflow_model_items(R"({"data":null})").has_value());
  // An item may also come as an array of its fields in order, which makes ["img"] an item with the
  // id "img".
  EXPECT_EQ(read_siliconflow_model_items(R"({"data":[["img"]]})"), std::vector<std::string>{"img"});
  EXPECT_EQ(read_siliconflow_model_items(R"({"data":[{"x":1}]})").error().message,
            "missing field `id`");
}

// The function returns an optional, so unreadable text and a readable chunk with nothing to pass
// on look the same to the caller: both are nullopt.
TEST(GeminiCompatChunk, TurnsFirstCandidateIntoChunk) {
  using core::FinishReason;
  struct Case {
    const char* data;
    std::optional<core::ChatStreamChunk> expected;
  };
  // Builds the expected chunk; an argument given as {} leaves that field unset.
  auto chunk = [](std::optional<std::string> content, std::optional<std::string> thinking,
                  std::optional<core::TokenUsage> usage, std::optional<FinishReason> finish) {
    core::ChatStreamChunk out;
    out.content = std::move(content);
    out.thinking = std::move(thinking);
    out.usage = usage;
    out.finish_reason = finish;
    return out;
  };
  // In the first row the parts marked as thought give "plan " + "more", the others give "Hi" +
  // "!", the part without text adds nothing, and the second candidate is ignored. Usage without a
  // candidate gives no chunk. Once there is one, missing or null counts read as 0, so a lone
  // candidate count of 7 becomes {0, 7, 0}. Finish reasons match by exact case: "STOP" is Stop,
  // but "stop" is Other.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"plan ","thought":true},{"text":"Hi"},)"
       R"({"thought":true},{"text":"!","thought":false},{"text":"more","thought":true}]}},)"
       R"({"content":{"parts":[{"text":"ignored"}]}}]})",
       chunk("Hi!", "plan more", {}, {})},
      {R"({"usageMetadata":{"promptTokenCount":1}})", std::nullopt},
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":1}})", std::nullopt},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
       chunk({}, {}, {}, FinishReason::OutputLimit)},
      {R"({"candidates":[{"content":null,"finishReason":"SPII"}],)"
       R"("usageMetadata":{"candidatesTokenCount":7,"totalTokenCount":null}})",
       chunk({}, {}, core::TokenUsage{0, 7, 0}, FinishReason::ContentFilter)},
      {R"({"candidates":[{"finishReason":"stop"}]})", chunk({}, {}, {}, FinishReason::Other)},
      {R"({"candidates":[{"content":{}}]})", std::nullopt},
      {R"({"candidates":[{"content":{"parts":[]}}]})", std::nullopt},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]} x)", std::nullopt},
      {R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})", std::nullopt},
      // The array forms: every member up to the last one, content's parts
      // included; one element short fails the whole chunk.
      {R"([[[[[["a",false],["b",true]]],"STOP"]],[1,2,3]])",
       chunk("a", "b", core::TokenUsage{1, 2, 3}, FinishReason::Stop)},
      {R"({"candidates":[[{"parts":[["a"]]},null]]})", std::nullopt},
      {R"({"candidates":[[{"parts":[["a",null]]}]]})", std::nullopt},
      {R"({"candidates":[{"content":[],"finishReason":"STOP"}]})", std::nullopt},
      {R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":[1,2]})", std::nullopt},
      {R"([[{"finishReason":"STOP"}]])", std::nullopt},
      {R"([[{"finishReason":"STOP"}],null,1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gemini_compat_chunk(c.data), c.expected) << c.data;
  }
}

// Covers how pieces of streamed tool calls are gathered: the index picks the slot, and the slot's
// fields build up over several pieces.
TEST(ToolCallPieces, MergeByIndex) {
  std::vector<ToolCallAccumulator> calls;
  auto piece = [](std::uint64_t index, std::optional<std::string> id,
                  std::optional<std::string> name, std::optional<std::string> arguments) {
    OpenAIToolCallDelta delta;
    delta.index = index;
    delta.id = std::move(id);
    // The function part is set only when a name or arguments are given, so a piece can also be
    // built without one. Arguments of "" count as given.
    if (name || arguments)
      delta.function = OpenAIToolCallFunctionDelta{std::move(name), std::move(arguments)};
    return delta;
  };
  // These two pieces make one call. The id is stored trimmed as "c2", the blank id that follows
  // does not erase it, and the arguments are appended as they are: `{"a":` + `1}` gives `{"a":1}`.
  EXPECT_TRUE(accumulate_tool_call_delta(calls, piece(2, " c2 ", "f", R"({"a":)")));
  EXPECT_TRUE(accumulate_tool_call_delta(calls, piece(2, "   ", " f ", "1}")));
  EXPECT_TRUE(accumulate_tool_call_delta(calls, piece(0, {}, {}, "")));
  // Index 2 came first and made the list three long. Slot 1 never received a piece, yet it exists
  // with the type "function" and an empty name, because a slot's position in the list is its
  // index.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (ToolCallAccumulator{"", "function", "", ""}));
  EXPECT_EQ(calls[1], (ToolCallAccumulator{"", "function", "", ""}));
  EXPECT_EQ(calls[2], (ToolCallAccumulator{"c2", "function", "f", R"({"a":1})"}));

  // An index far out of reach is refused instead of growing the list.
  EXPECT_FALSE(accumulate_tool_call_delta(calls, piece(kMaxStreamToolCalls, "x", "g", "{}")));
  // Adding 1 to this index wraps to 0 in 64 bits, so a size check made on index + 1 would let it
  // through. The comparison has to be on the index itself.
  EXPECT_FALSE(accumulate_tool_call_delta(calls, piece(UINT64_MAX, "x", "g", "{}")));
  // A refused piece leaves the list exactly as it was.
  EXPECT_EQ(calls.size(), 3u);
}

TEST(SharedOpenAiRecords, FinishReasons) {
  using core::FinishReason;
  // Matching is by exact case, and any other text, the empty one included, maps to Other instead
  // of failing. The older `function_call` shares its result with `tool_calls`.
  const std::pair<const char*, FinishReason> cases[] = {
      {"stop", FinishReason::Stop},
      {"tool_calls", FinishReason::ToolCalls},
      {"function_call", FinishReason::ToolCalls},
      {"length", FinishReason::OutputLimit},
      {"content_filter", FinishReason::ContentFilter},
      {"Stop", FinishReason::Other},
      {"", FinishReason::Other},
      {"STOP", FinishReason::Other},
  };
  for (const auto& [text, reason] : cases)
    EXPECT_EQ(parse_openai_finish_reason(text), reason) << text;
}

// Conversion for a reply that arrived whole: each entry becomes one call, with no merging by
// index.
TEST(SharedOpenAiRecords, ConvertsReplyToolCalls) {
  auto entry = [](std::uint64_t index, std::optional<std::string> id,
                  std::optional<std::string> type,
                  std::optional<OpenAIToolCallFunctionDelta> function) {
    return OpenAIToolCallDelta{index, std::move(id), std::move(type), std::move(function)};
  };
  // Two entries share index 0 and must still come out as two calls. Between them the entries cover
  // ids that are blank, padded and absent, and types that are absent, padded and empty.
  const std::vector<OpenAIToolCallDelta> entries = {
      entry(0, "  ", {}, OpenAIToolCallFunctionDelta{"get_weather", {}}),
      entry(0, " call_9 ", " custom ", OpenAIToolCallFunctionDelta{"  lookup  ", R"({"q":1})"}),
      entry(7, {}, "", OpenAIToolCallFunctionDelta{"f", ""}),
  };
  // A made-up id uses the entry's own index, not its position: the third entry gives
  // call_tarsk_abc123_7, not _2. The seed goes between prefix and index, which keeps ids from
  // different replies apart. A sent id is only trimmed, and missing arguments become an empty
  // string.
  auto calls = convert_reply_tool_calls(entries, std::string("abc123"));
  ASSERT_TRUE(calls.has_value()) << calls.error().display();
  EXPECT_EQ(*calls, (std::vector<core::ToolCall>{
                        {"call_tarsk_abc123_0", "function", {"get_weather", ""}},
                        {"call_9", "custom", {"lookup", R"({"q":1})"}},
                        {"call_tarsk_abc123_7", "function", {"f", ""}},
                    }));
  // With no seed the id is just prefix and index, so two such replies can produce the same id.
  auto unseeded = convert_reply_tool_calls({entries[0]}, std::nullopt);
  EXPECT_EQ(unseeded->at(0).id, "call_tarsk_0");
  EXPECT_EQ(convert_reply_tool_calls({}, std::nullopt), std::vector<core::ToolCall>{});

  // The first entry is good, yet the result is an error: one bad entry discards the calls already
  // converted.
  const auto no_function = convert_reply_tool_calls({entries[1], entry(1, "c", {}, {})}, {});
  EXPECT_EQ(no_function.error().display(),
            "Provider error: Tool call response missing function payload");
  const auto blank_name = convert_reply_tool_calls(
      {entries[1], entry(1, "c", {}, OpenAIToolCallFunctionDelta{" ", {}})}, {});
  EXPECT_EQ(blank_name.error().display(),
            "Provider error: Tool call response missing function.name");
  const auto no_name =
      convert_reply_tool_calls({entry(0, "c", {}, OpenAIToolCallFunctionDelta{{}, "{}"})}, {});
  // message() is the bare text, while display() puts "Provider error: " in front of it.
  EXPECT_EQ(no_name.error().message(), "Tool call response missing function.name");
}

TEST(SharedOpenAiRecords, RedactsKeys) {
  EXPECT_EQ(redact_api_key("GET https://x/?key=sk-1 failed", "sk-1"),
            "GET https://x/?key=[REDACTED] failed");
  EXPECT_EQ(redact_api_key("sk-1sk-1 and sk-1", "sk-1"), "[REDACTED][REDACTED] and [REDACTED]");
  // Matches are taken from left to right without overlap: the first two letters are replaced, and
  // the third can no longer form a pair.
  EXPECT_EQ(redact_api_key("aaa", "aa"), "[REDACTED]a");
  // An empty key would match at every position, so it has to leave the text alone.
  EXPECT_EQ(redact_api_key("text", ""), "text");

  core::Result<int> failed = std::unexpected(core::CoreError::provider("bad key k9"));
  // Only the error text changes; the error is still a provider error.
  const auto redacted = redacted_error_text(std::move(failed), "k9");
  EXPECT_EQ(redacted.error().display(), "Provider error: bad key [REDACTED]");
  // A result that holds a value passes through unchanged.
  EXPECT_EQ(redacted_error_text(core::Result<int>(4), "k9"), core::Result<int>(4));
}

TEST(EmbeddingRecords, WritesBodyAndReadsVectorsInReplyOrder) {
  EXPECT_EQ(embedding_request_text({"text-embedding-3-small", {"a", "b"}, std::nullopt}),
            R"({"model":"text-embedding-3-small","input":["a","b"]})");
  // Dimensions are left out only when unset. An explicit 0 in the next check is still written, so
  // the code must test for presence and not for a non-zero value.
  EXPECT_EQ(embedding_request_text({"m", {}, 256}), R"({"model":"m","input":[],"dimensions":256})");
  EXPECT_EQ(embedding_request_text({"m", {"x"}, 0}),
            R"({"model":"m","input":["x"],"dimensions":0})");

  // The item with index 1 stands first in the reply and stays first in the result: `index` is not
  // used for sorting. A caller that relies on input order has to know this.
  EXPECT_EQ(
      read_openai_embed_response(
          R"({"object":"list","model":"m","usage":{"prompt_tokens":1},"data":[)"
          R"({"index":1,"object":"embedding","embedding":[1,2.5]},{"index":0,"embedding":[-0.5]}]})"),
      (std::vector<std::vector<float>>{{1.0f, 2.5f}, {-0.5f}}));
  EXPECT_EQ(read_openai_embed_response(R"({"data":[]} )"), std::vector<std::vector<float>>{});
  // The outer brackets are the list, the next an item in array form, and the inner ones its
  // vector.
  EXPECT_EQ(read_openai_embed_response(R"({"data":[[[1]]]})"),
            (std::vector<std::vector<float>>{{1.0f}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // The first two rows show that `data` and `embedding` have no default, unlike `choices` in a
  // chat reply. A number in quotes is not converted.
  const Case failures[] = {
      {R"({"object":"list"})", "missing field `data`"},
      {R"({"data":[{"index":0}]})", "missing field `embedding`"},
      {R"({"data":[{"embedding":["1"]}]})", "invalid type: string \"1\", expected f32"},
      {R"({"data":[{"embedding":[1],"embedding":[2]}]})", "duplicate field `embedding`"},
      {R"({"data":[5]})", "invalid type: integer `5`, expected struct OpenAIEmbedData"},
      {R"("x")", "invalid type: string \"x\", expected struct OpenAIEmbedResponse"},
  };
  for (const auto& c : failures) {
    auto read = read_openai_embed_response(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.error) << c.text;
  }
  // The same bad input goes through the other reader, whose message names its own record type.
  // Sharing one record between the two would change this text.
  EXPECT_EQ(read_embed_resp(R"({"data":[5]})").error().message,
            "invalid type: integer `5`, expected struct EmbedDataItem");
  EXPECT_FALSE(read_openai_embed_response(R"({"data":[]} x)").has_value());
}

// The quick reading gives exactly the strict one's vectors, bit for bit, or
// leaves the text to it.
TEST(EmbeddingRecords, TheQuickReadingGivesTheStrictVectorsOrNone) {
  // Compares the raw bytes because == treats 0.0 and -0.0 as equal and would hide a lost sign. The
  // bar after each vector marks its end, so that {1},{2} does not look like {1,2}.
  const auto bits = [](const std::vector<std::vector<float>>& vectors) {
    std::string out;
    for (const auto& v : vectors)
      out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)).push_back('|');
    return out;
  };
  // One vector of 4000 numbers, nearly all with 18 decimals, built once by calling the lambda on
  // the spot.
  const std::string many = [] {
    std::string text = R"({"data":[{"embedding":[)";
    for (int i = 0; i < 4000; ++i) text += (i ? ",0.123456789012345678" : "0.1");
    return text + "]}]}";
  }();
  // Numbers at the edges that the quick reader must still handle: 18446744073709551615 is the
  // largest 64-bit unsigned integer, 1e-46 is below the smallest float and rounds to zero, and
  // 3.4028234e38 just fits. The model name "-0" checks that text inside a string is not mistaken
  // for a number.
  const std::string quick[] = {
      R"({"object":"list","data":[{"object":"embedding","index":0,)"
      R"("embedding":[0.1,-2.5e-3,7,-3,18446744073709551615,1e-46,3.4028234e38]}],)"
      R"("model":"-0","usage":{"total_tokens":1}})",
      R"({"data":[{"embedding":[]},{"index":1,"embedding":[0,-1.0]}]})",
      R"({"data":[{"embedding":[-0.0]}]})",
      R"({"data":[]})",
  };
  for (const std::string& text : quick) {
    const auto read = read_embed_vectors_quickly(text);
    const auto strict = read_openai_embed_response_strictly(text);
    ASSERT_TRUE(read && strict) << text;
    EXPECT_EQ(bits(*read), bits(*strict)) << text;
  }
  // Being left to the strict reader does not mean being wrong: the array form item is valid to it,
  // while 3.5e38 is beyond the float range.
  const std::string left[] = {
      R"({"data":[{"embedding":[0,-0]}]})",  // "-0" is a double to the strict reader
      R"({"data":[[[1]]]})",                 // an item in its array form
      R"({"data":[{"embedding":[1],"embedding":[2]}]})",
      R"({"data":[],"data":[]})",
      R"({"data":[{"embedding":[3.5e38]}]})",
      R"({"data":[{"embedding":[1,"2"]}]})",
      R"({"data":[{"index":0}]})",
      R"({"object":"list"})",
      R"({"data":null})",
      R"([{"data":[]}])",
      R"({"data":[]} x)",
      R"( {"data":[{"embedding":[1]}]} )",  // white space around it
      "\xEF\xBB\xBF{\"data\":[]}",
      many,
  };
  for (const std::string& text : left) {
    EXPECT_FALSE(read_embed_vectors_quickly(text)) << text;
    const auto read = read_openai_embed_response(text);
    const auto strict = read_openai_embed_response_strictly(text);
    // Whatever the quick reader leaves, the public function must match the strict one in outcome,
    // in vectors and in error message, so a caller cannot tell which reader did the work.
    ASSERT_EQ(read.has_value(), strict.has_value()) << text;
    if (read) {
      EXPECT_EQ(bits(*read), bits(*strict)) << text;
    } else {
      EXPECT_EQ(read.error().message, strict.error().message) << text;
    }
  }
  // Guards against a long vector being cut short, which comparing two readers with the same limit
  // would not show.
  EXPECT_EQ(read_openai_embed_response(many)->front().size(), 4000u);
}

}  // namespace
}  // namespace tarsk::providers
