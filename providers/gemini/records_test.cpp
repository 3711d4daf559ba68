/*
 * Checks the strict reading of Gemini replies and the exact text written for contents. Accepted
 * input is compared member by member, refused input only for the fact that it fails, and written
 * output as compact text, which makes member order part of the check. No network or adapter is
 * involved.
 */
#include "providers/gemini/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;

TEST(GeminiRecordsTest, ReadsReplies) {
  // The text begins and ends with a space, which must be tolerated. Unknown keys such as "index"
  // and "modelVersion" are skipped.
  auto reply = read_gemini_response(
      R"( {"candidates":[{"content":{"role":"model","parts":[)"
      R"({"text":"why","thought":true},{"text":"Hi"},{"thought":true},{"videoMetadata":{}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"AA=="}},)"
      R"({"functionCall":{"name":"f","args":{"a":1,"a":2}}},)"
      R"({"functionResponse":{"name":"g","response":7}}]},"finishReason":"STOP","index":0},)"
      R"({"content":null}],"error":null,"promptFeedback":null,"modelVersion":"x",)"
      R"("usageMetadata":{"promptTokenCount":5,"totalTokenCount":null}} )");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(reply->error);
  EXPECT_FALSE(reply->prompt_feedback);
  ASSERT_EQ(reply->candidates->size(), 2u);
  const GeminiCandidate& first = reply->candidates->front();
  EXPECT_EQ(first.finish_reason, "STOP");
  EXPECT_EQ(first.content->role, "model");
  const auto& parts = first.content->parts;
  // Seven parts in, seven out: a part that says nothing known is kept as an empty one, so
  // positions do not shift.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[0], (GeminiPart{"why", true, {}, {}, {}}));
  EXPECT_EQ(parts[1], (GeminiPart{"Hi", {}, {}, {}, {}}));
  EXPECT_EQ(parts[2], (GeminiPart{{}, true, {}, {}, {}}));
  EXPECT_EQ(parts[3], GeminiPart{});
  EXPECT_EQ(parts[4].inline_data, (GeminiInlineData{"image/png", "AA=="}));
  // A key given twice is refused in a record but not inside free-form arguments, where the last
  // value wins.
  EXPECT_EQ(base::json::compact(parts[5].function_call->args.get()), R"({"a":2})");
  EXPECT_EQ(parts[6].function_response->response.get(), Json(7));
  // The null content is dropped, but its candidate still counts.
  EXPECT_FALSE(reply->candidates->at(1).content);
  EXPECT_EQ(gemini_usage(*reply->usage_metadata), (core::TokenUsage{5, 0, 0}));

  // Records given as arrays are read by position.
  auto positional = read_gemini_response(
      R"([null,null,[[["user",[["t",null,null,null,null]]],"MAX_TOKENS"]],[1,2,3]])");
  // The outer four places are error, prompt feedback, candidates and usage. The candidate is
  // [content, finish reason], its content [role, parts], and its part has five places, of which
  // only the text is set.
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->candidates->front().content->parts.front().text, "t");
  EXPECT_EQ(gemini_usage(*positional->usage_metadata), (core::TokenUsage{1, 2, 3}));
  auto empty_parts = read_gemini_response(R"({"candidates":[{"content":{"parts":[]}}]})");
  ASSERT_TRUE(empty_parts);
  EXPECT_TRUE(empty_parts->candidates->front().content->parts.empty());
}

TEST(GeminiRecordsTest, RefusesUnreadableReplies) {
  // Each text breaks one rule: first missing required members, then counts that are negative,
  // fractional or one above the 32-bit limit, repeated keys, a second value, wrong types, arrays
  // shorter than four, and finally text that is not JSON.
  const std::string_view cases[] = {
      R"({"candidates":[{"content":{"role":"model"}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"AA=="}}]}}]})",
      R"({"usageMetadata":{"totalTokenCount":-1}})",
      R"({"usageMetadata":{"totalTokenCount":1.5}})",
      R"({"usageMetadata":{"totalTokenCount":4294967296}})",
      R"({"candidates":[],"candidates":[]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})",
      R"({"candidates":[]} {})",
      R"({"candidates":{}})",
      R"({"candidates":[{"finishReason":5}]})",
      R"([null,null,null])",
      R"([[1,2,3]])",
      "[DONE]",
      "",
  };
  for (std::string_view text : cases) EXPECT_FALSE(read_gemini_response(text)) << text;
}

TEST(GeminiRecordsTest, WritesContents) {
  GeminiPart full;
  full.text = "t";
  // False and not unset, to show that it is written out.
  full.thought = false;
  full.inline_data = GeminiInlineData{"image/png", "AA=="};
  // "b" stands before "a" so that sorting the arguments would show in the output.
  full.function_call = GeminiFunctionCall{"f", base::json::parse(R"({"b":1,"a":2})").value()};
  full.function_response = GeminiFunctionResponse{"f", Json("ok")};
  const struct {
    GeminiContent content;
    std::string_view json;
  } cases[] = {
      {GeminiContent{std::nullopt, {GeminiPart{"only text", {}, {}, {}, {}}}},
       R"({"parts":[{"text":"only text"}]})"},
      {GeminiContent{"user", {}}, R"({"role":"user","parts":[]})"},
      {GeminiContent{"model", {GeminiPart{}, full}},
       R"({"role":"model","parts":[{},{"text":"t","thought":false,"inlineData":{"mimeType":"image/png","data":"AA=="},)"
       R"("functionCall":{"name":"f","args":{"b":1,"a":2}},"functionResponse":{"name":"f","response":"ok"}}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::json::compact(gemini_content_json(c.content)), c.json);
}

}  // namespace
}  // namespace tarsk::providers
