/*
 * Checks request building by comparing JSON texts, so key order, left-out members and dropped
 * content are pinned down along with the values. Requests go through build_gemini_request and
 * gemini_request_json, mostly by way of body_of, and the last test also fills an HTTP request. Two
 * tests run over tables of cases; the third reuses one request and changes it between its checks.
 * No network is used.
 */
#include "providers/gemini/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/request.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/testing/chat_messages.hpp"

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;
using core::chat_testing::call;
using core::chat_testing::image_part;
using core::chat_testing::parts;
using core::chat_testing::text;
using core::chat_testing::tool_result;

std::string body_of(const core::ChatRequest& request) {
  return gemini_request_json(build_gemini_request(request));
}

// The fixed model matches no thinking-level pattern, and with no sampling, thinking or tools set
// the body is left with contents and systemInstruction only.
std::string body_of(std::vector<core::ChatMessage> messages) {
  core::ChatRequest request;
  request.model = "gemini-2.5-flash";
  request.messages = std::move(messages);
  return body_of(request);
}

// Each case gives a message list and the complete body expected for it, covering system messages,
// tool calls with their results, other roles and images, and an empty list.
TEST(GeminiConvertRequestTest, Conversions) {
  // The empty text must give no text part, and the reasoning content must not show up anywhere in
  // the expected body.
  core::ChatMessage calls = text("assistant", "");
  calls.reasoning_content = "not sent";
  // One list tries several things: empty arguments, arguments that are not JSON and become {},
  // array arguments that stay an array, and id c1 used twice. Both c1 calls keep their own names
  // as functionCalls, but the result for c1 is named later_name.
  calls.tool_calls = {call("c1", "first_name", "{}"), call("c2", "lookup", "not json"),
                      call("c1", "later_name", R"([1,{"x":null}])")};
  core::ChatMessage calls_with_text = text("assistant", "Checking");
  calls_with_text.tool_calls = {call("c3", "g", R"({"q":"a"})")};
  core::ChatMessage empty_calls = text("assistant", "");
  // A present but empty list is not the same as none: it takes the tool-call path, so the expected
  // turn has an empty parts array and no empty text part.
  empty_calls.tool_calls = std::vector<core::ToolCall>{};

  const struct {
    std::string_view name;
    std::vector<core::ChatMessage> messages;
    std::string_view body;
  } cases[] = {
      {"last system message wins, never in contents",
       {text("system", "first"), text("user", "Hi"), text("system", "second")},
       R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"second"}]}})"},
      {"system given as parts; an empty text stays a part",
       {parts("system", {core::ContentPart{"text", "a", {}}, image_part("https://x/y.png")}),
        text("user", "")},
       R"({"contents":[{"role":"user","parts":[{"text":""}]}],"systemInstruction":{"parts":[{"text":"a"}]}})"},
      {"tool calls and results: names by id (later wins), JSON or wrapped results",
       {calls, tool_result("c1", R"({"ok":true})"), tool_result("c2", "42"),
        tool_result("zz", "plain words"), tool_result(std::nullopt, ""), calls_with_text,
        empty_calls},
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"first_name","args":{}}},)"
       R"({"functionCall":{"name":"lookup","args":{}}},{"functionCall":{"name":"later_name","args":[1,{"x":null}]}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"later_name","response":{"ok":true}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":42}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"unknown","response":{"result":"plain words"}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"unknown","response":{"result":""}}}]},)"
       R"({"role":"model","parts":[{"text":"Checking"},{"functionCall":{"name":"g","args":{"q":"a"}}}]},)"
       R"({"role":"model","parts":[]}]})"},
      {"roles and parts: nothing merged, data URLs inline, other images dropped",
       {text("user", "a"), text("user", "b"), text("assistant", "c"), text("critic", "d"),
        parts("user", {image_part("https://example.com/cat.png")}),
        parts("user",
              {core::ContentPart{"image_url", "caption",
                                 core::ImageUrl{"data:image/png;base64,AA=="}},
               image_part("data:image/jpeg;base64,/9j/"), core::ContentPart{"file", {}, {}}})},
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]},)"
       R"({"role":"model","parts":[{"text":"c"}]},{"role":"critic","parts":[{"text":"d"}]},)"
       R"({"role":"user","parts":[]},)"
       R"({"role":"user","parts":[{"text":"caption"},{"inlineData":{"mimeType":"image/jpeg","data":"/9j/"}}]}]})"},
      {"no messages", {}, R"({"contents":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.messages), c.body) << c.name;
}

