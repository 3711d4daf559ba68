/*
 * Pins the exact JSON text that anthropic_request_body writes and the content type it adds. A
 * table pairs filled request records with their bodies as whole strings, so a changed key order, a
 * stray null or extra white space fails a row. A second test covers a request that already has a
 * content type.
 */
#include "providers/anthropic/request_body.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/request.hpp"
#include "base/json/parse.hpp"

namespace tarsk::providers {
namespace {

using Json = nlohmann::ordered_json;

// Sets just the three members that are not optional, so the first row's body shows that unset
// members leave no key behind.
AnthropicRequest minimal() {
  AnthropicRequest request;
  request.model = "claude-sonnet-4-5";
  request.messages = {AnthropicMessage{"user", Json("Hi")}};
  request.max_tokens = 1024;
  return request;
}

TEST(AnthropicRequestBodyTest, Bodies) {
  AnthropicRequest full = minimal();
  full.messages.push_back(AnthropicMessage{
      "assistant", base::json::parse(R"([{"type":"text","text":"Hello"}])").value()});
  full.system = "Be brief.";
  full.temperature = 0.7;
  full.top_p = 0.9;
  full.stream = true;
  full.tools = std::vector<AnthropicTool>{
      AnthropicTool{"lookup", "Finds things", base::json::parse(R"({"type":"object"})").value()},
      AnthropicTool{"bare", std::nullopt,
                    base::json::parse(R"({"type":"object","properties":{}})").value()}};
  // A budget is written only when set: this one gives "budget_tokens":4096, while the adaptive
  // record below has no such key.
  full.thinking = AnthropicThinking{"enabled", 4096};

  AnthropicRequest adaptive = minimal();
  adaptive.thinking = AnthropicThinking{"adaptive", std::nullopt};
  adaptive.output_config = AnthropicOutputConfig{"high"};
  // Present but empty, which must come out as "tools":[] and not vanish like an unset list.
  adaptive.tools = std::vector<AnthropicTool>{};
  // A false value still counts as set, so the body has to hold "stream":false.
  adaptive.stream = false;

  const struct {
    AnthropicRequest request;
    std::string_view body;
  } cases[] = {
      {minimal(),
       R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hi"}],"max_tokens":1024})"},
      {full,
       R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Hello"}]}],"max_tokens":1024,)"
       R"("system":"Be brief.","temperature":0.7,"top_p":0.9,"stream":true,"tools":[)"
       R"({"name":"lookup","description":"Finds things","input_schema":{"type":"object"}},)"
       R"({"name":"bare","input_schema":{"type":"object","properties":{}}}],)"
       R"("thinking":{"type":"enabled","budget_tokens":4096}})"},
      {adaptive,
       R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hi"}],"max_tokens":1024,)"
       R"("stream":false,"tools":[],"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})"},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, since the header check expects exactly one entry.
    base::http::HttpRequest http;
    anthropic_request_body(http, c.request);
    EXPECT_EQ(http.body, c.body);
    EXPECT_EQ(http.headers,
              (std::vector<base::http::Header>{{"content-type", "application/json"}}));
  }
}

// The name already there is spelled "Content-Type": the look-up has to ignore case, or a second,
// lower-case header would be added.
TEST(AnthropicRequestBodyTest, KeepsAContentTypeAlreadySet) {
  base::http::HttpRequest http;
  http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  anthropic_request_body(http, minimal());
  ASSERT_EQ(http.headers.size(), 1u);
  EXPECT_EQ(http.headers[0].value, "application/json; charset=utf-8");
}

}  // namespace
}  // namespace tarsk::providers
