/*
 * Checks tool-call conversion and the proxy steps through their exact results and error texts.
 * Proxy cases run both through the full builder step and directly against the URL splitter,
 * because the two word and classify the same kind of failure differently. The order of checks is
 * covered by inputs that break more than one rule at once.
 */
#include "providers/bedrock/client_pieces.hpp"

#include <gtest/gtest.h>

namespace tarsk::providers {
namespace {

// The spaces and line breaks between tokens go, while key order and values stay.
TEST(BedrockClientPiecesTest, ToolUseArgumentsAreCompacted) {
  auto call = bedrock_tool_use_to_tool_call(
      PendingBedrockToolUse{"tu_1", "lookup", "{\n  \"city\" : \"Oslo\",\n  \"days\": [1, 2]\n}"});
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(*call,
            (core::ToolCall{"tu_1", "function", {"lookup", R"({"city":"Oslo","days":[1,2]})"}}));
}

// Covers an object cut short and an input with no text at all. The whole message is compared, so a
// change in the JSON reader's wording also fails here.
TEST(BedrockClientPiecesTest, InvalidToolInput) {
  const struct {
    std::string_view input;
    std::string_view display;
  } cases[] = {
      {"{",
       "Provider error: Bedrock returned invalid tool arguments: parse error at line 1, column 2: "
       "syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"",
       "Provider error: Bedrock returned invalid tool arguments: parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
  };
  for (const auto& c : cases) {
    auto call =
        bedrock_tool_use_to_tool_call(PendingBedrockToolUse{"id", "f", std::string(c.input)});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().display(), c.display);
  }
}

TEST(BedrockClientPiecesTest, ProxyPortAndErrors) {
  EXPECT_EQ(bedrock_proxy_port_required(8080), 8080);
  EXPECT_EQ(bedrock_proxy_port_required(std::nullopt).error().display(),
            "Validation error: HTTP proxy port is required");

  EXPECT_EQ(bedrock_client_error(core::Result<int>(3)), 3);
  // "Validation error" does not show up inside the new text, because the wrapper takes only the
  // message of the failure and not its display form.
  EXPECT_EQ(
      bedrock_client_error(core::Result<int>(std::unexpected(core::CoreError::validation("bad"))))
          .error()
          .display(),
      "Provider error: Invalid HTTP proxy: bad");
}

TEST(BedrockClientPiecesTest, HttpProxyStep) {
  EXPECT_EQ(bedrock_http_proxy("127.0.0.1", 3128),
            base::http::ProxySettings::http("127.0.0.1", 3128));
  EXPECT_EQ(bedrock_http_proxy("  ", 3128).error().display(),
            "Validation error: HTTP proxy address is required");
  // Address and port are both missing; the address is reported because it is checked first.
  EXPECT_EQ(bedrock_http_proxy(std::nullopt, std::nullopt).error().display(),
            "Validation error: HTTP proxy address is required");
  // The port is checked before any URL is made.
  EXPECT_EQ(bedrock_http_proxy("proxy.local", std::nullopt).error().display(),
            "Validation error: HTTP proxy port is required");
  // Port 0 counts as present for the port check, but the empty address is refused before that.
  EXPECT_EQ(bedrock_http_proxy("", 0).error().display(),
            "Validation error: HTTP proxy address is required");
  // The address is trimmed; text that is no URL host is refused by the URL reader.
  EXPECT_EQ(bedrock_http_proxy(" 10.0.0.1 ", 3128),
            base::http::ProxySettings::http("10.0.0.1", 3128));
  EXPECT_EQ(bedrock_http_proxy("bad host", 3128).error().display(),
            "Provider error: Invalid HTTP proxy: invalid domain character");
}

TEST(BedrockClientPiecesTest, ProxyUrls) {
  EXPECT_EQ(proxy_settings_from_url("http://proxy:8080"),
            base::http::ProxySettings::http("proxy", 8080));
  // The brackets are not part of the stored host, and the trailing slash is cut before the port is
  // read.
  EXPECT_EQ(proxy_settings_from_url("http://[::1]:3128/"),
            base::http::ProxySettings::http("::1", 3128));
  // Without a port the default of 80 applies.
  EXPECT_EQ(proxy_settings_from_url("http://proxy"), base::http::ProxySettings::http("proxy", 80));
  // A colon alone does not make a scheme; the text "://" has to be there.
  EXPECT_EQ(proxy_settings_from_url("proxy:8080").error().message(),
            "proxy URL must include scheme (http:// or https://)");
  EXPECT_EQ(proxy_settings_from_url("socks5://proxy:1080").error().message(),
            "unsupported proxy scheme: socks5");
  EXPECT_EQ(proxy_settings_from_url("http://:8080").error().message(),
            "proxy URL must include host");
  // 0 reads as a valid number, so it takes an explicit test to refuse it.
  EXPECT_EQ(proxy_settings_from_url("http://proxy:0").error().message(), "invalid proxy port: 0");
  EXPECT_EQ(bedrock_http_proxy("a:b", 1).error().display(),
            "Provider error: Invalid HTTP proxy: invalid port number");
  // An opening bracket that is never closed leaves no host to take.
  EXPECT_EQ(proxy_settings_from_url("http://[::1").error().message(),
            "proxy URL must include host");
}

}  // namespace
}  // namespace tarsk::providers