// Rows pair a model id and thinking settings with the expected generationConfig. The asked-for
// amount is not always sent as given: a budget of 3000 comes out as 4096, and on a level-style
// model a budget of 100 comes out as the level low. A usable style named by the request beats the
// one chosen from the model id.
TEST(GeminiGenerationConfigTest, SamplingAndThinking) {
  const struct {
    std::string_view model;
    std::optional<std::string> level;
    std::optional<std::uint32_t> budget;
    std::optional<std::string> style;
    bool sampling;
    std::string_view config;  // empty: no generationConfig
  } cases[] = {
      {"gemini-2.5-flash", {}, {}, {}, false, ""},
      {"gemini-2.5-flash",
       {},
       {},
       {},
       true,
       R"({"temperature":0.2,"topP":0.8,"maxOutputTokens":100})"},
      {"gemini-2.5-flash", {}, 3000, {}, false, R"({"thinkingConfig":{"thinkingBudget":4096}})"},
      {"gemini-2.5-flash",
       "off",
       {},
       {},
       true,
       R"({"temperature":0.2,"topP":0.8,"maxOutputTokens":100,"thinkingConfig":{"thinkingBudget":0}})"},
      {"gemini-2.5-pro", "minimal", {}, {}, false, R"({"thinkingConfig":{}})"},
      {"gemini-2.5-pro", "default", 3000, {}, false, ""},
      {"gemini-3-pro-preview",
       "high",
       {},
       {},
       true,
       R"({"temperature":0.2,"topP":0.8,"maxOutputTokens":100,"thinkingConfig":{"thinkingLevel":"high"}})"},
      {"gemini-3-pro-preview", "xhigh", {}, {}, false, ""},
      {"models/Gemini-3.1-Flash",
       {},
       100,
       {},
       false,
       R"({"thinkingConfig":{"thinkingLevel":"low"}})"},
      {"learnlm-2-3-x",
       "medium",
       {},
       {},
       false,
       R"({"thinkingConfig":{"thinkingLevel":"medium"}})"},
      {"gemini-3-pro-preview",
       "high",
       {},
       "gemini_thinking_budget",
       false,
       R"({"thinkingConfig":{"thinkingBudget":8192}})"},
      {"gemini-2.5-flash",
       "max",
       {},
       "enable_thinking",
       false,
       R"({"thinkingConfig":{"thinkingBudget":32768}})"},
      {"gemini-2.5-flash", "high", {}, "glm_thinking", false, R"({"thinkingConfig":{}})"},
      {"gemini-2.5-flash", "high", {}, "no_such_style", false, ""},
  };
  for (const auto& c : cases) {
    core::ChatRequest request;
    request.model = std::string(c.model);
    request.thinking_level = c.level;
    request.thinking_budget = c.budget;
    request.thinking_param_style = c.style;
    if (c.sampling) {
      request.temperature = 0.2;
      request.top_p = 0.8;
      request.max_tokens = 100;
    }
    Json body = base::json::parse(body_of(request)).value();
    // The contains test comes first because operator[] on a non-const object would add the missing
    // key as null; an absent config is mapped to the empty text used in the table.
    const std::string config = body.contains("generationConfig")
                                   ? base::json::compact(body["generationConfig"])
                                   : std::string();
    EXPECT_EQ(config, c.config) << c.model << " " << c.level.value_or("-");
  }
}

TEST(GeminiRequestTest, ToolsAndBody) {
  core::ChatRequest request;
  request.model = "gemini-2.5-flash";
  request.messages = {text("user", "Hi")};
  // These extra members must not reach the body; the comparison below would fail on a
  // safetySettings key.
  request.extra_body = base::json::parse(R"({"safetySettings":[]})").value();
  // An empty tool list still gives one tool with no declarations, unlike a request without a list.
  request.tools = std::vector<core::ChatTool>{};
  EXPECT_EQ(
      body_of(request),
      R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"tools":[{"functionDeclarations":[]}]})");

  // The first tool has neither description nor parameters: the description is written empty, the
  // parameters are left out. The second has a different type, which changes nothing, and a $schema
  // key that must come through untouched.
  request.tools = std::vector<core::ChatTool>{
      core::ChatTool{"function", {"bare", std::nullopt, std::nullopt}},
      core::ChatTool{
          "other",
          {"lookup", "Finds", base::json::parse(R"({"type":"object","$schema":"x"})").value()}}};
  request.max_tokens = 5;
  base::http::HttpRequest http;
  gemini_request_body(http, build_gemini_request(request));
  EXPECT_EQ(
      http.body,
      R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"generationConfig":{"maxOutputTokens":5},)"
      R"("tools":[{"functionDeclarations":[{"name":"bare","description":""},)"
      R"({"name":"lookup","description":"Finds","parameters":{"type":"object","$schema":"x"}}]}]})");
  // The header list started empty, so exactly one Content-Type entry is expected.
  EXPECT_EQ(http.headers, (std::vector<base::http::Header>{{"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace tarsk::providers
