/*
 * Checks how a native gateway call is turned into an upstream request. The URL table joins
 * native_upstream_path with build_native_upstream_url, so a row fails if either of them changes.
 * The family test ties operations to provider families and to the provider kinds these accept. The
 * body test covers the three outcomes of build_native_upstream_body: a body with a new model name,
 * the body exactly as received, or a 400 answer. Everything is computed in the process; no server
 * is contacted.
 */
#include "gateway/native/native_upstream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"

namespace tarsk::gateway {
namespace {

using Op = NativeOperation;

TEST(NativeUpstreamTest, Urls) {
  struct Case {
    const char* host;
    Op operation;
    // An absent query and an empty one are separate inputs, yet both must give a URL without a
    // trailing "?".
    std::optional<std::string_view> query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"https://api.anthropic.test", Op::AnthropicMessages, std::nullopt,
       "https://api.anthropic.test/v1/messages"},
      {"https://api.anthropic.test/v1", Op::AnthropicMessages, std::nullopt,
       "https://api.anthropic.test/v1/messages"},
      {"https://api.anthropic.test/v1///", Op::AnthropicMessages, std::nullopt,
       "https://api.anthropic.test/v1/messages"},
      {"https://api.anthropic.test/", Op::AnthropicCountTokens, std::nullopt,
       "https://api.anthropic.test/v1/messages/count_tokens"},
      // A path of the host's own that the upstream path does not start with stays.
      {"https://proxy.test/anthropic", Op::AnthropicMessages, std::nullopt,
       "https://proxy.test/anthropic/v1/messages"},
      // "/v1" is no prefix of "/v1beta/…" as a path segment.
      {"https://g.test/v1", Op::GeminiListModels, std::nullopt,
       "https://g.test/v1/v1beta/models?key=K"},
      {"https://g.test/v1beta", Op::GeminiListModels, std::nullopt,
       "https://g.test/v1beta/models?key=K"},
      {"https://g.test/v1beta/models", Op::GeminiListModels, std::nullopt,
       "https://g.test/v1beta/models?key=K"},
      {"g.test/v1beta", Op::GeminiListModels, std::nullopt, "g.test/v1beta/models?key=K"},
      {"https://o.test/v1", Op::Responses, "a=1&b=%20", "https://o.test/v1/responses?a=1&b=%20"},
      {"https://o.test", Op::Responses, "", "https://o.test/v1/responses"},
      // The gateway's own credentials leave on no route, in any case or
      // encoding of their name, nor a gateway key under any name; names
      // that only hold "key" stay.
      {"https://o.test", Op::Responses, "key=x", "https://o.test/v1/responses"},
      {"https://o.test", Op::Responses, "a=1&KEY=x&Key=y&k%45Y=z&Api_Key=w&b=2",
       "https://o.test/v1/responses?a=1&b=2"},
      {"https://a.test", Op::AnthropicMessages,
       "beta=true&token=tk-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "https://a.test/v1/messages?beta=true"},
      {"https://a.test", Op::AnthropicCountTokens, "key",
       "https://a.test/v1/messages/count_tokens"},
      {"https://a.test", Op::AnthropicMessages, "monkey=1&keys=2&api_key_id=3&token=tk-short",
       "https://a.test/v1/messages?monkey=1&keys=2&api_key_id=3&token=tk-short"},
      {"https://g.test", Op::GeminiStreamGenerateContent, "alt=sse",
       "https://g.test/v1beta/models/m-1:streamGenerateContent?alt=sse&key=K"},
      {"https://g.test", Op::GeminiGenerateContent, std::nullopt,
       "https://g.test/v1beta/models/m-1:generateContent?key=K"},
      // The client's own key (the gateway key) is not passed on.
      {"https://g.test", Op::GeminiStreamGenerateContent, "key=gw&alt=sse&%6Bey=gw2",
       "https://g.test/v1beta/models/m-1:streamGenerateContent?alt=sse&key=K"},
      {"https://g.test", Op::GeminiListModels, "KEY=gw&Key=gw2&pageSize=5",
       "https://g.test/v1beta/models?pageSize=5&key=K"},
      {"https://g.test", Op::GeminiCountTokens, "key=gw",
       "https://g.test/v1beta/models/m-1:countTokens?key=K"},
  };
  for (const auto& c : cases) {
    // The model id shows up in the generate, stream and Gemini count paths; the rows for the other
    // operations expect URLs without "m-1".
    const auto path = native_upstream_path(c.operation, "m-1");
    // The upstream key "K" is passed for every row but expected in the Gemini URLs alone, as the
    // last parameter. The other rows thereby also check that the key stays out of their URLs.
    EXPECT_EQ(build_native_upstream_url(c.host, path, c.query, c.operation, "K"), c.expected)
        << c.host << " " << path;
  }
}

TEST(NativeUpstreamTest, Families) {
  EXPECT_EQ(native_family_name(native_family(Op::Responses)), "OpenAI-compatible");
  EXPECT_EQ(native_family_name(native_family(Op::AnthropicCountTokens)), "Anthropic");
  EXPECT_EQ(native_family_name(native_family(Op::GeminiListModels)), "Gemini");
  // A family accepts several provider kinds, so the kind is compared as a string and not by the
  // display name checked above.
  EXPECT_TRUE(native_family_accepts(NativeFamily::OpenAiCompatible, "custom"));
  EXPECT_TRUE(native_family_accepts(NativeFamily::OpenAiCompatible, "openai_responses"));
  EXPECT_FALSE(native_family_accepts(NativeFamily::OpenAiCompatible, "anthropic"));
  EXPECT_FALSE(native_family_accepts(NativeFamily::Gemini, "openai"));
  // A slash inside the model id is kept as it is, not percent-encoded, so "a/b" spans two path
  // segments.
  EXPECT_EQ(native_upstream_path(Op::GeminiCountTokens, "a/b"), "/v1beta/models/a/b:countTokens");
}

TEST(NativeUpstreamTest, BodyRewrite) {
  // The number 1.50 tells the two ways out apart: a body that is serialized again carries 1.5,
  // while one passed through keeps the text 1.50. The member order of the input is expected to
  // survive the rewrite as well.
  const std::string body = R"({"input":"hi","model":"alias","stream":true,"n":1.50})";
  const auto parsed = base::json::parse_lenient(body);
  // Has to stop the test on failure, because the parsed value is dereferenced below.
  ASSERT_TRUE(parsed);
  auto rewritten = build_native_upstream_body(body, *parsed, Op::Responses, "gpt-real");
  // The result is a variant of the body to send and a finished refusal. Testing the alternative
  // first gives a plain failure instead of the exception that std::get would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(rewritten));
  EXPECT_EQ(std::get<std::string>(rewritten),
            R"({"input":"hi","model":"gpt-real","stream":true,"n":1.5})");

  // Gemini bodies and bodies without an upstream model id go as sent.
  EXPECT_EQ(std::get<std::string>(
                build_native_upstream_body(body, *parsed, Op::GeminiGenerateContent, "x")),
            body);
  // Without a model id there is nothing to replace, so the alias and the 1.50 both stay.
  EXPECT_EQ(std::get<std::string>(
                build_native_upstream_body(body, *parsed, Op::AnthropicMessages, std::nullopt)),
            body);

  // Two forms of a body that is no object: one that gave no parsed value, and one that parsed to
  // an array. Both must end in the same refusal.
  for (const std::optional<base::json::Json>& bad :
       {std::optional<base::json::Json>(),
        std::optional<base::json::Json>(base::json::Json::array())}) {
    auto answer = build_native_upstream_body("[]", bad, Op::AnthropicMessages, "claude");
    ASSERT_TRUE(std::holds_alternative<GatewayResponse>(answer));
    const auto& response = std::get<GatewayResponse>(answer);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(
        response.body,
        R"({"error":{"message":"Native gateway request body must be a JSON object","type":"api_error"}})");
  }
}

}  // namespace
}  // namespace tarsk::gateway
